#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "korvel/cli/commands.hpp"
#include "korvel/tui/shell/shell.hpp"
#include "korvel/util/exit_arena.hpp"

namespace korvel::cli {

int cmd_tui(const ParsedArgs& /*args*/) {
  // The shell runs job after job in this process: whatever a job is done with is freed.
  util::set_exit_freeing(util::ExitFreeing::free_now);
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    std::fputs("korvel tui needs an interactive terminal\n", stderr);
    return 1;
  }
  tui::shell::run_tui(std::filesystem::current_path());
  return 0;
}

}  // namespace korvel::cli
