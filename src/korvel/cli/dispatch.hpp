#pragma once

#include <span>
#include <string_view>

#include "korvel/cli/args.hpp"

namespace korvel::cli {

using Handler = int (*)(const ParsedArgs& args);

// One command of the top level: its name, the help text shown in the command list, and the
// handler that runs it.
struct CommandEntry {
  std::string_view name;
  std::string_view help;
  Handler handler;
};

// Every top-level command in declaration order; drives the parser, the help and dispatch.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);

// Runs one handler: an error escaping it is printed on standard error as "Error: {message}"
// and gives 1.
int run_handler(Handler handler, const ParsedArgs& args);

// Runs the handler of `args.command()` and returns its status. An error escaping the handler
// is printed on standard error and gives 1; an unknown command gives 2.
int dispatch(const ParsedArgs& args);

}  // namespace korvel::cli
