#include <cstdio>

#include "korvel/cli/commands.hpp"
#include "korvel/util/exit_arena.hpp"

namespace korvel::cli {

int cmd_tui(const ParsedArgs& args) {
  // The shell runs job after job in this process: whatever a job is done with is freed.
  util::set_exit_freeing(util::ExitFreeing::free_now);
  std::fputs("Error: 'tui' is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace korvel::cli
