/*
 * Tests the parallel helpers: run_pieces for indexed work under a worker bound, for_two_halves for
 * splitting an inclusive range, and ParallelPiece and ParallelValue for work beside the caller.
 * The checks are that each unit runs once and that the reported failure does not depend on thread
 * timing.
 */
#include "korvel/util/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::util {
namespace {

// Runs call and returns its exception's message, or an empty string when nothing was thrown.
std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(RunPieces, EveryPieceRunsOnceWhateverTheWorkerBound) {
  for (std::size_t workers : {std::size_t{1}, std::size_t{2}, std::size_t{64}}) {
    // Covers zero pieces, fewer pieces than workers and many more, with one, two and 64 workers.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}}) {
      std::vector<std::atomic<int>> runs(count);
      run_pieces(
          count, [&](std::size_t i) { ++runs[i]; }, workers);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << "piece " << i << " of " << count;
    }
  }
}

TEST(RunPieces, LowestFailingPieceWinsAfterAllPiecesEnded) {
  for (std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
    std::atomic<int> ended{0};
    const std::string failure = failure_of([&] {
      run_pieces(
          8,
          [&](std::size_t i) {
            ++ended;
            // Pieces 3 and 5 both fail; whatever order they finish in, the lower index is the one
            // reported.
            if (i == 5 || i == 3) throw std::runtime_error("piece " + std::to_string(i));
          },
          workers);
    });
    EXPECT_EQ(failure, "piece 3");
    // One thread alone stops at the first failure; otherwise every piece has run.
    if (workers > 1 && worker_limit() > 1) {
      EXPECT_EQ(ended, 8);
    }
  }
}

TEST(ForTwoHalves, CoversTheRangeExactlyOnceInTwoHalvesOnlyWhenLongEnough) {
  struct Case {
    int first, last, min_length;
    int calls;
  };
  // Ranges are inclusive and split only when each half reaches min_length: 1..10 (halves of 5)
  // stays whole, 1..16 (halves of 8) splits, and the empty 0..-1 still gets one call.
  for (const Case& c : {Case{1, 10, 8, 1}, Case{1, 16, 8, 2}, Case{0, -1, 8, 1}, Case{5, 5, 1, 1}}) {
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<int> halves;
    for_two_halves(c.first, c.last, c.min_length, [&](int from, int to, int half) {
      std::lock_guard lock(mutex);
      halves.push_back(half);
      for (int r = from; r <= to; ++r) seen.push_back(r);
    });
    std::sort(seen.begin(), seen.end());
    std::vector<int> expected;
    for (int r = c.first; r <= c.last; ++r) expected.push_back(r);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(static_cast<int>(halves.size()), c.calls);
  }
}

TEST(ForTwoHalves, FirstHalfFailureWins) {
  const std::string failure = failure_of([] {
    for_two_halves(0, 99, 10,
                   [](int, int, int half) { throw std::runtime_error("half " + std::to_string(half)); });
  });
  // Both halves throw; the first half's failure is the one rethrown.
  EXPECT_EQ(failure, "half 0");
}

TEST(ParallelPiece, RunsBesideTheCallerAndRethrowsOnWait) {
  // The piece waits for the caller: it must run on a thread of its own.
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  ParallelPiece piece([&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    throw std::runtime_error("consumer failed");
  });
  // The piece is blocked until the caller releases it, so it is running on another thread when
  // started() is checked.
  EXPECT_TRUE(piece.started());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_EQ(failure_of([&] { piece.wait(); }), "consumer failed");
  // Once wait has collected the failure the piece is done and no longer started, and a further
  // wait does not rethrow.
  EXPECT_FALSE(piece.started());
  EXPECT_TRUE(piece.done());
  piece.wait();  // nothing left to wait for
}

TEST(ParallelPiece, DestructorWaitsAndDropsAnUncollectedFailure) {
  std::atomic<bool> ran{false};
  {
    ParallelPiece piece([&] {
      ran = true;
      throw std::runtime_error("dropped");
    });
  }
  // The destructor waited for the piece, and the uncollected failure did not escape it.
  EXPECT_TRUE(ran);
}

TEST(ParallelValue, GivesTheValueOrTheFailure) {
  ParallelValue<std::string> made([] { return std::string("made"); });
  EXPECT_EQ(made.get(), "made");
  ParallelValue<int> failed([]() -> int { throw std::runtime_error("no value"); });
  EXPECT_EQ(failure_of([&] { failed.get(); }), "no value");
  ParallelValue<int> none;
  // A default-constructed value holds no work and reports not started.
  EXPECT_FALSE(none.started());
}

}  // namespace
}  // namespace korvel::util
