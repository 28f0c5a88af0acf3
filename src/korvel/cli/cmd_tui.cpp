#include <cstdio>

#include "korvel/cli/dispatch.hpp"
#include "korvel/util/exit_arena.hpp"

namespace korvel::cli {
namespace {

int run_tui(const ParsedArgs&) {
  // The shell runs job after job in this process: whatever a job is done with is freed.
  util::set_exit_freeing(util::ExitFreeing::free_now);
  std::fputs("Error: 'tui' is not available in this build yet.\n", stderr);
  return 1;
}

}  // namespace

extern const CommandEntry k_tui_command{"tui", "Run the terminal UI (interactive shell with navigation)",
                                        OutputOptions::shared, nullptr, run_tui};

}  // namespace korvel::cli
