#pragma once

// Reading the edited workbook back into the store: every sheet that is not ignored becomes one
// sheet file in a staging directory, which then replaces ".korvel/data" in one switch.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/model/records.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/json.hpp"
#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

inline constexpr std::string_view UNNAMED_ANALYTICAL_COLUMN_KEY_PREFIX = "__unnamed_col_";
// "{sheet_id}" is replaced by the sheet id.
inline constexpr std::string_view UNNAMED_ANALYTICAL_RENUMBER_WARNING =
    "Renumbered unnamed analytical columns in known sheet '{sheet_id}' after structural edits; "
    "recomputed synthetic keys by current order.";

// A problem with the content of the workbook that stops the sync (header checks, a legacy
// "fields" sheet). A value error in log records.
class SyncError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The workbook to sync does not exist: "XLSX not found at {path}. Run 'korvel xlsx --xlsx-path
// {path}' first (or update .korvel/config.toml)."
class WorkbookNotFoundError : public std::runtime_error {
 public:
  explicit WorkbookNotFoundError(const std::filesystem::path& xlsx_path);
};

// Receives each warning's message (without the "Warning: " prefix).
using SyncWarningSink = std::function<void(const std::string& message)>;
// Prints "Warning: {message}" on standard error.
void print_sync_warning(const std::string& message);

// The checks of the new store hand their findings over in this many batches: one per record
// rule, in rule order, then the reference sheets'.
inline constexpr std::size_t k_sync_finding_batches = logic::k_record_rule_count + 1;
// Receives one batch of findings (`batch` from 0 to k_sync_finding_batches - 1) on the thread
// that made it, as soon as it is made: batches arrive in no set order, several at once. Taken
// in batch order they are SyncOutcome::findings. Lets a caller that prints thousands of
// findings put them in printed form while other rules still run.
using SyncFindingSink =
    std::function<void(std::size_t batch, const std::vector<logic::ValidationError>& findings)>;

struct SyncRequest {
  std::filesystem::path xlsx_path;
  std::filesystem::path project_root;
  // ".korvel/template-config" under the project root when absent.
  std::optional<std::filesystem::path> template_config_dir;
  std::optional<std::vector<std::string>> include_tables;
  std::optional<std::vector<std::string>> exclude_tables;
  // The configuration already loaded by the caller; loaded here (warnings printed) when absent.
  std::optional<storage::KorvelToolConfig> config;
  xlsx::ReaderLimits limits;
  SyncWarningSink warn = print_sync_warning;
  // When set, takes the final rows of each sheet file before the file is written from the
  // rows it returns, which must stay unchanged until the sync ends; `first` is the first row
  // that reading the file back gives (the one before is taken for metadata). Lets the caller
  // check the new store without reading it back.
  std::function<const std::vector<util::JsonObject>&(const std::string& sheet_id,
                                                     std::vector<util::JsonObject> rows, std::size_t first)>
      take_rows;
  // When set, called once every sheet's rows are built (and taken), before the sheet files are
  // written and switched in; the caller may start checking them meanwhile.
  std::function<void()> rows_done;
  // When set, sees each batch of the checks' findings as it is made (sync_workbook only; the
  // findings still go into the outcome). A sink that throws fails the sync.
  SyncFindingSink on_findings;
};

// Reads every sheet of the workbook into a staging directory beside ".korvel/data" (beside the
// link's target when it is a symbolic link) and switches it in whole. On any failure the staging
// directory is removed and the data directory is left as it was. Throws TemplateConfigError
// (sheet meta missing or invalid), SyncError, util::TableFilterError, ConfigError,
// WorkbookReadError / ZipError, util::ReadOnlyDirectoryError (the data directory has no write
// permission) and file errors.
void read_all_sheets(const SyncRequest& request);

// What a sync did: where the store went, and what the checks of the new store found.
struct SyncOutcome {
  std::filesystem::path data_dir;
  // The new store's records could not be read into a project (every issue, in sheet order): the
  // checks did not run.
  std::optional<std::vector<logic::Diagnostic>> parse_issues;
  // The checks' findings: the record rules' in rule order, then the reference sheets'.
  std::vector<logic::ValidationError> findings;
  // The new store as parsed. Large (a row object per stored row): a caller that is about to end
  // may leave them to the end of the process rather than free them.
  model::Project project;
  logic::ProjectParseJob::Rows store_rows;
};

// `korvel sync`: under the project lock, reads the workbook into the store (read_all_sheets)
// and checks the new store as `validate` would, the records while the sheet files are written
// and switched in, the reference sheet files after the switch. The request's take_rows and
// rows_done are its own. Throws what read_all_sheets throws, WorkbookNotFoundError and
// storage::ProjectLockedError; a store that cannot be parsed is an outcome, not an error.
SyncOutcome sync_workbook(SyncRequest request);

// Text of a ref-sheet value in a cast warning, as Python's repr shows it ('x', 4.5, True,
// datetime.datetime(2024, 1, 2, 0, 0)).
std::string cell_value_repr(const xlsx::CellValue& value);

}  // namespace korvel::sheets
