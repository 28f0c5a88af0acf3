#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/model/records.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/parallel.hpp"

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
long long try_map_jsonl_row_to_xlsx_row(const std::optional<fs::path>& project_root,
                                        std::string_view sheet_id, long long jsonl_row_number);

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
std::optional<RefTable> resolve_ref_table(const model::Project& project, std::string_view sheet_id,
                                          const std::optional<std::string>& default_schema,
                                          bool fallback_to_sheet_name);

// One parser per known sheet. Each returns the sheet's records in row order or throws
// ProjectParseError with every issue of the sheet. Malformed sheet files throw the store's
// error (storage::SheetDataError) unchanged.
std::vector<model::Table> parse_tables(const fs::path& project_root);
std::vector<model::Column> parse_columns(const fs::path& project_root);
std::vector<model::Domain> parse_domains(const fs::path& project_root);
std::vector<model::TechRef> parse_tech_refs(const fs::path& project_root);
std::vector<model::SchemaLegend> parse_schema_legends(const fs::path& project_root);
std::vector<model::TechEnum> parse_tech_enums(const fs::path& project_root);
std::vector<model::Index> parse_tech_indexes(const fs::path& project_root);
std::vector<model::CheckRule> parse_check_rules(const fs::path& project_root);
std::vector<model::TrefCode> parse_code_cds(const fs::path& project_root);

// The whole store as a Project. Every sheet is parsed even after a failing one; all issues
// are thrown together in sheet order as one ProjectParseError.
model::Project parse_project(const fs::path& project_root);

// parse_project for a store whose rows are still in memory, on a worker thread while the
// caller goes on (writing the sheet files, say). The caller hands over the rows of each sheet
// file as the store holds them; a sheet handed over twice counts with its last rows.
class ProjectParseJob {
 public:
  // Every sheet's rows as handed over, in the order they came.
  using Rows = std::list<std::vector<util::JsonObject>>;

  explicit ProjectParseJob(fs::path project_root);
  ~ProjectParseJob();  // waits for the worker, then frees the rows unless they were taken
  ProjectParseJob(const ProjectParseJob&) = delete;
  ProjectParseJob& operator=(const ProjectParseJob&) = delete;

  // Keeps `rows` until finish() and returns them, unchanged until then. Reading the sheet file
  // back gives rows from `first` on (the metadata line aside).
  const std::vector<util::JsonObject>& add(std::string sheet_id, std::vector<util::JsonObject> rows,
                                           std::size_t first = 0);
  // The project, or ProjectParseError with every issue in sheet order, as parse_project. The
  // rows handed over stay as they are.
  model::Project finish();
  // The rows handed over, for a caller that decides when they are freed; after finish() only.
  Rows take_rows();

  struct Parsed;

 private:
  struct Task {
    std::string sheet_id;
    const std::vector<util::JsonObject>* rows = nullptr;
    std::size_t first = 0;
  };
  void run();

  fs::path m_project_root;
  Rows m_kept;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<Task> m_tasks;
  bool m_closed = false;
  std::exception_ptr m_error;
  std::unique_ptr<Parsed> m_parsed;
  util::ParallelPiece m_worker;
};

}  // namespace korvel::logic
