#include <cstdio>

#include "korvel/cli/commands.hpp"

namespace korvel::cli {

int cmd_migrations(const ParsedArgs& args) {
  std::fputs("Error: 'migrations' is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace korvel::cli
