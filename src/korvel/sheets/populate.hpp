#pragma once

// Fills the template workbook from the JSONL store: known sheets in the column layout the user
// last synced, user sheets, the saved sheet order and formatting, and the formula columns over
// exactly the rows that hold data.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/config.hpp"
#include "korvel/util/json.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

namespace fs = std::filesystem;

// One worksheet column of a known sheet.
struct KnownSheetColumnBinding {
  std::string storage_key;           // key of the value in the JSONL rows
  std::string display_header;        // header cell text; empty for an unnamed analytical column
  std::optional<int> position_hint;  // 1-based column, or none for columns placed in order
  bool operator==(const KnownSheetColumnBinding&) const = default;
};

inline constexpr std::string_view FORMULA_TRIGGER_PREFIXES[] = {"=", "+", "-", "@"};
inline constexpr std::string_view LAYOUT_RESTORE_WARNING =
    "Failed to restore saved layout metadata; using canonical layout instead.";

// A data directory in an earlier format that the writer refuses (a value error).
class LegacyDataError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Not blank and not beginning with "=", "+", "-" or "@".
bool is_safe_header(std::string_view header);

// An exact ignored sheet name, or an ignored pattern matching from the first character. An
// invalid pattern is skipped with a warning on standard error, once per pattern and process.
bool is_sheet_ignored(std::string_view sheet_name, const storage::KorvelToolConfig& config);

// Sorts the sheets by (saved index or current position, has saved index, current position).
void reorder_sheets_by_index(xlsx::Workbook& wb,
                             const std::map<std::string, std::int64_t, std::less<>>& sheet_name_to_index);

// Legacy "tech.indexes" rows (Schema/Table/QualifiedTable + short column names) to qualified
// "Columns" lists.
std::vector<util::JsonObject> migrate_tech_indexes_rows(std::vector<util::JsonObject> rows);

// Bindings of a known sheet's columns (saved layout when consistent, else the configured
// headers then the custom row headers) and their 1-based positions.
struct KnownSheetColumns {
  std::vector<KnownSheetColumnBinding> bindings;
  std::vector<int> positions;
};
KnownSheetColumns resolve_known_sheet_columns(const util::JsonObject& sheet_entry,
                                              const std::vector<util::JsonObject>& rows,
                                              const util::JsonObject& sheet_meta_record,
                                              const fs::path& data_path);

// Fills one known sheet; returns the number of data rows written (0 when the workbook or the
// sheet meta has no sheet of that name).
int populate_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const fs::path& data_path,
                   const util::Json& sheet_meta, const fs::path& project_root, const fs::path& xlsx_path,
                   const std::set<std::string>& formula_target_headers);

// Adds and fills a sheet for a user sheet file (none when the file has no rows).
void create_user_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const fs::path& data_path,
                       const fs::path& project_root, const util::Json& sheet_meta, const fs::path& xlsx_path,
                       const util::Json& default_styles);

// Formula definitions limited to the rows that hold data on the filled known sheets.
util::Json limit_formulas_to_active_rows(const util::Json& cell_formulas, const util::Json& sheet_meta,
                                         const std::map<std::string, int, std::less<>>& row_counts);

// Computed "{first}.{second}" results of the qualified-name formulas on "tables", "columns"
// and "tech.enums", stored as the formula cells' cached values. Returns how many were set.
std::size_t set_qualified_cached_values(xlsx::Workbook& wb, const util::Json& sheet_meta);

// Fills `wb` (a fresh template) from the store of `project_root`. `template_config_dir`
// defaults to ".korvel/template-config" under the root; `target` to the configured target.
// Throws TemplateConfigError (sheet meta), LegacyDataError, storage::SheetDataError.
void populate_all_sheets(xlsx::Workbook& wb, const fs::path& xlsx_path, const fs::path& project_root,
                         const std::optional<fs::path>& template_config_dir = std::nullopt,
                         const std::optional<std::string>& target = std::nullopt);

// Whether the rows of a user sheet file are in letter form (every key of the first row is one
// or two upper-case letters: the rows go to the sheet from row 1) rather than header form (the
// first row's keys are a header row, the rows follow from row 2). False without rows.
bool rows_in_letter_form(const std::vector<util::JsonObject>& rows);

// The writer's best-effort warning, on standard output and in the log:
// "Warning: {message} (operation={operation}, entity={entity}, reason={type}: {text})".
void print_writer_warning(std::string_view message, std::string_view operation, std::string_view entity,
                          std::string_view error_type, std::string_view error_text);

}  // namespace korvel::sheets
