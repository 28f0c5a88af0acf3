/*
 * Builds the command table from the KORVEL_FOR_EACH_COMMAND list and runs the command the parser
 * picked. dispatch looks the name up, and run_handler calls the handler and turns any exception
 * that escapes it into report_failure. That function rethrows the exception to test it against the
 * command's known failures in order and prints one error block on standard error. An
 * invalid-config failure or an unknown command exits with 2, and every other failure with 1.
 */
#include "korvel/cli/dispatch.hpp"

#include <cstdio>
#include <string>

#include "korvel/cli/commands.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/init.hpp"

namespace korvel::cli {

// Each command object is defined in its own cmd_<name>.cpp; these declarations let the table below
// take their addresses.
#define KORVEL_DECLARE_COMMAND(name) extern const CommandEntry k_##name##_command;
KORVEL_FOR_EACH_COMMAND(KORVEL_DECLARE_COMMAND)
#undef KORVEL_DECLARE_COMMAND

namespace {

#define KORVEL_COMMAND_ENTRY(name) &k_##name##_command,
const CommandEntry* const k_commands[] = {KORVEL_FOR_EACH_COMMAND(KORVEL_COMMAND_ENTRY)};
#undef KORVEL_COMMAND_ENTRY

void print_error(const std::string& text) {
  // Standard output is flushed first so that what the handler already printed appears before the
  // error.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string shown(FailureForm form, const std::exception& error) {
  switch (form) {
    case FailureForm::invalid_config:
      // The static_cast holds only because tables pair invalid_config with a match for
      // storage::ConfigError, and repair_list with one for storage::InitRepairRequiredError.
      return "Error: Invalid config: " + static_cast<const storage::ConfigError&>(error).format_for_cli() +
             "\n";
    case FailureForm::as_is:
      return std::string("Error: ") + error.what() + "\n";
    case FailureForm::repair_list: {
      std::string text =
          "Error: Project has invalid init-managed file(s). Run `korvel init --repair` or `korvel init "
          "--force`.\n";
      for (const auto& path : static_cast<const storage::InitRepairRequiredError&>(error).invalid_paths()) {
        text += "  - " + path.string() + "\n";
      }
      return text;
    }
  }
  // Reached only for a form value outside the enumerators.
  return std::string("Error: ") + error.what() + "\n";
}

int status_of(FailureForm form) { return form == FailureForm::invalid_config ? 2 : 1; }

}  // namespace

std::span<const CommandEntry* const> command_table() { return k_commands; }

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry* entry : k_commands) {
    if (entry->name == name) return entry;
  }
  return nullptr;
}

int report_failure(const CommandEntry& command, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    for (const KnownFailure& known : command.known_failures) {
      if (!known.matches(failure)) continue;
      print_error(shown(known.form, failure));
      return status_of(known.form);
    }
    print_error(std::string(command.failure_prefix) + failure.what() + "\n");
    return 1;
  } catch (...) {
    print_error("Error: unexpected failure\n");
    return 1;
  }
}

int run_handler(const CommandEntry& command, const ParsedArgs& args) {
  try {
    return command.handler(args);
  } catch (...) {
    return report_failure(command, std::current_exception());
  }
}

int dispatch(const ParsedArgs& args) {
  const CommandEntry* entry = find_command(args.command());
  if (entry == nullptr) {
    std::fprintf(stderr, "Error: Unknown command '%s'.\n", args.command().c_str());
    return 2;
  }
  return run_handler(*entry, args);
}

}  // namespace korvel::cli
