#include <cstdio>

#include "korvel/cli/commands.hpp"

namespace korvel::cli {

int cmd_sync(const ParsedArgs& args) {
  std::fputs("Error: 'sync' is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace korvel::cli
