/*
 * Builds the Import screen's context from the project's configuration, counts what the SSOT data
 * directory holds, and runs the import job. build_import_context starts from an unconfigured state
 * and replaces it only once the configuration loads; it then probes the database port when no
 * setting is missing. run_import_job reloads the configuration, reports the chosen inputs, passes
 * progress through ImportProgressBridge to db::run_import, forwards the rendered output lines to
 * the sink, and turns the import's exit code and metrics into a JobResult. After a successful
 * import, read_ssot_metrics recounts the store from disk.
 */
#include "korvel/tui/screens/import/import_job.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <set>

#include "korvel/db/import.hpp"
#include "korvel/db/import_presenters.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/support/db_status.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// The fields reported as missing until a configuration loads, so a project without ".korvel" or
// with an invalid config shows all five as missing.
const std::vector<std::string> k_all_db_fields = {"host", "port", "database", "user", "password"};

std::string list_or_dash(const std::vector<std::string>& items) {
  return items.empty() ? "-" : util::join(items, ", ");
}

// Calls `row` with each data line of a sheet file: the parsed object, or nothing when the line
// is not JSON. "_meta" records and blank lines are left out.
template <typename RowFn>
void for_each_data_line(const fs::path& file, RowFn row) {
  // If the file cannot be opened, the first getline fails and `row` is never called, so a missing
  // file counts 0.
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // Lines of only whitespace are skipped before parsing and count as nothing.
    if (util::py_strip_view(line).empty()) continue;
    std::optional<util::Json> parsed;
    // A parse failure leaves `parsed` empty and the line still reaches `row`, as null; this is why
    // count_rows also counts lines that are not JSON.
    try {
      parsed = util::parse_json(line);
    } catch (const std::exception&) {
    }
    // Only a top-level object with a "_meta" key is dropped; "_meta" nested deeper does not match.
    if (parsed && parsed->is_object() && parsed->as_object().contains("_meta")) continue;
    row(parsed ? &*parsed : nullptr);
  }
}

long long count_rows(const fs::path& file) {
  long long count = 0;
  // Counts every line passed on, parsed or not: three table rows, one "_meta" record and a blank
  // line give 3.
  for_each_data_line(file, [&](const util::Json*) { ++count; });
  return count;
}

}  // namespace

ImportContext build_import_context(const fs::path& project_root) {
  ImportContext context;
  context.ssot_data_dir = project_root / ".korvel" / "data";
  // These defaults hold unless the configuration loads, so both the early return and the
  // ConfigError path keep them.
  context.db_missing_fields = k_all_db_fields;
  context.db_connection_error = "missing settings";
  // Without ".korvel" the context returns before the config is read, with ssot_has_data left
  // false.
  if (!fs::is_directory(project_root / ".korvel")) {
    context.not_initialized = true;
    return context;
  }
  try {
    storage::KorvelToolConfig config = storage::load_config(project_root, false).config;
    const storage::KorvelDbConfig& db = config.db();
    context.db_host = db.host.value_or("");
    context.db_port = db.port ? std::to_string(*db.port) : "";
    context.db_name = db.database.value_or("");
    context.db_user = db.user.value_or("");
    context.db_missing_fields = support::missing_db_fields(db);
    context.db_configured = context.db_missing_fields.empty();
    // Cleared before the probe, so a connection error is present only when the probe throws.
    context.db_connection_error.reset();
    if (context.db_configured) {
      try {
        // Runs only when no field is missing; any exception becomes the connection error text and
        // the context is still returned.
        support::probe_tcp(context.db_host, static_cast<int>(*db.port), std::chrono::milliseconds(500));
      } catch (const std::exception& error) {
        context.db_connection_error = error.what();
      }
    }
    context.default_schemas = db.import_schemas;
    // Replaces the default directory set above; on a ConfigError the default stays.
    context.ssot_data_dir = support::resolve_path(project_root, config.paths.ssot_data_dir);
  } catch (const storage::ConfigError& error) {
    context.config_error = error.what();
  }
  // Checked even after a config error, on whichever directory was chosen.
  context.ssot_has_data = support::has_ssot_data(context.ssot_data_dir);
  return context;
}

SsotMetrics read_ssot_metrics(const fs::path& data_dir) {
  SsotMetrics metrics;
  metrics.tables = count_rows(data_dir / "tables.jsonl");
  metrics.columns = count_rows(data_dir / "columns.jsonl");
  std::set<std::string> enums;
  // Domains are distinct non-empty "QualifiedEnum" strings: two rows naming the same enum count
  // once; rows that are not objects or lack the key count nothing.
  for_each_data_line(data_dir / "tech.enums.jsonl", [&](const util::Json* row) {
    if (!row || !row->is_object()) return;
    const util::Json* name = row->as_object().find("QualifiedEnum");
    if (name && name->is_string() && !name->as_string().empty()) enums.insert(name->as_string());
  });
  metrics.domains = static_cast<long long>(enums.size());
  std::error_code error;
  // A missing directory sets `error` in the constructor, so the loop never runs and ref_tables
  // stays 0.
  for (fs::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // "ref." and ".jsonl" together are 10 characters, so the name needs something between them:
    // "ref.x.jsonl" counts, "ref..jsonl" does not.
    if (it->is_regular_file(error) && name.size() > 10 && name.starts_with("ref.") &&
        name.ends_with(".jsonl")) {
      ++metrics.ref_tables;
    }
  }
  return metrics;
}

jobs::JobResult run_import_job(const fs::path& project_root, jobs::JobEventSink& sink,
                               const std::vector<std::string>& schemas,
                               const std::vector<std::string>& ref_tables,
                               const std::vector<std::string>& exclude_tables, bool confirm_overwrite) {
  // The configuration is read without the cache when the job starts; a ConfigError is not caught
  // here and leaves the job.
  storage::KorvelToolConfig config = storage::load_config(project_root, false).config;
  const fs::path ssot_dir = support::resolve_path(project_root, config.paths.ssot_data_dir);

  // Puts the bar at a "prepare" stage before the bridge reports any progress of its own.
  sink.progress("prepare", 0, 1);
  sink.stdout("Schemas: " + util::join(schemas, ", "));
  sink.stdout("Ref tables: " + list_or_dash(ref_tables));
  sink.stdout("Exclude tables: " + list_or_dash(exclude_tables));

  ImportProgressBridge bridge(sink);
  db::ImportRequest request;
  request.project_root = project_root;
  request.db = config.db();
  request.schemas = schemas;
  request.ref_tables = ref_tables;
  request.exclude_tables = exclude_tables;
  request.confirm_overwrite = confirm_overwrite;
  request.progress = &bridge;
  // Blocks until the import ends, reporting progress through the bridge meanwhile.
  const db::ImportResult imported = db::run_import(request);

  const db::TuiImportRender render = db::adapt_import_result_for_tui(imported);
  for (const std::string& line : render.stdout_lines) sink.stdout(line);
  for (const std::string& line : render.stderr_lines) sink.stderr(line);
  sink.progress("finalize", 1, 1);

  // The import's own counts, with domains 0, are used unless the import succeeded; then the store
  // is recounted from disk.
  SsotMetrics metrics{imported.metrics.tables, imported.metrics.columns, 0, imported.metrics.ref_tables};
  if (imported.ok()) metrics = read_ssot_metrics(ssot_dir);

  jobs::JobResult result;
  const int code = imported.exit_code();
  // The exit code decides the status: code 2 with no rendered errors gives the single error
  // "Import command failed with code 2".
  if (code != 0) {
    result.status = jobs::JobStatus::failure;
    result.title = "Import failed";
    result.errors = render.failure_errors;
    if (result.errors.empty())
      result.errors.push_back("Import command failed with code " + std::to_string(code));
  } else {
    result.status = jobs::JobStatus::success;
    result.title = "Import completed";
  }
  // The details are set on failure too, so the summary always has its counts.
  result.details.set("tables", metrics.tables);
  result.details.set("columns", metrics.columns);
  result.details.set("domains", metrics.domains);
  result.details.set("ref_tables", metrics.ref_tables);
  result.details.set("excluded_tables", static_cast<long long>(exclude_tables.size()));
  result.details.set("ssot_dir", ssot_dir.string());
  return result;
}

}  // namespace korvel::tui::screens
