#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/storage/records.hpp"
#include "korvel/util/json.hpp"

namespace korvel::logic {

namespace fs = std::filesystem;

// Maps data row numbers of the store to the workbook rows the user sees, through the
// "header_row" of each sheet in ".korvel/template-config/sheet_meta.json". The file is read
// once, on first use. Without a root, without the file, for an unlisted sheet or on any read
// failure the data row number is returned unchanged.
class RowMapper {
 public:
  explicit RowMapper(std::optional<fs::path> project_root);
  long long map(std::string_view sheet_id, long long jsonl_row_number) const;

 private:
  void load() const;
  std::optional<fs::path> m_project_root;
  mutable bool m_loaded = false;
  mutable std::vector<std::pair<std::string, std::optional<long long>>> m_header_rows;
};

// The workbook row of a data row (1-based). Never fails.
long long try_map_jsonl_row_to_xlsx_row(const std::optional<fs::path>& project_root, std::string_view sheet_id,
                                        long long jsonl_row_number);

// One or two letters, all upper-case ("A", "AB").
bool is_column_letter_key(std::string_view key);
// True when the first row has at least one key and every key is a column letter key.
bool rows_use_letter_keys(std::span<const util::JsonObject> rows);

struct RefTable {
  std::string schema;
  std::string table;
  std::string qualified_table;
  bool operator==(const RefTable&) const = default;
};

// The SSOT table of a reference-data sheet ("ref.{table}"): a table of that name in any
// schema, the one in `default_schema` preferred. Nothing when there is none, unless
// `fallback_to_sheet_name` (then the sheet name split at its first ".").
std::optional<RefTable> resolve_ref_table(const storage::Project& project, std::string_view sheet_id,
                                          const std::optional<std::string>& default_schema,
                                          bool fallback_to_sheet_name);

// One parser per known sheet. Each returns the sheet's records in row order or throws
// ProjectParseError with every issue of the sheet. Malformed sheet files throw the store's
// error (storage::SheetDataError) unchanged.
std::vector<storage::Table> parse_tables(const fs::path& project_root);
std::vector<storage::Column> parse_columns(const fs::path& project_root);
std::vector<storage::Domain> parse_domains(const fs::path& project_root);
std::vector<storage::TechRef> parse_tech_refs(const fs::path& project_root);
std::vector<storage::SchemaLegend> parse_schema_legends(const fs::path& project_root);
std::vector<storage::TechEnum> parse_tech_enums(const fs::path& project_root);
std::vector<storage::Index> parse_tech_indexes(const fs::path& project_root);
std::vector<storage::CheckRule> parse_check_rules(const fs::path& project_root);
std::vector<storage::TrefCode> parse_code_cds(const fs::path& project_root);

// The whole store as a Project. Every sheet is parsed even after a failing one; all issues
// are thrown together in sheet order as one ProjectParseError.
storage::Project parse_project(const fs::path& project_root);

// Data rows of a sheet by id, as storage::read_sheet_rows gives them from the store.
using SheetRowSource = std::function<std::vector<util::JsonObject>(std::string_view sheet_id)>;

// The same, with the rows taken from `rows` instead of the sheet files (for a store whose rows
// are still in memory); the project root still maps row numbers.
storage::Project parse_project(const fs::path& project_root, const SheetRowSource& rows);

}  // namespace korvel::logic
