/*
 * Tests the exit arena, which either destroys handed-over values at once or keeps them alive until
 * switched back to freeing; Tracked counts the live owners.
 */
#include "korvel/util/exit_arena.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvel::util {
namespace {

// Counts its live instances that own something (a moved-from one owns nothing).
struct Tracked {
  static inline std::atomic<int> live = 0;
  std::unique_ptr<int> owned = std::make_unique<int>(1);
  Tracked() { ++live; }
  // The move empties the source without counting, so each owned int is counted once.
  Tracked(Tracked&& other) noexcept : owned(std::move(other.owned)) {}
  ~Tracked() {
    if (owned) --live;
  }
};

class ExitArena : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  // The freeing mode is process-wide; resetting it keeps one test's mode from reaching the next.
  void TearDown() override { set_exit_freeing(ExitFreeing::free_now); }
};

TEST_F(ExitArena, FreesAtOnceByDefault) {
  ASSERT_EQ(exit_freeing(), ExitFreeing::free_now);
  Tracked value;
  leave_to_exit(std::move(value));
  EXPECT_EQ(Tracked::live, 0);
  {
    LeftToExit<Tracked> scoped;
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(ExitArena, KeepsWhatItIsGivenUntilSwitchedBack) {
  set_exit_freeing(ExitFreeing::leave_to_exit);
  leave_to_exit(Tracked());
  { LeftToExit<Tracked> scoped; }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) leave_to_exit(Tracked());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 1 + 1 + 4 × 100 = 402 values kept, including those handed over from four threads at once.
  EXPECT_EQ(Tracked::live, 402);
  set_exit_freeing(ExitFreeing::free_now);
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace korvel::util
