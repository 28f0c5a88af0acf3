/*
 * Turns the rows of a project's sheet files into model records, and reports each bad row with the
 * workbook row number the user sees. parse_sheet builds one record per row from its canonical
 * columns and gathers a ParseIssue for each row that fails. parse_one_sheet and parse_project wrap
 * it and throw ProjectParseError once any issue was gathered. RowMapper reads the sheet metadata
 * on first use and shifts data row numbers by each sheet's header row. ProjectParseJob runs the
 * same parse on a worker thread: add() queues rows under a mutex, run() drains the queue into a
 * shared Parsed, and finish() closes the queue, waits, then rethrows or returns the project.
 */
#include "korvel/logic/parser.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <iterator>
#include <span>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::logic {
namespace {

// Joined to the template config directory in RowMapper::load to locate the per-sheet header rows.
constexpr std::string_view k_sheet_meta_file = "sheet_meta.json";

// The header row as int() would read it: integers, booleans, floats truncated, digit texts.
std::optional<long long> header_row_of(const util::Json& value) {
  if (value.is_int()) return value.as_int();
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_float()) {
    double number = value.as_float();
    // Non-finite floats and those of magnitude 1e15 or more give no header row; the cast truncates
    // toward zero, so 2.9 gives 2 and -0.5 gives 0.
    if (std::isfinite(number) && std::fabs(number) < 1e15) return static_cast<long long>(number);
    return std::nullopt;
  }
  if (value.is_string()) {
    // Stripping first lets " 3 " read as 3; a leading sign is accepted by stoll, so "-2" gives -2.
    std::string text = util::py_strip(value.as_string());
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      long long number = std::stoll(text, &used);
      // A partial parse such as "3a" leaves used short of the size and falls through; stoll's
      // throw on non-numbers or out-of-range text is swallowed, so both end as nullopt.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Linear scan over the record type's declared field headers with exact string comparison, so a
// header differing only in case is treated as custom.
template <class R>
bool is_canonical_header(std::string_view key) {
  for (const auto& field : model::RecordTraits<R>::fields) {
    if (field.header == key) return true;
  }
  return false;
}

// Row numbers are 1-based over the given span. A row whose build throws RecordBuildError, or an
// Index row that breaks a column or single-table contract, adds one issue and is left out of the
// result; other exceptions propagate to the caller.
template <class R>
std::vector<R> parse_sheet(std::span<const util::JsonObject> rows, std::string_view sheet_id,
                           const RowMapper& mapper, std::vector<ParseIssue>& issues) {
  std::vector<R> records;
  records.reserve(rows.size());
  long long row_number = 0;
  // Reused across rows so its member storage is kept between rows that need filtering.
  util::JsonObject filtered;
  // Rows of a sheet share their keys: whether they are all canonical is known from the row
  // before when the keys are the same.
  std::vector<std::string_view> last_keys;
  bool last_all_canonical = true;
  for (const auto& row : rows) {
    ++row_number;
    // Only the canonical headers reach the record (custom columns are dropped): a row with
    // other members is built from a copy without them.
    const util::JsonObject* source = &row;
    auto canonical = [](const util::JsonMember& member) { return is_canonical_header<R>(member.key); };
    // Keys are compared in order, so a row with the same keys in another order recomputes the
    // canonical check; last_keys views point into the previous row, which lives in the caller's
    // span for the whole loop.
    const bool same_keys =
        last_keys.size() == row.size() &&
        std::equal(last_keys.begin(), last_keys.end(), row.begin(),
                   [](std::string_view key, const util::JsonMember& m) { return key == m.key; });
    if (!same_keys) {
      last_keys.clear();
      for (const auto& member : row) last_keys.push_back(member.key);
      last_all_canonical = std::all_of(row.begin(), row.end(), canonical);
    }
    // The copy keeps canonical members in their original order; e.g. a row {table, note} with a
    // custom "note" is built from {table}.
    if (!last_all_canonical) {
      filtered.members().clear();
      for (const auto& member : row) {
        if (canonical(member)) filtered.members().push_back(member);
      }
      source = &filtered;
    }
    std::optional<std::string> problem;
    try {
      R record = model::build_record<R>(*source);
      // Invalid column tokens take precedence over mixed table tokens, so an Index row gets at
      // most one contract message.
      if constexpr (std::is_same_v<R, model::Index>) {
        if (!record.invalid_column_tokens().empty()) {
          problem = std::string(model::INDEX_COLUMNS_CONTRACT_MESSAGE);
        } else if (record.has_mixed_table_tokens()) {
          problem = std::string(model::INDEX_SINGLE_TABLE_CONTRACT_MESSAGE);
        }
      }
      if (!problem) records.push_back(std::move(record));
    } catch (const model::RecordBuildError& error) {
      problem = "Failed to parse row into " + std::string(model::RecordTraits<R>::name) + ": " + error.what();
    }
    // The issue carries the workbook row; e.g. header_row 3 and data row 2 report row 5.
    if (problem)
      issues.push_back(ParseIssue{std::string(sheet_id), mapper.map(sheet_id, row_number), *problem});
  }
  return records;
}

// Read errors from read_sheet_rows escape before any parsing; parse issues are thrown only after
// the whole sheet was walked.
template <class R>
std::vector<R> parse_one_sheet(const fs::path& project_root, std::string_view sheet_id) {
  RowMapper mapper(project_root);
  std::vector<ParseIssue> issues;
  std::vector<util::JsonObject> rows = storage::read_sheet_rows(project_root, sheet_id);
  std::vector<R> records = parse_sheet<R>(rows, sheet_id, mapper, issues);
  if (!issues.empty()) throw ProjectParseError(std::move(issues));
  return records;
}

// Only the Lu category counts, so lower-case, title-case letters and digits fail while non-ASCII
// upper-case letters pass.
bool is_upper_letter(utf8proc_int32_t cp) { return utf8proc_category(cp) == UTF8PROC_CATEGORY_LU; }

}  // namespace

RowMapper::RowMapper(std::optional<fs::path> project_root) : m_project_root(std::move(project_root)) {}

// m_loaded is set before any read, so a failing load is not retried and map() then returns rows
// unchanged for every sheet. Entries without a string id are skipped, a missing header_row
// defaults to 1, and an unreadable one is stored as nullopt.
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
      m_header_rows.emplace_back(
          id->as_string(), header_row == nullptr ? std::optional<long long>(1) : header_row_of(*header_row));
    }
  } catch (const std::exception&) {
    // A throw part-way through drops entries already read, so a partly valid file maps no sheet.
    m_header_rows.clear();
  }
}

// The first entry with a matching id wins; later duplicates are ignored. With header_row 1, data
// row 1 maps to workbook row 2.
long long RowMapper::map(std::string_view sheet_id, long long jsonl_row_number) const {
  if (!m_loaded) load();
  for (const auto& [id, header_row] : m_header_rows) {
    if (id != sheet_id) continue;
    return header_row ? *header_row + jsonl_row_number : jsonl_row_number;
  }
  return jsonl_row_number;
}

long long try_map_jsonl_row_to_xlsx_row(const std::optional<fs::path>& project_root,
                                        std::string_view sheet_id, long long jsonl_row_number) {
  // A fresh mapper per call re-reads the metadata file every time.
  return RowMapper(project_root).map(sheet_id, jsonl_row_number);
}

// Counts code points, not bytes, so a two-letter key with a non-ASCII upper-case letter still
// qualifies.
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
  // Only the first row's keys decide; later rows are not inspected.
  if (rows.empty() || rows.front().empty()) return false;
  for (const auto& member : rows.front()) {
    if (!is_column_letter_key(member.key)) return false;
  }
  return true;
}

// The fallback is derived from sheet_id up front: "sales.orders" gives schema "sales", table
// "orders"; a name without a dot uses default_schema or "public". A "ref." sheet that matches no
// table therefore falls back to schema "ref".
std::optional<RefTable> resolve_ref_table(const model::Project& project, std::string_view sheet_id,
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
  // Sheets not starting with "ref." never search the project's tables.
  if (!sheet_id.starts_with(prefix)) return fallback();
  std::string_view table_name = sheet_id.substr(prefix.size());

  const model::Table* chosen = nullptr;
  const model::Table* first = nullptr;
  // Tables are scanned in project order: a match in default_schema ends the scan, otherwise the
  // first match is used. E.g. with public.codes then app.codes and default "app", app.codes is
  // chosen; with no default, public.codes.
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

  // An empty schema on the chosen table falls back to default_schema, then to "public"; the
  // table's own qualified name wins when set.
  std::string schema = !chosen->schema_name.empty()                   ? chosen->schema_name
                       : (default_schema && !default_schema->empty()) ? *default_schema
                                                                      : std::string("public");
  std::string qualified =
      !chosen->qualified_table.empty() ? chosen->qualified_table : schema + "." + std::string(table_name);
  return RefTable{schema, std::string(table_name), qualified};
}

// Each parser reads one fixed sheet id; the ids match k_project_sheets.
std::vector<model::Table> parse_tables(const fs::path& root) {
  return parse_one_sheet<model::Table>(root, "tables");
}
std::vector<model::Column> parse_columns(const fs::path& root) {
  return parse_one_sheet<model::Column>(root, "columns");
}
std::vector<model::Domain> parse_domains(const fs::path& root) {
  return parse_one_sheet<model::Domain>(root, "domains");
}
std::vector<model::TechRef> parse_tech_refs(const fs::path& root) {
  return parse_one_sheet<model::TechRef>(root, "tech.ref");
}
std::vector<model::SchemaLegend> parse_schema_legends(const fs::path& root) {
  return parse_one_sheet<model::SchemaLegend>(root, "tech.schemaLegend");
}
std::vector<model::TechEnum> parse_tech_enums(const fs::path& root) {
  return parse_one_sheet<model::TechEnum>(root, "tech.enums");
}
std::vector<model::Index> parse_tech_indexes(const fs::path& root) {
  return parse_one_sheet<model::Index>(root, "tech.indexes");
}
std::vector<model::CheckRule> parse_check_rules(const fs::path& root) {
  return parse_one_sheet<model::CheckRule>(root, "tech.checks");
}
std::vector<model::TrefCode> parse_code_cds(const fs::path& root) {
  return parse_one_sheet<model::TrefCode>(root, "ref.tref_code");
}

// The sheets of a project, in the order their issues are reported.
constexpr std::array<std::string_view, 9> k_project_sheets = {
    "tables",     "columns",      "domains",     "tech.ref",     "tech.schemaLegend",
    "tech.enums", "tech.indexes", "tech.checks", "ref.tref_code"};

// Issue lists are indexed like k_project_sheets, so take() reports issues in sheet order whatever
// order the sheets were parsed in.
struct ProjectParseJob::Parsed {
  model::Project project;
  std::array<std::vector<ParseIssue>, k_project_sheets.size()> issues;

  // Parses one sheet into its place; false for a sheet that is not part of the project.
  bool parse(std::string_view sheet_id, std::span<const util::JsonObject> rows, const RowMapper& mapper) {
    // The sheet's position picks both its issue slot and, through the case labels, its project
    // field; the labels must follow k_project_sheets.
    auto at = std::find(k_project_sheets.begin(), k_project_sheets.end(), sheet_id);
    if (at == k_project_sheets.end()) return false;
    auto& found = issues[static_cast<std::size_t>(at - k_project_sheets.begin())];
    // Clearing first, together with overwriting the project field, makes a sheet parsed twice
    // count only with its last rows.
    found.clear();
    switch (at - k_project_sheets.begin()) {
      case 0:
        project.tables = parse_sheet<model::Table>(rows, sheet_id, mapper, found);
        break;
      case 1:
        project.columns = parse_sheet<model::Column>(rows, sheet_id, mapper, found);
        break;
      case 2:
        project.domains = parse_sheet<model::Domain>(rows, sheet_id, mapper, found);
        break;
      case 3:
        project.tech_refs = parse_sheet<model::TechRef>(rows, sheet_id, mapper, found);
        break;
      case 4:
        project.schema_legends = parse_sheet<model::SchemaLegend>(rows, sheet_id, mapper, found);
        break;
      case 5:
        project.tech_enums = parse_sheet<model::TechEnum>(rows, sheet_id, mapper, found);
        break;
      case 6:
        project.tech_indexes = parse_sheet<model::Index>(rows, sheet_id, mapper, found);
        break;
      case 7:
        project.check_rules = parse_sheet<model::CheckRule>(rows, sheet_id, mapper, found);
        break;
      default:
        project.code_cds = parse_sheet<model::TrefCode>(rows, sheet_id, mapper, found);
        break;
    }
    return true;
  }

  // Concatenates issues in sheet order and throws them together; on success the project is moved
  // out, so a second take() yields a moved-from project.
  model::Project take() {
    std::vector<ParseIssue> all;
    for (auto& found : issues) std::move(found.begin(), found.end(), std::back_inserter(all));
    if (!all.empty()) throw ProjectParseError(std::move(all));
    return std::move(project);
  }
};

// One mapper serves all sheets, so the metadata file is read once; a read failure of any sheet
// propagates at once, while record issues are collected across all sheets.
model::Project parse_project(const fs::path& project_root) {
  RowMapper mapper(project_root);
  ProjectParseJob::Parsed parsed;
  for (std::string_view sheet_id : k_project_sheets) {
    parsed.parse(sheet_id, storage::read_sheet_rows(project_root, sheet_id), mapper);
  }
  return parsed.take();
}

ProjectParseJob::ProjectParseJob(fs::path project_root)
    : m_project_root(std::move(project_root)), m_parsed(std::make_unique<Parsed>()) {
  // Started in the constructor body, after every other member is initialised, so run() finds the
  // mutex, queue and m_parsed ready.
  m_worker = util::ParallelPiece([this] { run(); });
}

// run() exits only on an empty queue, so tasks still queued are processed before the worker stops.
ProjectParseJob::~ProjectParseJob() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_one();
  // m_worker, the last member, is joined first as the members go.
}

const std::vector<util::JsonObject>& ProjectParseJob::add(std::string sheet_id,
                                                          std::vector<util::JsonObject> rows,
                                                          std::size_t first) {
  std::lock_guard lock(m_mutex);
  // m_kept is a std::list, so the returned reference and the pointer stored in the task stay valid
  // as later sheets are added.
  const std::vector<util::JsonObject>& kept = m_kept.emplace_back(std::move(rows));
  // Clamping keeps subspan in range; a first past the end parses the sheet as empty.
  m_tasks.push_back(Task{std::move(sheet_id), &kept, std::min(first, kept.size())});
  m_ready.notify_one();
  return kept;
}

// Tasks are handled one at a time in add order; parsing runs outside the lock, so add() is not
// blocked by a long sheet.
void ProjectParseJob::run() {
  RowMapper mapper(m_project_root);
  while (true) {
    Task task;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_closed || !m_tasks.empty(); });
      // Reached empty only after the close, since the wait returns on an empty queue only when
      // closed.
      if (m_tasks.empty()) return;
      task = std::move(m_tasks.front());
      m_tasks.pop_front();
    }
    if (m_error) continue;  // after a failure the rest is only drained
    try {
      std::span<const util::JsonObject> rows(*task.rows);
      m_parsed->parse(task.sheet_id, rows.subspan(task.first), mapper);
    } catch (...) {
      // Later tasks are skipped, so only the first exception is kept and rethrown by finish().
      m_error = std::current_exception();
    }
  }
}

// A worker exception, such as a store error, is rethrown before any parse issues; otherwise take()
// throws ProjectParseError or returns the project.
model::Project ProjectParseJob::finish() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_one();
  m_worker.wait();
  if (m_error) std::rethrow_exception(m_error);
  return m_parsed->take();
}

// Moving a std::list keeps each vector at its address; callers take the rows after finish(), when
// the worker no longer reads through task pointers.
ProjectParseJob::Rows ProjectParseJob::take_rows() {
  std::lock_guard lock(m_mutex);
  return std::move(m_kept);
}

}  // namespace korvel::logic
