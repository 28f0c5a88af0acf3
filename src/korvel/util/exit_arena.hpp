#pragma once

// Memory left to the end of the process. A command that exits as soon as it has printed its
// result can skip freeing its large structures piece by piece (a sync of a large workbook drops
// millions of small blocks): it hands them to leave_to_exit, which keeps them reachable until
// the process ends. A long-lived process (the terminal UI runs the same library calls many
// times) keeps the default, and everything handed over is freed at once.
//
// Only the command line decides this: library code returns owning values and never calls
// leave_to_exit itself.

#include <memory>
#include <type_traits>
#include <utility>

namespace korvel::util {

enum class ExitFreeing {
  free_now,       // the default: values handed to leave_to_exit are destroyed in the call
  leave_to_exit,  // they are kept, still reachable, until the process ends
};

// Process-wide. Meant to be set once, by the command line's main, before any command runs.
// Switching back to free_now frees whatever was left so far.
void set_exit_freeing(ExitFreeing mode);
ExitFreeing exit_freeing();

namespace detail {

struct ExitHeld {
  virtual ~ExitHeld() = default;
};

template <class T>
struct ExitHeldValue final : ExitHeld {
  explicit ExitHeldValue(T&& held) : value(std::move(held)) {}
  T value;
};

void hold_until_exit(std::unique_ptr<ExitHeld> held);

}  // namespace detail

// Takes `value` (moved from, so the caller's object is left empty either way) and, depending on
// the process-wide mode, destroys it here or keeps it until the process ends. Safe to call from
// any thread.
template <class T>
  requires(!std::is_lvalue_reference_v<T> && std::is_move_constructible_v<T>)
void leave_to_exit(T&& value) {
  if (exit_freeing() == ExitFreeing::free_now) {
    [[maybe_unused]] T freed(std::move(value));
    return;
  }
  detail::hold_until_exit(std::make_unique<detail::ExitHeldValue<T>>(std::move(value)));
}

// A value handed to leave_to_exit when it goes out of scope, whichever way the scope is left.
template <class T>
class LeftToExit {
 public:
  LeftToExit() = default;
  ~LeftToExit() { leave_to_exit(std::move(m_value)); }
  LeftToExit(const LeftToExit&) = delete;
  LeftToExit& operator=(const LeftToExit&) = delete;

  T& operator*() { return m_value; }
  const T& operator*() const { return m_value; }
  T* operator->() { return &m_value; }
  const T* operator->() const { return &m_value; }

 private:
  T m_value{};
};

}  // namespace korvel::util
