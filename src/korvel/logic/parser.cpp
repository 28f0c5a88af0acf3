#include "korvel/logic/parser.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::logic {
namespace {

constexpr std::string_view k_sheet_meta_file = "sheet_meta.json";

// The header row as int() would read it: integers, booleans, floats truncated, digit texts.
std::optional<long long> header_row_of(const util::Json& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_float()) {
    double number = value.as_float();
    if (std::isfinite(number) && std::fabs(number) < 1e15) return static_cast<long long>(number);
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string text = util::py_strip(value.as_string());
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      long long number = std::stoll(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

template <class R>
bool is_canonical_header(std::string_view key) {
  for (const auto& field : storage::RecordTraits<R>::fields) {
    if (field.header == key) return true;
  }
  return false;
}

template <class R>
std::vector<R> parse_sheet(std::vector<util::JsonObject> rows, std::string_view sheet_id, const RowMapper& mapper,
                           std::vector<ParseIssue>& issues) {
  std::vector<R> records;
  records.reserve(rows.size());
  long long row_number = 0;
  for (auto& row : rows) {
    ++row_number;
    // Only the canonical headers reach the record (custom columns are dropped). The order of
    // the kept members does not matter to the record build, so they are filtered in place.
    auto& members = row.members();
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](const util::JsonMember& member) { return !is_canonical_header<R>(member.key); }),
                  members.end());
    std::optional<std::string> problem;
    try {
      R record = storage::build_record<R>(row);
      if constexpr (std::is_same_v<R, storage::Index>) {
        if (!record.invalid_column_tokens().empty()) {
          problem = std::string(storage::INDEX_COLUMNS_CONTRACT_MESSAGE);
        } else if (record.has_mixed_table_tokens()) {
          problem = std::string(storage::INDEX_SINGLE_TABLE_CONTRACT_MESSAGE);
        }
      }
      if (!problem) records.push_back(std::move(record));
    } catch (const storage::RecordBuildError& error) {
      problem = "Failed to parse row into " + std::string(storage::RecordTraits<R>::name) + ": " + error.what();
    }
    if (problem) issues.push_back(ParseIssue{std::string(sheet_id), mapper.map(sheet_id, row_number), *problem});
  }
  return records;
}

template <class R>
std::vector<R> parse_one_sheet(const fs::path& project_root, std::string_view sheet_id) {
  RowMapper mapper(project_root);
  std::vector<ParseIssue> issues;
  std::vector<R> records = parse_sheet<R>(storage::read_sheet_rows(project_root, sheet_id), sheet_id, mapper, issues);
  if (!issues.empty()) throw ProjectParseError(std::move(issues));
  return records;
}

bool is_upper_letter(utf8proc_int32_t cp) {
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_LU;
}

}  // namespace

RowMapper::RowMapper(std::optional<fs::path> project_root) : m_project_root(std::move(project_root)) {}

void RowMapper::load() const {
  m_loaded = true;
  if (!m_project_root) return;
  try {
    fs::path path = storage::get_template_config_dir(*m_project_root) / k_sheet_meta_file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return;
    util::Json document = util::parse_json(util::read_file(path));
    const util::Json* sheets = document.get("sheets");
    if (sheets == nullptr || !sheets->is_array()) return;
    for (const auto& entry : sheets->as_array()) {
      const util::Json* id = entry.get("id");
      if (id == nullptr || !id->is_string()) continue;
      const util::Json* header_row = entry.get("header_row");
      // A header row that cannot be read leaves the sheet unmapped.
      m_header_rows.emplace_back(id->as_string(), header_row == nullptr ? std::optional<long long>(1)
                                                                        : header_row_of(*header_row));
    }
  } catch (const std::exception&) {
    m_header_rows.clear();
  }
}

long long RowMapper::map(std::string_view sheet_id, long long jsonl_row_number) const {
  if (!m_loaded) load();
  for (const auto& [id, header_row] : m_header_rows) {
    if (id != sheet_id) continue;
    return header_row ? *header_row + jsonl_row_number : jsonl_row_number;
  }
  return jsonl_row_number;
}

long long try_map_jsonl_row_to_xlsx_row(const std::optional<fs::path>& project_root, std::string_view sheet_id,
                                        long long jsonl_row_number) {
  return RowMapper(project_root).map(sheet_id, jsonl_row_number);
}

bool is_column_letter_key(std::string_view key) {
  if (key.empty()) return false;
  std::u32string code_points = util::utf8_decode(key);
  if (code_points.size() > 2) return false;
  for (char32_t cp : code_points) {
    if (!is_upper_letter(static_cast<utf8proc_int32_t>(cp))) return false;
  }
  return true;
}

bool rows_use_letter_keys(std::span<const util::JsonObject> rows) {
  if (rows.empty() || rows.front().empty()) return false;
  for (const auto& member : rows.front()) {
    if (!is_column_letter_key(member.key)) return false;
  }
  return true;
}

std::optional<RefTable> resolve_ref_table(const storage::Project& project, std::string_view sheet_id,
                                          const std::optional<std::string>& default_schema,
                                          bool fallback_to_sheet_name) {
  std::string fallback_schema;
  std::string fallback_table;
  if (auto dot = sheet_id.find('.'); dot != std::string_view::npos) {
    fallback_schema = std::string(sheet_id.substr(0, dot));
    fallback_table = std::string(sheet_id.substr(dot + 1));
  } else {
    fallback_schema = default_schema && !default_schema->empty() ? *default_schema : "public";
    fallback_table = std::string(sheet_id);
  }
  auto fallback = [&]() -> std::optional<RefTable> {
    if (!fallback_to_sheet_name) return std::nullopt;
    return RefTable{fallback_schema, fallback_table, fallback_schema + "." + fallback_table};
  };
  constexpr std::string_view prefix = "ref.";
  if (!sheet_id.starts_with(prefix)) return fallback();
  std::string_view table_name = sheet_id.substr(prefix.size());

  const storage::Table* chosen = nullptr;
  const storage::Table* first = nullptr;
  for (const auto& table : project.tables) {
    if (table.table != table_name) continue;
    if (first == nullptr) first = &table;
    if (default_schema && !default_schema->empty() && table.schema_name == *default_schema) {
      chosen = &table;
      break;
    }
  }
  if (first == nullptr) return fallback();
  if (chosen == nullptr) chosen = first;

  std::string schema = !chosen->schema_name.empty()                    ? chosen->schema_name
                       : (default_schema && !default_schema->empty()) ? *default_schema
                                                                      : std::string("public");
  std::string qualified =
      !chosen->qualified_table.empty() ? chosen->qualified_table : schema + "." + std::string(table_name);
  return RefTable{schema, std::string(table_name), qualified};
}

std::vector<storage::Table> parse_tables(const fs::path& root) { return parse_one_sheet<storage::Table>(root, "tables"); }
std::vector<storage::Column> parse_columns(const fs::path& root) {
  return parse_one_sheet<storage::Column>(root, "columns");
}
std::vector<storage::Domain> parse_domains(const fs::path& root) {
  return parse_one_sheet<storage::Domain>(root, "domains");
}
std::vector<storage::TechRef> parse_tech_refs(const fs::path& root) {
  return parse_one_sheet<storage::TechRef>(root, "tech.ref");
}
std::vector<storage::SchemaLegend> parse_schema_legends(const fs::path& root) {
  return parse_one_sheet<storage::SchemaLegend>(root, "tech.schemaLegend");
}
std::vector<storage::TechEnum> parse_tech_enums(const fs::path& root) {
  return parse_one_sheet<storage::TechEnum>(root, "tech.enums");
}
std::vector<storage::Index> parse_tech_indexes(const fs::path& root) {
  return parse_one_sheet<storage::Index>(root, "tech.indexes");
}
std::vector<storage::CheckRule> parse_check_rules(const fs::path& root) {
  return parse_one_sheet<storage::CheckRule>(root, "tech.checks");
}
std::vector<storage::TrefCode> parse_code_cds(const fs::path& root) {
  return parse_one_sheet<storage::TrefCode>(root, "ref.tref_code");
}

storage::Project parse_project(const fs::path& project_root) {
  return parse_project(project_root,
                       [&](std::string_view sheet_id) { return storage::read_sheet_rows(project_root, sheet_id); });
}

storage::Project parse_project(const fs::path& project_root, const SheetRowSource& rows) {
  RowMapper mapper(project_root);
  std::vector<ParseIssue> issues;
  storage::Project project;
  project.tables = parse_sheet<storage::Table>(rows("tables"), "tables", mapper, issues);
  project.columns = parse_sheet<storage::Column>(rows("columns"), "columns", mapper, issues);
  project.domains = parse_sheet<storage::Domain>(rows("domains"), "domains", mapper, issues);
  project.tech_refs = parse_sheet<storage::TechRef>(rows("tech.ref"), "tech.ref", mapper, issues);
  project.schema_legends =
      parse_sheet<storage::SchemaLegend>(rows("tech.schemaLegend"), "tech.schemaLegend", mapper, issues);
  project.tech_enums = parse_sheet<storage::TechEnum>(rows("tech.enums"), "tech.enums", mapper, issues);
  project.tech_indexes = parse_sheet<storage::Index>(rows("tech.indexes"), "tech.indexes", mapper, issues);
  project.check_rules = parse_sheet<storage::CheckRule>(rows("tech.checks"), "tech.checks", mapper, issues);
  project.code_cds = parse_sheet<storage::TrefCode>(rows("ref.tref_code"), "ref.tref_code", mapper, issues);
  if (!issues.empty()) throw ProjectParseError(std::move(issues));
  return project;
}

}  // namespace korvel::logic
