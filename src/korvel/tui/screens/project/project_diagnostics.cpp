/*
 * Gathers the Project screen's data without touching widgets. build_project_diagnostics first
 * summarises the newest log. It stops early with a failing row when the .korvel directory is
 * missing or the config fails to load; otherwise it appends configured_rows for the data dir, XLSX
 * path, output dir, Alembic environment and database. read_last_job_summary picks the newest
 * .jsonl file by write time and reads only a bounded head, for the meta title, and a bounded tail,
 * for status and result records. The status helpers map a job status to a CheckState, and a
 * CheckState to a prefix and a class.
 */
#include "korvel/tui/screens/project/project_diagnostics.hpp"

#include <fstream>
#include <system_error>

#include "korvel/migrations/environment.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/screens/json_text.hpp"
#include "korvel/tui/screens/logs/log_jobs.hpp"
#include "korvel/tui/support/db_status.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

using util::Json;

using support::CheckState;
using support::resolve_path;
using support::StatusItem;

// The name suffix is checked before the file type. The error_code overload makes an entry whose
// status cannot be read count as no match instead of throwing.
bool is_jsonl_file(const fs::directory_entry& entry) {
  std::error_code ec;
  return util::ends_with(entry.path().filename().string(), storage::SHEET_FILE_SUFFIX) &&
         entry.is_regular_file(ec);
}

// A directory that cannot be opened counts 0, and an error while advancing stops the scan with the
// count so far. The data-dir row prints this count even when the directory is missing.
std::size_t count_jsonl_files(const fs::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_jsonl_file(*it)) ++count;
  }
  return count;
}

StatusItem item(std::string label, bool ok) {
  return {std::move(label), ok ? CheckState::ok : CheckState::error};
}

// The environment the migration commands would use; an ini file that does not parse leaves the
// layout the ini's directory would have without options, so the row can still name what is missing.
migrations::AlembicEnvironment alembic_environment(const fs::path& project_root, const fs::path& ini) {
  try {
    return migrations::discover_environment(project_root, ini);
  } catch (const migrations::AlembicEnvironmentError&) {
    migrations::AlembicEnvironment env;
    // Without a parsed ini, every path derives from the ini's own location: for project root /p
    // and ini db/alembic.ini, the root is /p/db and the versions directory is /p/db/versions.
    env.ini_path = resolve_path(project_root, ini).lexically_normal();
    env.root = env.ini_path.parent_path();
    env.env_py = env.root / "env.py";
    env.script_template = env.root / "script.py.mako";
    env.versions_dir = env.root / "versions";
    return env;
  }
}

// A complete environment gives one ok row. Otherwise each of the four parts is checked on its own:
// versions/ must be a directory and the rest need only exist. The label lists the failures, or
// none when all four checks pass.
StatusItem alembic_row(const fs::path& project_root, const storage::KorvelToolConfig& config) {
  const migrations::AlembicEnvironment env = alembic_environment(project_root, config.paths.alembic_ini_file);
  const std::string root = display_path(project_root, env.root);
  if (env.complete()) return item("Alembic env: " + root, true);
  std::vector<std::string> missing;
  if (!util::path_exists(env.env_py)) missing.emplace_back("env.py");
  if (!util::path_exists(env.script_template)) missing.emplace_back("script.py.mako");
  if (!util::path_exists(env.ini_path)) missing.emplace_back("alembic.ini");
  if (!util::path_is_dir(env.versions_dir)) missing.emplace_back("versions/");
  std::string label = "Alembic env not configured: " + root;
  if (!missing.empty()) label += " (missing: " + util::join(missing, ", ") + ")";
  return item(std::move(label), false);
}

std::vector<StatusItem> configured_rows(const fs::path& project_root, const storage::KorvelToolConfig& config,
                                        const DatabaseCheck& check_database) {
  std::vector<StatusItem> rows;
  // Rows come in a fixed order: config, data dir, XLSX, output dir, Alembic, database. Each path
  // is resolved against the project root before it is checked or shown.
  rows.push_back(item("Config loaded", true));

  const fs::path data_dir = resolve_path(project_root, config.paths.ssot_data_dir);
  rows.push_back(item("SSOT data dir: " + display_path(project_root, data_dir) + " (" +
                          std::to_string(count_jsonl_files(data_dir)) + " files)",
                      util::path_is_dir(data_dir)));

  const fs::path xlsx = resolve_path(project_root, config.effective_xlsx_path());
  rows.push_back(item("XLSX path: " + display_path(project_root, xlsx), util::path_exists(xlsx)));

  const fs::path output_dir = resolve_path(project_root, config.paths.output_dir);
  rows.push_back(
      item("Output dir: " + display_path(project_root, output_dir), util::path_is_dir(output_dir)));

  rows.push_back(alembic_row(project_root, config));
  // An empty DatabaseCheck tests false, so the real connection check runs unless a replacement was
  // given.
  rows.push_back(check_database ? check_database(config) : support::check_database_connection(config));
  return rows;
}

// At most `limit` bytes of the file from its start, or from its end when `from_end`; also
// whether the file was longer than that.
struct Chunk {
  std::string bytes;
  bool cut = false;
};
// Learns the size by seeking to the end, then reads `take` bytes from the start or from size minus
// take. For a 600000-byte file with a 524288 limit read from the end, reading starts at 75712 and
// cut is true. Any open, size or read failure gives nothing rather than a partial chunk.
std::optional<Chunk> read_chunk(const fs::path& path, std::size_t limit, bool from_end) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const auto length = static_cast<std::size_t>(size);
  Chunk chunk;
  chunk.cut = length > limit;
  const std::size_t take = std::min(length, limit);
  in.seekg(from_end ? static_cast<std::streamoff>(length - take) : 0, std::ios::beg);
  chunk.bytes.resize(take);
  in.read(chunk.bytes.data(), static_cast<std::streamsize>(take));
  if (!in) return std::nullopt;
  return chunk;
}

// The JSON objects among the lines of `text`; other lines are skipped.
std::string record_type(const Json& record) {
  return util::py_lower(util::py_strip(json_text(record.get("type"))));
}

// Keeps the .jsonl entry with the latest write time and skips entries whose time cannot be read.
// On equal times, the first entry met in iteration order stays. newest_time is compared only after
// newest is set.
std::optional<fs::path> newest_log(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> newest;
  fs::file_time_type newest_time;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_jsonl_file(*it)) continue;
    std::error_code time_ec;
    const fs::file_time_type time = it->last_write_time(time_ec);
    if (time_ec) continue;
    if (!newest || time > newest_time) {
      newest = it->path();
      newest_time = time;
    }
  }
  return newest;
}

// Each result record resets both counts to the lengths of its errors and warnings arrays, or 0
// when missing or not an array. An integer count in details then overrides them: an errors array
// of 3 with details.errors_count 120 gives 120. Status and title change only when non-empty.
void apply_result(const Json& record, LastJobSummary& summary, std::string& result_title) {
  const std::string status = json_text(record.get("status"));
  if (!status.empty()) summary.status = status;
  const std::string title = json_text(record.get("title"));
  if (!title.empty()) result_title = title;
  auto list_length = [&](std::string_view key) -> std::int64_t {
    const Json* list = record.get(key);
    return list != nullptr && list->is_array() ? static_cast<std::int64_t>(list->as_array().size()) : 0;
  };
  summary.errors_count = list_length("errors");
  summary.warnings_count = list_length("warnings");
  const Json* details = record.get("details");
  if (details == nullptr || !details->is_object()) return;
  if (const Json* errors = details->get("errors_count"); errors != nullptr && errors->is_int()) {
    summary.errors_count = errors->as_int();
  }
  if (const Json* warnings = details->get("warnings_count"); warnings != nullptr && warnings->is_int()) {
    summary.warnings_count = warnings->as_int();
  }
}

}  // namespace

// Uses the relative form only under the root. For root /p, /p/data gives data and /p gives ".";
// /q/x gives ../q/x, which starts with .. and is shown in full. An empty relative result also
// falls back to the full path.
std::string display_path(const fs::path& project_root, const fs::path& path) {
  const fs::path full = resolve_path(project_root, path).lexically_normal();
  const fs::path root = project_root.lexically_normal();
  const fs::path relative = full.lexically_relative(root);
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return full.string();
}

ProjectDiagnostics build_project_diagnostics(const fs::path& project_root, const fs::path& logs_dir,
                                             const DatabaseCheck& check_database) {
  ProjectDiagnostics diagnostics;
  // Read before the early returns, so the Last Job block has data even when the project is not
  // initialized or its config fails.
  diagnostics.last_job = read_last_job_summary(logs_dir);
  if (!util::path_is_dir(storage::get_korvel_dir(project_root))) {
    diagnostics.not_initialized = true;
    diagnostics.checklist.push_back(item(".korvel/ directory", false));
    return diagnostics;
  }
  diagnostics.checklist.push_back(item(".korvel/ directory", true));
  storage::KorvelToolConfig config;
  try {
    // The cache is bypassed so the checklist reflects the file as it is now. A ConfigError ends
    // the checklist after its failure row and keeps the message for the screen.
    config = storage::load_config(project_root, /*use_cache=*/false).config;
  } catch (const storage::ConfigError& error) {
    diagnostics.checklist.push_back(item("Config load failed", false));
    diagnostics.config_error = error.message();
    return diagnostics;
  }
  for (StatusItem& row : configured_rows(project_root, config, check_database)) {
    diagnostics.checklist.push_back(std::move(row));
  }
  return diagnostics;
}

std::optional<LastJobSummary> read_last_job_summary(const fs::path& logs_dir) {
  const std::optional<fs::path> path = newest_log(logs_dir);
  if (!path) return std::nullopt;
  const std::string stem = path->stem().string();
  // These defaults stand when a chunk cannot be read: id and title are the file stem, the status
  // is pending, and both counts are 0.
  LastJobSummary summary{stem, stem, "pending", 0, 0};
  std::string meta_title = stem;
  std::string result_title = stem;

  if (auto head = read_chunk(*path, LATEST_LOG_HEAD_BYTES, /*from_end=*/false)) {
    // The head may end inside a line or a UTF-8 sequence, so invalid bytes are dropped before
    // parsing. The last meta title within the head wins.
    for (const Json& record : json_object_lines(util::utf8_drop_invalid(head->bytes))) {
      if (record_type(record) != "meta") continue;
      const std::string title = json_text(record.get("title"));
      if (!title.empty()) meta_title = title;
    }
  }
  if (auto tail = read_chunk(*path, LATEST_LOG_TAIL_BYTES, /*from_end=*/true)) {
    std::string_view text = tail->bytes;
    if (tail->cut) {
      // The chunk starts inside a line: that line cannot be read.
      const std::size_t newline = text.find('\n');
      text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    }
    // Status and result records apply in file order, so whichever of them comes last in the tail
    // sets the reported status.
    for (const Json& record : json_object_lines(util::utf8_drop_invalid(text))) {
      const std::string type = record_type(record);
      if (type == "status") {
        const std::string status = json_text(record.get("status"));
        if (!status.empty()) summary.status = status;
      } else if (type == "result") {
        apply_result(record, summary, result_title);
      }
    }
  }
  // A result title wins only when it differs from the stem. Otherwise the meta title is used,
  // which is itself the stem by default.
  summary.title = result_title != stem ? result_title : meta_title;
  return summary;
}

// Compares the stripped, lowercased status. "Success" with 2 warnings is warn, "running" is warn,
// and an empty or unknown status such as "failed" is error.
CheckState job_status_state(std::string_view status, std::int64_t warnings_count) {
  const std::string value = util::py_lower(util::py_strip(status));
  if (value == "success") return warnings_count > 0 ? CheckState::warn : CheckState::ok;
  if (value == "pending" || value == "running" || value == "cancelled") return CheckState::warn;
  return CheckState::error;
}

std::string_view status_prefix(CheckState state) {
  switch (state) {
    case CheckState::ok:
      return "✓";
    case CheckState::warn:
      return "⚠";
    case CheckState::error:
      // error breaks out of the switch, so it and any value outside the three enumerators reach
      // the ✗ return; status_class below does the same.
      break;
  }
  return "✗";
}

std::string_view status_class(CheckState state) {
  switch (state) {
    case CheckState::ok:
      return "status-ok";
    case CheckState::warn:
      return "status-warn";
    case CheckState::error:
      break;
  }
  return "status-error";
}

}  // namespace korvel::tui::screens
