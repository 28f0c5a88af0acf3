#include "korvel/storage/template_config_sheets.hpp"

#include <stdexcept>

namespace korvel::storage {

namespace {

struct SheetColumns {
  std::string id;
  // Header and whether it is required; no classes at all when `classified` is false.
  std::vector<std::pair<std::string, bool>> columns;
  bool classified;
  std::vector<std::string> headers;
};

std::vector<SheetColumns> build_sheets() {
  std::vector<SheetColumns> sheets = {
      {"tables",
       {{"Schema", true}, {"Table", true}, {"Domain", true}, {"Description", false},
        {"QualifiedTable", true}, {"Color", false}},
       true, {}},
      {"columns",
       {{"QualifiedTable", true}, {"Column", true}, {"Type", true}, {"TypeHint", false},
        {"Not NULL", false}, {"PK", false}, {"Unique", false}, {"FK", false}, {"Default", false},
        {"CheckRule", false}, {"Description", false}, {"QualifiedColumn", true}, {"Color", false}},
       true, {}},
      {"domains", {{"Domain", true}, {"Description", false}, {"Color", false}}, true, {}},
      {"ref.tref_code", {{"code_cd", true}, {"code_type_cd", true}, {"code_nm", true}}, false, {}},
      {"tech.ref",
       {{"TableSchema", true}, {"BoolList", false}, {"Type", true}, {"TypeHint", false}},
       true, {}},
      {"tech.enums",
       {{"Schema", true}, {"EnumType", true}, {"EnumValue", true}, {"QualifiedEnum", false},
        {"Description", false}},
       true, {}},
      {"tech.indexes",
       {{"IndexName", true}, {"Columns", true}, {"Unique", false}, {"Where", false}}, true, {}},
      {"tech.checks",
       {{"CheckRule", true}, {"ExpressionTemplate", true}, {"Description", false}}, true, {}},
      {"tech.schemaLegend", {{"Color", true}}, false, {}},
  };
  for (auto& sheet : sheets) {
    for (const auto& column : sheet.columns) sheet.headers.push_back(column.first);
  }
  return sheets;
}

const SheetColumns& find_sheet(std::string_view sheet_id) {
  static const std::vector<SheetColumns> sheets = build_sheets();
  for (const auto& sheet : sheets) {
    if (sheet.id == sheet_id) return sheet;
  }
  throw std::out_of_range("unknown sheet: " + std::string(sheet_id));
}

}  // namespace

const std::vector<std::string>& template_sheet_headers(std::string_view sheet_id) {
  return find_sheet(sheet_id).headers;
}

std::optional<std::vector<std::pair<std::string, std::string>>> template_sheet_column_classes(
    std::string_view sheet_id) {
  const SheetColumns& sheet = find_sheet(sheet_id);
  if (!sheet.classified) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [header, required] : sheet.columns) {
    out.emplace_back(header, required ? "required" : "optional-system");
  }
  return out;
}

}  // namespace korvel::storage
