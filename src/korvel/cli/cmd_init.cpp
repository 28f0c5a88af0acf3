#include <cstdio>

#include "korvel/cli/commands.hpp"

namespace korvel::cli {

int cmd_init(const ParsedArgs& args) {
  std::fputs("Error: 'init' is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace korvel::cli
