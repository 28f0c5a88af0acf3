#include "korvel/cli/main.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/help.hpp"
#include "korvel/cli/parser.hpp"
#include "korvel/cli/version.hpp"
#include "korvel/util/exit_arena.hpp"

namespace korvel::cli {
namespace {

// Whether "--no-color" appears among the options (before any "--"). Help is printed while
// parsing, so the flag counts wherever it stands on the line.
bool no_color_on_line(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") return false;
    if (argument == "--no-color") return true;
  }
  return false;
}

}  // namespace

int real_main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

  ParseResult parsed = parse_command_line(arguments);
  switch (parsed.kind) {
    case ParseResult::Kind::error:
      std::fflush(stdout);
      print_usage_error(*parsed.level, parsed.prog, parsed.message);
      return 2;
    case ParseResult::Kind::help:
      print_help(*parsed.level, parsed.prog, no_color_on_line(arguments));
      return 0;
    case ParseResult::Kind::ok:
      break;
  }
  if (parsed.args.get_flag("version")) {
    std::string line = program_version() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (parsed.args.command().empty()) {
    print_help(command_tree(), "korvel", false);
    return 0;
  }
  // The process ends with the command, so large structures the command is done with need not be
  // freed first. A command that keeps the process running switches this back.
  util::set_exit_freeing(util::ExitFreeing::leave_to_exit);
  int status = dispatch(parsed.args);
  std::fflush(stdout);
  return status;
}

}  // namespace korvel::cli
