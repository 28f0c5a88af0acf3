#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "korvel/cli/dispatch.hpp"
#include "korvel/tui/shell/shell.hpp"
#include "korvel/util/bulk_heap.hpp"
#include "korvel/util/exit_arena.hpp"

namespace korvel::cli {
namespace {

int run_tui(const ParsedArgs&) {
  // The shell runs job after job in this process: whatever a job is done with is freed.
  util::set_exit_freeing(util::ExitFreeing::free_now);
  // Sync, validate and import build and drop a great deal at once, job after job: the heap keeps
  // what a job freed for the next one instead of mapping it in afresh each time.
  util::tune_heap_for_bulk_work();
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0) {
    std::fputs("korvel tui needs an interactive terminal\n", stderr);
    return 1;
  }
  tui::shell::run_tui(std::filesystem::current_path());
  return 0;
}

}  // namespace

extern const CommandEntry k_tui_command{"tui", "Run the terminal UI (interactive shell with navigation)",
                                        OutputOptions::shared, nullptr, run_tui};

}  // namespace korvel::cli
