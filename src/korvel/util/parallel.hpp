#pragma once

// Parallel work: the one place where threads are started to get work done sooner. Domain code
// says which pieces may run at once and this module runs them; no other module starts a thread
// for speed. (Threads that wait on something outside the process, such as a pipe or a redraw
// timer, are not parallel work and are not started here.)
//
// Every form joins its threads before it returns or is destroyed, so nothing outlives the call
// that asked for it, and a failure inside a piece comes back to the caller as the same
// exception, once every piece has ended.

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace korvel::util {

// Threads worth running at once: the hardware's count, at least 1.
std::size_t worker_limit();

// Runs piece(0) .. piece(count - 1) on up to min(count, worker_limit(), max_workers) threads, the
// caller's among them, each thread taking the next piece not yet begun. Returns once every piece
// has ended; then rethrows the failure of the lowest-numbered piece that failed, if any.
void run_pieces(std::size_t count, const std::function<void(std::size_t)>& piece,
                std::size_t max_workers = std::numeric_limits<std::size_t>::max());

// Calls part(from, to, half) over the rows [first, last]: once, with half 0, when the range
// holds fewer than 2 * min_length rows; else for both halves at once (the second is half 1).
// A failure is rethrown after both halves end, the first half's first.
void for_two_halves(int first, int last, int min_length, const std::function<void(int, int, int)>& part);

// One piece that runs beside the caller's own work, on a thread of its own from construction
// until wait(): for stages that overlap, such as one that consumes what the caller produces,
// which need their own thread whatever the hardware. The destructor waits for the piece too
// (a failure nobody collected is dropped then).
class ParallelPiece {
 public:
  ParallelPiece() noexcept;
  explicit ParallelPiece(std::function<void()> piece);
  ~ParallelPiece();
  ParallelPiece(ParallelPiece&& other) noexcept;
  ParallelPiece& operator=(ParallelPiece&& other) noexcept;
  ParallelPiece(const ParallelPiece&) = delete;
  ParallelPiece& operator=(const ParallelPiece&) = delete;

  // Whether a piece was started and not waited for yet.
  bool started() const { return m_state != nullptr; }
  // Whether the piece has ended (true when none was started); never blocks.
  bool done() const;
  // Returns once the piece has ended, and rethrows its failure. Does nothing when none was
  // started; afterwards, started() is false.
  void wait();

 private:
  struct State;
  void join() noexcept;
  std::unique_ptr<State> m_state;
};

// A value made by a ParallelPiece: get() waits for it.
template <class T>
class ParallelValue {
 public:
  ParallelValue() = default;
  explicit ParallelValue(std::function<T()> make)
      : m_value(std::make_unique<std::optional<T>>()),
        m_piece([slot = m_value.get(), make = std::move(make)] { slot->emplace(make()); }) {}

  bool started() const { return m_piece.started(); }
  bool done() const { return m_piece.done(); }
  // The value, or the failure of the piece that made it. Once only.
  T get() {
    m_piece.wait();
    T out = std::move(**m_value);
    m_value.reset();
    return out;
  }

 private:
  std::unique_ptr<std::optional<T>> m_value;
  ParallelPiece m_piece;  // declared last: ended before the slot it fills is freed
};

}  // namespace korvel::util
