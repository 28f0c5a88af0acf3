/*
 * Registers the "version" command, which declares no options of its own, writes the program
 * version and a line feed to standard output and exits with 0.
 */
#include <cstdio>
#include <string>

#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/version.hpp"

namespace korvel::cli {
namespace {

int run_version(const ParsedArgs&) {
  std::string line = program_version() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return 0;
}

}  // namespace

extern const CommandEntry k_version_command{"version", "Print application version", OutputOptions::none,
                                            nullptr, run_version};

}  // namespace korvel::cli
