/*
 * Runs numbered pieces of work on several threads and brings their failures back to the caller.
 * run_pieces hands out indices from a shared atomic counter to helper threads and to the calling
 * thread, keeps each piece's exception in a slot of its own, joins every helper, then rethrows.
 * for_two_halves splits an inclusive row range in two and runs both halves through run_pieces.
 * ParallelPiece owns a heap State that its thread writes through a raw pointer, so moves transfer
 * only the pointer.
 */
#include "korvel/util/parallel.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace korvel::util {

// hardware_concurrency may report 0 when the count is unknown; the max makes that 1.
std::size_t worker_limit() { return std::max(1u, std::thread::hardware_concurrency()); }

void run_pieces(std::size_t count, const std::function<void(std::size_t)>& piece, std::size_t max_workers) {
  // Example: count 3, 8 hardware threads, max_workers 0 gives min(3, 8, 1) = 1, so every piece
  // runs on the caller; count 0 runs nothing.
  const std::size_t threads = std::min({count, worker_limit(), std::max<std::size_t>(max_workers, 1)});
  if (threads <= 1) {
    // In order, and without catching: the first failure is the lowest-numbered one.
    for (std::size_t i = 0; i < count; ++i) piece(i);
    return;
  }
  // Scanning these slots in index order afterwards finds the lowest-numbered failure, whichever
  // thread ended first.
  std::vector<std::exception_ptr> failed(count);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic post-increment gives each index to exactly one thread.
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        piece(i);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    // Pieces come from the shared counter, so the caller's own work() below still covers every
    // index however few helpers started.
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (...) {
    // No more threads to be had: the ones started and this one share the pieces.
  }
  work();
  // Failures are read only after every helper has ended.
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : failed) {
    if (failure) std::rethrow_exception(failure);
  }
}

void for_two_halves(int first, int last, int min_length, const std::function<void(int, int, int)>& part) {
  // Example: min_length 3 over rows 0..4 (5 rows, under 6) makes a single call.
  if (last - first + 1 < 2 * min_length) {
    part(first, last, 0);
    return;
  }
  // Example: rows 0..10 (11 rows) give middle 5: halves [0, 4] and [5, 10].
  const int middle = first + (last - first + 1) / 2;
  run_pieces(
      2, [&](std::size_t half) { half == 0 ? part(first, middle - 1, 0) : part(middle, last, 1); }, 2);
}

struct ParallelPiece::State {
  std::thread thread;
  std::atomic<bool> ended{false};
  std::exception_ptr failure;
};

ParallelPiece::ParallelPiece(std::function<void()> piece) : m_state(std::make_unique<State>()) {
  State* state = m_state.get();
  // The thread captures the State pointer, not this, so the ParallelPiece can move while the
  // thread runs.
  state->thread = std::thread([state, piece = std::move(piece)] {
    try {
      piece();
    } catch (...) {
      state->failure = std::current_exception();
    }
    // The release store pairs with the acquire load in done(), so a caller that sees true also
    // sees failure.
    state->ended.store(true, std::memory_order_release);
  });
}

ParallelPiece::ParallelPiece() noexcept = default;

ParallelPiece::~ParallelPiece() { join(); }

ParallelPiece::ParallelPiece(ParallelPiece&& other) noexcept = default;

ParallelPiece& ParallelPiece::operator=(ParallelPiece&& other) noexcept {
  if (this != &other) {
    // The thread being replaced ends before its State is freed.
    join();
    m_state = std::move(other.m_state);
  }
  return *this;
}

bool ParallelPiece::done() const { return !m_state || m_state->ended.load(std::memory_order_acquire); }

void ParallelPiece::join() noexcept {
  if (m_state && m_state->thread.joinable()) m_state->thread.join();
  m_state.reset();
}

void ParallelPiece::wait() {
  if (!m_state) return;
  m_state->thread.join();
  // The failure is copied out because reset frees State before the rethrow.
  std::exception_ptr failure = m_state->failure;
  m_state.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvel::util
