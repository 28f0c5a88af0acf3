#include "korvel/util/exit_arena.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace korvel::util {
namespace {

std::atomic<ExitFreeing> g_mode{ExitFreeing::free_now};

struct ExitArena {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::ExitHeld>> held;
};

// Built in static storage and never destroyed, not even by the destructors of static objects
// that run at exit: what it holds stays reachable from here until the process is gone.
ExitArena& arena() {
  alignas(ExitArena) static unsigned char storage[sizeof(ExitArena)];
  static ExitArena* const instance = new (storage) ExitArena;
  return *instance;
}

}  // namespace

void set_exit_freeing(ExitFreeing mode) {
  g_mode.store(mode, std::memory_order_relaxed);
  if (mode != ExitFreeing::free_now) return;
  std::vector<std::unique_ptr<detail::ExitHeld>> freed;
  {
    std::lock_guard lock(arena().mutex);
    freed.swap(arena().held);
  }
}

ExitFreeing exit_freeing() { return g_mode.load(std::memory_order_relaxed); }

namespace detail {

void hold_until_exit(std::unique_ptr<ExitHeld> held) {
  std::lock_guard lock(arena().mutex);
  arena().held.push_back(std::move(held));
}

}  // namespace detail
}  // namespace korvel::util
