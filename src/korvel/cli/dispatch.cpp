#include "korvel/cli/dispatch.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "korvel/cli/commands.hpp"
#include "korvel/cli/version.hpp"

namespace korvel::cli {
namespace {

int cmd_version(const ParsedArgs&) {
  std::string line = program_version() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

constexpr CommandEntry k_commands[] = {
    {"init", "Initialize Korvel project directory", cmd_init},
    {"xlsx", "Generate or update schema XLSX", cmd_xlsx},
    {"sync", "Sync XLSX changes to JSONL", cmd_sync},
    {"validate", "Validate schema and rules", cmd_validate},
    {"gen", "Generate code (e.g. SQLAlchemy models)", cmd_gen},
    {"import", "Import schema from database", cmd_import},
    {"tui", "Run the terminal UI (interactive shell with navigation)", cmd_tui},
    {"version", "Print application version", cmd_version},
    {"migrations", "Manage Alembic migrations", cmd_migrations},
};

}  // namespace

std::span<const CommandEntry> command_table() { return k_commands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : k_commands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

int run_handler(Handler handler, const ParsedArgs& args) {
  try {
    return handler(args);
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
  } catch (...) {
    std::fflush(stdout);
    std::fputs("Error: unexpected failure\n", stderr);
    return 1;
  }
}

int dispatch(const ParsedArgs& args) {
  const CommandEntry* entry = find_command(args.command());
  if (entry == nullptr) {
    std::fprintf(stderr, "Error: Unknown command '%s'.\n", args.command().c_str());
    return 2;
  }
  return run_handler(entry->handler, args);
}

}  // namespace korvel::cli
