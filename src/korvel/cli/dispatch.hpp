#pragma once

#include <exception>
#include <span>
#include <string_view>
#include <typeinfo>

#include "korvel/cli/args.hpp"
#include "korvel/cli/parser.hpp"

namespace korvel::cli {

using Handler = int (*)(const ParsedArgs& args);

// How an error that escapes a command handler is shown.
enum class FailureForm {
  invalid_config,  // "Error: Invalid config: {path}: {reason}", status 2
  as_is,           // "Error: {message}", status 1
  repair_list,     // "Error: Project has invalid init-managed file(s). ..." and the files, status 1
};

// An error a command foresees, and how it is shown.
struct KnownFailure {
  bool (*matches)(const std::exception& error);
  FailureForm form;
};

template <class Error>
bool is_a(const std::exception& error) {
  return dynamic_cast<const Error*>(&error) != nullptr;
}

// Whether a command takes the shared "--format" and "--no-color" options.
enum class OutputOptions { shared, none };

// One command of the top level, declared in its own cmd_<name>.cpp: its name, the help text of
// the command list, its options, its handler and how its failures read.
struct CommandEntry {
  std::string_view name;
  std::string_view help;
  OutputOptions output_options = OutputOptions::shared;
  // Adds the command's own options, positionals and subcommands to its level; may be null.
  void (*declare)(CommandSpec& level) = nullptr;
  Handler handler = nullptr;
  // Put before the message of an error the command does not foresee.
  std::string_view failure_prefix = "Error: ";
  std::span<const KnownFailure> known_failures = {};
};

// Every top-level command in declaration order; drives the parser, the help and dispatch.
std::span<const CommandEntry* const> command_table();
const CommandEntry* find_command(std::string_view name);

// Prints the error on standard error as `command` shows it and returns the exit status: the
// first of its known failures that matches decides the form, anything else is
// "{failure_prefix}{message}" with status 1.
int report_failure(const CommandEntry& command, std::exception_ptr error);

// Runs the command's handler; an error escaping it goes through report_failure.
int run_handler(const CommandEntry& command, const ParsedArgs& args);

// Runs the handler of `args.command()` and returns its status; an unknown command gives 2.
int dispatch(const ParsedArgs& args);

}  // namespace korvel::cli
