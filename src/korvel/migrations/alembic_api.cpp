/*
 * Runs Alembic migration operations for one project. Each call rediscovers the environment from
 * the ini file. Revision lists come from a Python bridge process, with results cached on disk
 * under a key built from the environment and the interpreter; when the environment is incomplete
 * or the engine fails, they come from a scan of the versions directory instead. The applied
 * revision is read straight from the database's alembic_version table. History and that revision
 * are combined into linear chains for pending lists, status, plans and lineage checks. Upgrade,
 * downgrade, create and verify send JSON requests carrying an "op" to the bridge and turn its
 * failures into this module's error types.
 */
#include "korvel/migrations/alembic_api.hpp"

#include <algorithm>
#include <chrono>

#include "korvel/db/connection.hpp"
#include "korvel/db/settings.hpp"
#include "korvel/logic/ssot_manifest.hpp"
#include "korvel/migrations/rename_rewrite.hpp"
#include "korvel/migrations/revision_postprocess.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::migrations {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Both texts trimmed, joined by a line break when both are present.
std::string merge_output(std::string_view first, std::string_view second) {
  // For example, "  a \n" and "" give "a", while "a" and "b" give "a\nb".
  std::string a = util::py_strip(first);
  std::string b = util::py_strip(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\n" + b;
}

db::ConnectionSettings database_settings(const storage::KorvelDbConfig& config) {
  // A missing or incomplete database configuration surfaces as DbConfigMissingError, so callers
  // handle one type; other exceptions pass through unchanged.
  try {
    return db::require_connection_settings(config);
  } catch (const db::DbSettingsError&) {
    throw DbConfigMissingError();
  }
}

RevisionMap parse_revision_map(const util::Json& result) {
  RevisionMap map;
  // The result is expected to carry "heads" and "revisions" arrays. Heads are read first, because
  // is_head below is looked up in them.
  for (const util::Json& head : result.get("heads")->as_array()) map.heads.push_back(head.as_string());
  for (const util::Json& entry : result.get("revisions")->as_array()) {
    RevisionItem item;
    item.revision = entry.get("revision")->as_string();
    // Of several parents (a merge) the first is kept: the chain then reports the branch.
    const util::Json* down = entry.get("down_revision");
    // A string parent is used as it is and a non-empty array gives its first element; a null or
    // absent parent leaves down_revision at its default.
    if (down && down->is_string()) item.down_revision = down->as_string();
    if (down && down->is_array() && !down->as_array().empty())
      item.down_revision = down->as_array().front().as_string();
    item.message = util::py_strip(entry.get("message")->string_or());
    // A revision without a message is labelled with its own id.
    if (item.message.empty()) item.message = item.revision;
    item.is_head = std::find(map.heads.begin(), map.heads.end(), item.revision) != map.heads.end();
    map.revisions.push_back(std::move(item));
  }
  return map;
}

// One line for a Python error: its last line, which names the error, and the file and line it
// points at when the text gives them (a SyntaxError puts them above a source excerpt).
std::string one_line_error(std::string_view text) {
  std::string last;
  std::string where;
  for (const std::string& line : util::split(text, '\n')) {
    if (util::is_blank(line)) continue;
    last = util::py_strip(line);
    if (where.empty() && last.rfind("File \"", 0) == 0) where = last;
  }
  // When the File line is itself the last line, it is returned alone rather than repeated.
  if (where.empty() || where == last) return last;
  return last + " (" + where + ")";
}

// Trimmed, emptied entries dropped, lower-cased, first occurrence kept.
std::vector<std::string> normalise_tables(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string value = util::py_lower(util::py_strip(name));
    // For [" Users ", "users", ""] the result is ["users"].
    if (value.empty() || std::find(out.begin(), out.end(), value) != out.end()) continue;
    out.push_back(std::move(value));
  }
  return out;
}

// verify requires every one of these keys in the stored manifest before it treats it as valid.
constexpr std::string_view k_manifest_fields[] = {"schema_version", "schema_fingerprint", "snapshot_at",
                                                  "source", "generator_version"};

}  // namespace

AlembicAPI::AlembicAPI(fs::path project_root, storage::KorvelToolConfig config)
    : m_root(std::move(project_root)), m_config(std::move(config)) {}

AlembicAPI::~AlembicAPI() = default;

void AlembicAPI::set_warning_handler(std::function<void(const std::string&)> handler) {
  m_warning_handler = std::move(handler);
}

void AlembicAPI::warn_file_scan(const AlembicEnvironment& env, std::string_view reason) {
  // The warning is optional; with no handler set, falling back to the file scan happens silently
  // apart from the logs.
  if (!m_warning_handler) return;
  m_warning_handler("revisions are read from the files in " + env.versions_dir.string() + ": " +
                    std::string(reason));
}

AlembicEnvironment AlembicAPI::environment() const {
  // Rediscovered on every call, so edits to the ini file take effect at once; each path accessor
  // below repeats the discovery.
  return discover_environment(m_root, m_config.paths.alembic_ini_file);
}

fs::path AlembicAPI::ini_path() const { return environment().ini_path; }
fs::path AlembicAPI::alembic_root() const { return environment().root; }
fs::path AlembicAPI::env_py_path() const { return environment().env_py; }
fs::path AlembicAPI::script_template_path() const { return environment().script_template; }
fs::path AlembicAPI::versions_dir() const { return environment().versions_dir; }

PythonBridge& AlembicAPI::bridge() {
  // A long-lived adapter (the terminal UI's) outlives a bridge that died: the next request
  // starts a new one instead of failing for good.
  if (!m_bridge || !m_bridge->running()) {
    // The old bridge is destroyed before the new one is started, so two processes never run side
    // by side here.
    m_bridge.reset();
    m_bridge = std::make_unique<PythonBridge>(select_interpreter(m_root), m_root);
  }
  return *m_bridge;
}

std::optional<RevisionMap> AlembicAPI::engine_revision_map(const AlembicEnvironment& env) {
  try {
    // Uses the running bridge's interpreter when one exists and never starts one here, so a cache
    // hit needs no Python process.
    const fs::path interpreter = m_bridge ? m_bridge->interpreter().path : select_interpreter(m_root).path;
    // The key is taken before the engine reads the files: a change made meanwhile makes it stale.
    const util::Json key = revision_map_key(env, interpreter);
    const fs::path cache_file = revision_cache_path(m_root);
    // The cache is consulted only with the key taken above; a key that does not match means the
    // engine is asked again.
    if (auto cached = load_revision_map(cache_file, key)) return cached;
    BridgeAnswer answer = bridge().call(
        util::JsonObject{{"op", "revisions"}, {"ini", util::absolute_path(env.ini_path).string()}});
    if (answer.failure) {
      util::log_debug(
          "Alembic script directory could not be loaded; revisions are read from the files. reason=" +
          answer.failure->message);
      if (!answer.failure->traceback.empty()) util::log_debug(answer.failure->traceback);
      // A missing package already names the interpreter; an engine error does not.
      const std::string reason = one_line_error(answer.failure->message);
      // For engine errors the message is prefixed with the interpreter path; any other failure
      // kind is passed on as is.
      warn_file_scan(env, answer.failure->kind == "engine"
                              ? "Alembic in " + bridge().interpreter().path.string() + " raised " + reason
                              : reason);
      return std::nullopt;
    }
    RevisionMap map = parse_revision_map(answer.result);
    // A reader never turns a folder into a project: without ".korvel" nothing is kept.
    std::error_code ec;
    if (fs::is_directory(m_root / ".korvel", ec)) store_revision_map(cache_file, key, map);
    return map;
  } catch (const std::exception& error) {
    util::log_best_effort("Alembic script directory unavailable; revisions are read from the files",
                          "migrations.history", env.versions_dir.string(), error);
    warn_file_scan(env, one_line_error(error.what()));
    return std::nullopt;
  }
}

std::vector<RevisionItem> AlembicAPI::history() {
  const AlembicEnvironment env = environment();
  // The engine is tried only when the environment is complete; otherwise, or when it fails, the
  // versions files are scanned.
  if (env.complete()) {
    if (auto map = engine_revision_map(env)) return std::move(map->revisions);
  }
  return scan_history(env.versions_dir);
}

std::vector<std::string> AlembicAPI::heads() {
  const AlembicEnvironment env = environment();
  if (env.complete()) {
    if (auto map = engine_revision_map(env)) return std::move(map->heads);
  }
  // In the scan path, heads are derived from the scanned revisions.
  return local_heads(scan_history(env.versions_dir));
}

std::optional<std::string> AlembicAPI::current() {
  // Read first, so a missing configuration fails before the ini file or the database is touched.
  const db::ConnectionSettings settings = database_settings(m_config.db());
  std::string schema = "public";
  try {
    // The alembic_version table is looked up in the schema named by the ini file; "public" stays
    // when the file cannot be read.
    schema = environment().version_table_schema;
  } catch (const AlembicEnvironmentError&) {
    // An unreadable ini file names no schema; Alembic's default applies.
  }
  std::optional<db::Connection> connection;
  try {
    connection.emplace(db::Connection::open(settings));
  } catch (const db::DbError& error) {
    // A failure to open the connection becomes DbConnectError, with the password handed to
    // db::sanitize_message along with the error text.
    throw DbConnectError(db::sanitize_message(error.what(), settings.password));
  }
  try {
    db::Result rows =
        connection->query("SELECT version_num FROM " + db::quote_ident(schema) + ".alembic_version LIMIT 1");
    // No row, a NULL value or an empty text all mean that no revision is applied.
    if (rows.rows() == 0 || rows.is_null(0, 0) || rows.text(0, 0).empty()) return std::nullopt;
    return std::string(rows.text(0, 0));
  } catch (const db::DbError& error) {
    const std::string lowered = util::py_lower(error.what());
    // A database that was never migrated has no alembic_version table. That error, matched
    // case-insensitively, means nothing is applied rather than a failure.
    if (contains(lowered, "alembic_version") &&
        (contains(lowered, "does not exist") || contains(lowered, "undefinedtable"))) {
      return std::nullopt;
    }
    throw DbConnectError(db::sanitize_message(error.what(), settings.password));
  }
}

std::vector<RevisionItem> AlembicAPI::pending() {
  const std::vector<RevisionItem> chain = linear_chain(history());
  return pending_after(chain, current());
}

std::vector<RevisionItem> AlembicAPI::history_beside_current(
    util::ParallelValue<std::optional<std::string>>& current) {
  // The database read is handed to a ParallelValue, and history is read on this thread; callers
  // collect the revision with get().
  current = util::ParallelValue<std::optional<std::string>>([this] { return this->current(); });
  return history();
}

std::vector<RevisionItem> AlembicAPI::history_with_state() {
  util::ParallelValue<std::optional<std::string>> reading;
  std::vector<RevisionItem> items = history_beside_current(reading);
  // An empty history returns at once, with no state flags set and without collecting the database
  // read.
  if (items.empty()) return items;
  const std::optional<std::string> applied = reading.get();
  const std::vector<RevisionItem> pending = pending_after(linear_chain(items), applied);
  for (RevisionItem& item : items) {
    item.is_current = applied && item.revision == *applied;
    // A revision counts as applied when pending_after does not list it. For chain A→B→C with B
    // applied, pending is [C], so A and B are marked applied.
    item.is_applied = std::none_of(pending.begin(), pending.end(),
                                   [&](const RevisionItem& p) { return p.revision == item.revision; });
  }
  return items;
}

MigrationStatus AlembicAPI::status() {
  util::ParallelValue<std::optional<std::string>> reading;
  const std::vector<RevisionItem> chain = linear_chain(history_beside_current(reading));
  MigrationStatus status;
  status.current_db = reading.get();
  status.pending = pending_after(chain, status.current_db);
  if (!chain.empty()) status.local_head = chain.back().revision;
  // When there are no revisions and nothing is applied, both sides are nullopt and the status
  // counts as synced.
  status.is_synced = status.current_db == status.local_head;
  return status;
}

MigrationPlan AlembicAPI::plan(std::string_view direction, std::string_view target) {
  // The direction is checked before any file or database access.
  if (direction != "upgrade" && direction != "downgrade") {
    throw std::invalid_argument("direction must be 'upgrade' or 'downgrade'");
  }
  const std::vector<RevisionItem> chain = linear_chain(history());
  const bool known = std::any_of(chain.begin(), chain.end(),
                                 [&](const RevisionItem& item) { return item.revision == target; });
  // The target must be a revision in the linear chain; the current revision is read only after
  // that check passes.
  if (!known) throw AlembicCommandError("Unknown target revision '" + std::string(target) + "'");
  return plan_over_chain(chain, current(), direction, target);
}

std::string AlembicAPI::migrate(std::string_view direction, std::string_view target) {
  const AlembicEnvironment env = environment();
  // A revision cannot be applied without a complete environment, so the request is never sent in
  // that case.
  if (!env.complete()) throw AlembicEnvironmentError();
  const db::ConnectionSettings settings = database_settings(m_config.db());
  util::JsonObject request{{"op", std::string(direction)},
                           {"ini", util::absolute_path(env.ini_path).string()},
                           {"target", std::string(target)},
                           {"database", database_request(settings)}};
  // The password goes in the request body and is also passed as the call's secret.
  BridgeAnswer answer = bridge().call(std::move(request), settings.password);
  if (answer.failure) {
    // Failures that are not engine errors carry only their message. Engine failures are merged
    // with captured stderr and then checked for connection words.
    if (answer.failure->kind != "engine") throw AlembicCommandError(answer.failure->message);
    if (!answer.failure->traceback.empty()) util::log_debug(answer.failure->traceback);
    const std::string text = merge_output(answer.failure->message, answer.captured_stderr);
    const std::string lowered = util::py_lower(text);
    // For example, "could not connect to server: Connection refused" becomes DbConnectError; other
    // engine errors become AlembicCommandError.
    if (contains(lowered, "connect") &&
        (contains(lowered, "refused") || contains(lowered, "failed") || contains(lowered, "could not"))) {
      throw DbConnectError(text);
    }
    throw AlembicCommandError(text);
  }
  std::string output = merge_output(answer.captured_stdout, answer.captured_stderr);
  if (output.empty()) {
    // With no output from the engine, an upgrade to abc123 reports "Upgraded to abc123.".
    output = (direction == "upgrade" ? "Upgraded to " : "Downgraded to ") + std::string(target) + ".";
  }
  return output;
}

util::JsonObject AlembicAPI::database_request(const db::ConnectionSettings& settings) const {
  return util::JsonObject{{"host", settings.host},
                          {"port", settings.port},
                          {"database", settings.database},
                          {"user", settings.user},
                          {"password", settings.password}};
}

std::string AlembicAPI::create(std::string_view message, bool autogenerate,
                               const std::vector<std::string>& include_tables,
                               const std::vector<std::string>& exclude_tables) {
  const AlembicEnvironment env = environment();
  if (!env.complete()) throw AlembicEnvironmentError();
  util::JsonArray x_arguments;
  // Table filters are normalised first, so include_tables [" Orders", "orders"] sends a single
  // "include_table=orders".
  for (const std::string& name : normalise_tables(include_tables))
    x_arguments.emplace_back("include_table=" + name);
  for (const std::string& name : normalise_tables(exclude_tables))
    x_arguments.emplace_back("exclude_table=" + name);
  util::JsonObject request{{"op", "create"},
                           {"ini", util::absolute_path(env.ini_path).string()},
                           {"message", std::string(message)},
                           {"autogenerate", autogenerate},
                           {"x_arguments", std::move(x_arguments)}};
  std::string secret;
  // Only autogenerate compares against the database, so only then are the connection settings
  // required; otherwise the secret stays empty.
  if (autogenerate) {
    const db::ConnectionSettings settings = database_settings(m_config.db());
    request.set("database", database_request(settings));
    secret = settings.password;
  }
  RenameRewriteStats renames;
  // The bridge may ask questions during the call. Only "rewrite" is answered, and its rename
  // counts are summed for the review warning below.
  auto questions = [&renames](std::string_view name, const util::Json& payload) -> util::Json {
    if (name != "rewrite") throw std::runtime_error("unknown question '" + std::string(name) + "'");
    util::Json answer = answer_rewrite_request(payload);
    renames.column_renames += static_cast<int>(answer.get("column_renames")->as_int());
    renames.table_renames += static_cast<int>(answer.get("table_renames")->as_int());
    return answer;
  };
  BridgeAnswer answer = bridge().call(std::move(request), secret, questions);
  if (answer.failure) {
    if (!answer.failure->traceback.empty()) util::log_debug(answer.failure->traceback);
    throw AlembicCommandError(merge_output(answer.failure->message, answer.captured_stderr));
  }

  std::vector<std::string> lines;
  const util::Json* paths = answer.result.get("paths");
  // Post-processing and the summary lines run only when the engine reports at least one path; only
  // the first path is used.
  if (paths && paths->is_array() && !paths->as_array().empty()) {
    const fs::path revision_file = paths->as_array().front().as_string();
    RevisionPostProcessRequest post{revision_file, m_root, env.root, env.versions_dir,
                                    bridge().interpreter().path.string()};
    const auto started = std::chrono::steady_clock::now();
    const RevisionPostProcessOutcome outcome = post_process_revision(post);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    util::log_debug("revision post-processing took " + std::to_string(took.count()) +
                    " s: " + revision_file.string());
    lines.push_back("Created migration: " + revision_file.string());
    // Include filters that matched no table are listed as a warning, not raised as an error.
    if (const util::Json* unmatched = answer.result.get("unmatched_includes");
        unmatched && unmatched->is_array() && !unmatched->as_array().empty()) {
      std::vector<std::string> names;
      for (const util::Json& name : unmatched->as_array()) names.push_back(name.string_or());
      lines.push_back("Warning: --include-tables names no table of the models or the database: " +
                      util::join(names, ", "));
    }
    // The warning is added when any rewrite answer reported at least one column or table rename.
    if (renames.total() > 0) lines.emplace_back(RENAME_REVIEW_WARNING);
    if (!outcome.formatted) {
      std::string warning = "Warning: migration was not auto-formatted";
      if (!outcome.format_failure_detail.empty()) warning += " (" + outcome.format_failure_detail + ")";
      lines.push_back(std::move(warning));
    }
    if (!outcome.reference_sql_paths.empty()) {
      lines.push_back("Reference data SQL generated: " + util::join(outcome.reference_sql_paths, ", "));
    }
    lines.insert(lines.end(), outcome.reference_log_lines.begin(), outcome.reference_log_lines.end());
    if (outcome.cycle_warning) lines.push_back(*outcome.cycle_warning);
  }
  // Engine output always comes last, after the summary lines.
  const std::string engine_output = merge_output(answer.captured_stdout, answer.captured_stderr);
  if (!engine_output.empty()) lines.push_back(engine_output);
  // Returned only when no path was reported and the engine printed nothing.
  if (lines.empty()) return "Migration created.";
  return util::join(lines, "\n");
}

std::string AlembicAPI::upgrade(std::string_view target) { return migrate("upgrade", target); }

std::string AlembicAPI::downgrade(std::string_view target) { return migrate("downgrade", target); }

MigrationVerifyResult AlembicAPI::verify(bool strict) {
  const std::vector<RevisionItem> chain = linear_chain(history());
  // In strict mode the "legacy" outcomes exit with 1; otherwise they only warn and exit with 0.
  const int soft_exit = strict ? 1 : 0;
  if (chain.empty()) {
    return {"legacy",
            "Warning: no migrations found; lineage cannot be verified. Create a migration to establish "
            "ssot_manifest provenance.",
            soft_exit};
  }
  // Lineage is judged only by the last revision of the linear chain.
  const std::string revision = chain.back().revision;
  const std::optional<fs::path> file = find_revision_file(environment().versions_dir, revision);
  if (!file) throw AlembicCommandError("Latest revision file '" + revision + "' was not found in versions/");

  // The manifest of the current project is built before the stored one is read through the bridge.
  const util::Json current_manifest = logic::build_ssot_manifest(m_root);
  BridgeAnswer answer =
      bridge().call(util::JsonObject{{"op", "manifest"}, {"path", util::absolute_path(*file).string()}});
  if (answer.failure) throw AlembicCommandError(answer.failure->message);

  const util::Json* stored = answer.result.get("manifest");
  const util::Json* text = answer.result.get("text");
  // Valid means: a manifest object, a text object, all five required keys, and a snapshot_at
  // string that is_valid_snapshot_at accepts.
  bool valid = stored && stored->is_object() && text && text->is_object();
  if (valid) {
    for (std::string_view field : k_manifest_fields) valid = valid && stored->get(field) != nullptr;
  }
  valid = valid && stored->get("snapshot_at")->is_string() &&
          logic::is_valid_snapshot_at(stored->get("snapshot_at")->as_string());
  if (!valid) {
    return {"legacy",
            "Warning: latest revision does not contain a valid ssot_manifest (revision=" + revision +
                "). This looks like a legacy migration; create a reconciliation migration.",
            soft_exit};
  }
  const std::string current_fingerprint = current_manifest.get("schema_fingerprint")->string_or();
  const std::string current_snapshot = current_manifest.get("snapshot_at")->string_or();
  // The stored fingerprint is read from the "text" object, while the snapshot time comes from the
  // "manifest" object.
  const std::string latest_fingerprint = text->get("schema_fingerprint")->string_or();
  const std::string latest_snapshot = stored->get("snapshot_at")->as_string();
  // Only the fingerprints decide the outcome; different snapshot times alone still give "match".
  if (current_fingerprint == latest_fingerprint) {
    return {"match",
            "SSOT provenance is synchronized: schema_fingerprint=" + current_fingerprint +
                " (snapshot_at=" + current_snapshot + ", latest_revision=" + revision +
                ", latest_snapshot_at=" + latest_snapshot + ")",
            0};
  }
  const std::string detail =
      "SSOT lineage mismatch detected: current_schema_fingerprint=" + current_fingerprint +
      " latest_migration_schema_fingerprint=" + latest_fingerprint +
      " (current_snapshot_at=" + current_snapshot + ", latest_snapshot_at=" + latest_snapshot +
      ", revision=" + revision + ")";
  // A mismatch exits with 1 only in strict mode; otherwise it is reported as a warning with exit
  // code 0.
  if (strict) return {"mismatch", "Error: " + detail, 1};
  return {"mismatch", "Warning: " + detail, 0};
}

}  // namespace korvel::migrations
