#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/commands.hpp"
#include "korvel/cli/progress_reporter.hpp"
#include "korvel/migrations/alembic_api.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/project_lock.hpp"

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
  const std::string target = args.get_string("target").value_or(upgrade ? "head" : "");
  const std::string direction = upgrade ? "upgrade" : "downgrade";
  // The database the project describes changes: one such command at a time.
  storage::ProjectLock lock(root);
  ProgressReporter reporter(args.format(), args.no_color(), stderr,
                            "Migration " + direction + " to " + target + " completed.");
  ReporterGuard guard{reporter};
  reporter.start_stage("migrations:" + direction, 3, "started");
  if (!upgrade || target != "head") api.plan(direction, target);
  reporter.advance("prepare");
  std::string output = upgrade ? api.upgrade(target) : api.downgrade(target);
  reporter.advance("execute");
  reporter.advance("finalize");
  reporter.finish();
  reporter.close();
  print_line(stdout, output);
  return 0;
}

int run_history(AlembicAPI& api) {
  const std::vector<RevisionItem> items = api.history_with_state();
  if (items.empty()) print_line(stdout, "No migrations found.");
  print_revisions(items);
  return 0;
}

int run_status(AlembicAPI& api) {
  const migrations::MigrationStatus status = api.status();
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
    return result.exit_code;
  }
  if (command == "create") {
    print_line(stderr, "Error: 'migrations create' is not available in this build yet.");
    return 1;
  }
  print_line(stderr, "Error: unknown migrations command '" + command + "'");
  return 1;
}

}  // namespace

int cmd_migrations(const ParsedArgs& args) {
  const std::string command = args.get_string("migrations_command").value_or("");
  if (command.empty()) {
    print_line(stderr, "Error: missing migrations command");
    return 1;
  }
  const fs::path root = fs::current_path();
  storage::ConfigLoadResult loaded;
  try {
    loaded = storage::load_config(root);
  } catch (const storage::ConfigError& error) {
    print_line(stderr, "Error: Invalid config: " + error.format_for_cli());
    return 2;
  }
  storage::print_config_warnings(loaded.warnings);
  try {
    AlembicAPI api(root, loaded.config);
    api.set_warning_handler([](const std::string& warning) { print_line(stderr, "Warning: " + warning); });
    return run_subcommand(api, command, args, root);
  } catch (const storage::ProjectLockedError& error) {
    print_project_locked(error);
    return 1;
  } catch (const std::exception& error) {
    print_line(stderr, std::string("Error: ") + error.what());
    return 1;
  }
}

}  // namespace korvel::cli
