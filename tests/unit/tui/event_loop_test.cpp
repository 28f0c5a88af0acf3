/*
 * Exercises EventLoop through what it visibly does. The tests cover tasks posted from another
 * thread, one-shot and repeating timers with cancellation, and watched file descriptors with the
 * after-round hook. They also check what an exception thrown by one task leaves in the queue.
 */
#include "korvel/tui/toolkit/event_loop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvel::tui {
namespace {

using std::chrono::milliseconds;

TEST(EventLoop, TasksPostedFromOtherThreadsRunOnTheLoopThreadInOrder) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id loop_thread = std::this_thread::get_id();
  // seen and this flag need no lock, because every task runs on the loop thread, which the test
  // also checks.
  bool all_on_loop_thread = true;
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        seen.push_back(i);
        all_on_loop_thread &= std::this_thread::get_id() == loop_thread;
        if (i == 99) loop.quit();
      });
    }
  });
  loop.run();  // blocks in poll() until the worker's posts wake it
  worker.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(all_on_loop_thread);
}

TEST(EventLoop, IdleLoopWaitsForTheNextTimerInsteadOfSpinning) {
  EventLoop loop;
  EXPECT_FALSE(loop.time_to_next_timer().has_value());  // nothing to wake for: poll blocks
  // With no timers there is nothing to wait for, and a zero-timeout round that finds no work
  // returns false.
  EXPECT_FALSE(loop.run_once(milliseconds(0)));
  loop.add_timer(milliseconds(60000), [] {});
  auto wait = loop.time_to_next_timer();
  ASSERT_TRUE(wait.has_value());
  // Some time passes after adding the timer, so the check only needs the wait to be well above 50
  // s, not exactly 60 s.
  EXPECT_GT(wait->count(), 50000);
}

TEST(EventLoop, TimersFireInDueOrderAndCanBeCancelled) {
  EventLoop loop;
  std::string order;
  loop.add_timer(milliseconds(20), [&] { order += "b"; });
  loop.add_timer(milliseconds(0), [&] { order += "a"; });
  EventLoop::TimerId cancelled = loop.add_timer(milliseconds(10), [&] { order += "x"; });
  loop.cancel(cancelled);
  int ticks = 0;
  loop.add_timer(
      milliseconds(1),
      [&] {
        if (++ticks == 3) loop.quit();
      },
      EventLoop::Repeat::every);
  loop.add_timer(milliseconds(30), [&] { loop.quit(); });
  // The first run ends when the 1 ms repeating timer ticks for the third time. The second run
  // continues until the 30 ms quit, by which point the 20 ms timer has added b, while the
  // cancelled x never fires.
  loop.run();
  EXPECT_EQ(ticks, 3);
  loop.run();
  EXPECT_EQ(order, "ab");
}

TEST(EventLoop, WatchedDescriptorsAndTheAfterRoundHook) {
  EventLoop loop;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  int rounds = 0;
  loop.set_after_round([&] { ++rounds; });
  loop.watch(fds[0], [&] {
    char buffer[16];
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    got.append(buffer, static_cast<std::size_t>(n));
    loop.unwatch(fds[0]);
    loop.quit();
  });
  ASSERT_EQ(::write(fds[1], "hi", 2), 2);
  loop.run();
  EXPECT_EQ(got, "hi");
  EXPECT_GE(rounds, 1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoop, ACallbackErrorLeavesTheLaterTasksQueued) {
  EventLoop loop;
  std::string order;
  loop.post([&] { order += "1"; });
  loop.post([] { throw std::runtime_error("task failed"); });
  loop.post([&] { order += "3"; });
  EXPECT_THROW(loop.run_once(milliseconds(0)), std::runtime_error);
  // The throw from the second task leaves the third one queued, and the next round runs it.
  loop.run_once(milliseconds(0));
  EXPECT_EQ(order, "13");
}

}  // namespace
}  // namespace korvel::tui
