/*
 * Implements `korvel migrations` and its eight subcommands over an AlembicAPI built from the
 * loaded config. run_migrations_command rejects a missing subcommand and installs a handler that
 * prints engine warnings to standard error; run_subcommand then dispatches by name. upgrade,
 * downgrade and create hold the project lock, report a three-step progress stage on standard
 * error, and print the engine output on standard output. The read-only commands print revision
 * lines directly. verify returns the exit code its result carries; every other path returns 0 or
 * 1.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/progress_reporter.hpp"
#include "korvel/migrations/alembic_api.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/util/table_filters.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {

namespace {

namespace fs = std::filesystem;
using migrations::AlembicAPI;
using migrations::RevisionItem;

void print_revisions(const std::vector<RevisionItem>& items) {
  for (const RevisionItem& item : items) print_line(stdout, migrations::format_revision_line(item));
}

// upgrade and downgrade: a progress stage of three steps on standard error around the engine run.
int run_migration(AlembicAPI& api, const ParsedArgs& args, const fs::path& root, bool upgrade) {
  // Upgrade falls back to "head" when no target is stored; downgrade falls back to an empty
  // target, though its option is declared required.
  const std::string target = args.get_string("target").value_or(upgrade ? "head" : "");
  const std::string direction = upgrade ? "upgrade" : "downgrade";
  // The database the project describes changes: one such command at a time.
  storage::ProjectLock lock(root);
  ProgressReporter reporter(args.format(), args.no_color(), stderr,
                            "Migration " + direction + " to " + target + " completed.");
  ReporterGuard guard{reporter};
  reporter.start_stage("migrations:" + direction, 3, "started");
  // A plain upgrade to head skips planning; every downgrade, and any upgrade to a named revision,
  // is planned before the first progress step.
  if (!upgrade || target != "head") api.plan(direction, target);
  // Of the three steps, prepare counts before the engine runs; execute and finalize both count
  // only after it returns.
  reporter.advance("prepare");
  std::string output = upgrade ? api.upgrade(target) : api.downgrade(target);
  reporter.advance("execute");
  reporter.advance("finalize");
  // The progress display is finished and closed before the engine output is printed, so its line
  // is done before that text reaches standard output.
  reporter.finish();
  reporter.close();
  print_line(stdout, output);
  return 0;
}

int run_create(AlembicAPI& api, const ParsedArgs& args, const fs::path& root) {
  // A new revision joins the history the other writers read: one such command at a time.
  storage::ProjectLock lock(root);
  ProgressReporter reporter(args.format(), args.no_color(), stderr, "Migration create completed.");
  ReporterGuard guard{reporter};
  reporter.start_stage("migrations:create", 3, "started");
  const std::vector<std::string> include = util::parse_csv_list(args.get_string("include_tables"));
  const std::vector<std::string> exclude = util::parse_csv_list(args.get_string("exclude_tables"));
  reporter.advance("prepare");
  std::string output =
      api.create(args.get_string("message").value_or(""), args.get_flag("autogenerate"), include, exclude);
  reporter.advance("execute");
  reporter.advance("finalize");
  reporter.finish();
  reporter.close();
  // Engine output that is only whitespace is replaced by a fixed confirmation line.
  print_line(stdout, util::is_blank(output) ? std::string("Migration created.") : output);
  return 0;
}

int run_history(AlembicAPI& api) {
  const std::vector<RevisionItem> items = api.history_with_state();
  // An empty history prints the notice, and the loop below then prints nothing.
  if (items.empty()) print_line(stdout, "No migrations found.");
  print_revisions(items);
  return 0;
}

int run_status(AlembicAPI& api) {
  const migrations::MigrationStatus status = api.status();
  // A missing revision on either side prints as "<base>".
  print_line(stdout, "DB current: " + status.current_db.value_or("<base>"));
  print_line(stdout, "Local head: " + status.local_head.value_or("<base>"));
  print_line(stdout, status.is_synced ? "Status: synced" : "Status: out_of_sync");
  if (status.pending.empty()) {
    print_line(stdout, "Pending: none");
  } else {
    print_line(stdout, "Pending:");
    print_revisions(status.pending);
  }
  return 0;
}

int run_subcommand(AlembicAPI& api, const std::string& command, const ParsedArgs& args,
                   const fs::path& root) {
  if (command == "upgrade") return run_migration(api, args, root, true);
  if (command == "downgrade") return run_migration(api, args, root, false);
  if (command == "history") return run_history(api);
  if (command == "current") {
    print_line(stdout, api.current().value_or("<base>"));
    return 0;
  }
  if (command == "pending") {
    const std::vector<RevisionItem> pending = api.pending();
    if (pending.empty()) print_line(stdout, "No pending migrations.");
    print_revisions(pending);
    return 0;
  }
  if (command == "status") return run_status(api);
  if (command == "verify") {
    const migrations::MigrationVerifyResult result = api.verify(args.get_flag("strict"));
    print_line(stdout, result.message);
    // verify's exit code, which depends on --strict, is returned as it is.
    return result.exit_code;
  }
  if (command == "create") return run_create(api, args, root);
  // Reached for a subcommand name that none of the branches above matches.
  print_line(stderr, "Error: unknown migrations command '" + command + "'");
  return 1;
}

void declare_options(CommandSpec& level) {
  level.subcommand_dest = "migrations_command";
  level.subcommand_help = "Migration commands";
  auto& subs = level.subcommands;

  CommandSpec create = command_level("create", "Create migration revision");
  ArgSpec message = text_option({"-m", "--message"}, "Revision message");
  // The revision message must be given on the command line.
  message.required = true;
  create.options.push_back(std::move(message));
  create.options.push_back(
      flag_option({"--autogenerate"}, "Autogenerate migration from SQLAlchemy metadata"));
  create.options.push_back(
      text_option({"--exclude-tables"},
                  "Comma-separated list of tables to exclude from autogenerate (table or schema.table)."));
  create.options.push_back(
      text_option({"--include-tables"},
                  "Comma-separated list of tables to include in autogenerate (table or schema.table)."));
  subs.push_back(std::move(create));

  CommandSpec upgrade = command_level("upgrade", "Apply migrations");
  ArgSpec to_up = text_option({"--to"}, "Target revision (default: head)");
  // Both --to options store under "target", the name run_migration reads: upgrade defaults to
  // head, while downgrade must be given one.
  to_up.dest = "target";
  to_up.default_text = "head";
  upgrade.options.push_back(std::move(to_up));
  subs.push_back(std::move(upgrade));

  CommandSpec downgrade = command_level("downgrade", "Rollback migrations");
  ArgSpec to_down = text_option({"--to"}, "Target revision to keep as current");
  to_down.dest = "target";
  to_down.required = true;
  downgrade.options.push_back(std::move(to_down));
  subs.push_back(std::move(downgrade));

  // These four subcommands take no options.
  subs.push_back(command_level("history", "Show migration history"));
  subs.push_back(command_level("current", "Show current database revision"));
  subs.push_back(command_level("pending", "Show pending (not yet applied) migrations"));
  subs.push_back(command_level("status", "Show current/head revisions and sync status"));
  CommandSpec verify = command_level("verify", "Verify SSOT lineage against latest migration manifest");
  verify.options.push_back(
      flag_option({"--strict"}, "Fail with non-zero exit code on manifest mismatch or legacy revisions"));
  subs.push_back(std::move(verify));
}

int run_migrations_command(const ParsedArgs& args) {
  const std::string command = args.get_string("migrations_command").value_or("");
  if (command.empty()) {
    print_line(stderr, "Error: missing migrations command");
    return 1;
  }
  const fs::path root = fs::current_path();
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);
  AlembicAPI api(root, loaded.config);
  // Warnings the engine raises during any subcommand go to standard error with a "Warning: "
  // prefix.
  api.set_warning_handler([](const std::string& warning) { print_line(stderr, "Warning: " + warning); });
  return run_subcommand(api, command, args, root);
}

constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
};

}  // namespace

extern const CommandEntry k_migrations_command{
    "migrations",    "Manage Alembic migrations", OutputOptions::shared,
    declare_options, run_migrations_command,      "Error: ",
    k_failures};

}  // namespace korvel::cli
