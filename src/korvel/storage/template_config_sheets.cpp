/*
 * Holds, per template sheet, its headers taken from the record types and the subset that are
 * optional-system columns. It answers header and default column-class queries from that table. The
 * table is built once on the first lookup and kept for the rest of the program, so returned header
 * references stay valid.
 */
#include "korvel/storage/template_config_sheets.hpp"

#include <algorithm>
#include <stdexcept>

#include "korvel/storage/records.hpp"

namespace korvel::storage {

namespace {

// Default column classes by header; the headers themselves come from the records.
struct SheetColumns {
  std::string id;
  std::vector<std::string> headers;
  bool classified;  // false: the sheet has no default classes
  // Headers named here become "optional-system"; names that are not among the headers have no
  // effect.
  std::vector<std::string> optional_system;
};

std::vector<SheetColumns> build_sheets() {
  return {
      {"tables", record_headers<Table>(), true, {"Description", "Color"}},
      {"columns", record_headers<Column>(), true,
       {"TypeHint", "Not NULL", "PK", "Unique", "FK", "Default", "CheckRule", "Description",
        "Color"}},
      {"domains", record_headers<Domain>(), true, {"Description", "Color"}},
      {"ref.tref_code", record_headers<TrefCode>(), false, {}},
      {"tech.ref", record_headers<TechRef>(), true, {"BoolList", "TypeHint"}},
      {"tech.enums", record_headers<TechEnum>(), true, {"QualifiedEnum", "Description"}},
      {"tech.indexes", record_headers<Index>(), true, {"Unique", "Where"}},
      {"tech.checks", record_headers<CheckRule>(), true, {"Description"}},
      {"tech.schemaLegend", record_headers<SchemaLegend>(), false, {}},
  };
}

const SheetColumns& find_sheet(std::string_view sheet_id) {
  // The function-local static is built on the first call, and the language guards its
  // initialisation. An unknown id throws std::out_of_range.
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
  // An unclassified sheet returns nullopt, which is distinct from an empty list.
  if (!sheet.classified) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& header : sheet.headers) {
    const bool optional = std::find(sheet.optional_system.begin(), sheet.optional_system.end(),
                                    header) != sheet.optional_system.end();
    // Pairs follow header order; every header not listed as optional-system is "required".
    out.emplace_back(header, optional ? "optional-system" : "required");
  }
  return out;
}

}  // namespace korvel::storage
