#pragma once

// The interface thread's loop: file descriptors, timers and tasks posted from other threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel::tui {

// A poll()-based loop. It blocks in poll() until a watched descriptor is readable, the next
// timer is due or a task is posted: an idle loop uses no CPU between its timers.
//
// Everything but post() and quit() must be called on the loop's own thread. Callbacks run on
// that thread, one at a time; a callback may add or cancel timers, watch or unwatch
// descriptors and post tasks.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  enum class Repeat { once, every };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `callback` when `fd` is readable (or closed), until unwatch(fd).
  void watch(int fd, std::function<void()> callback);
  void unwatch(int fd);

  // Runs `callback` after `delay`, once or every `delay` (measured from when it was due, so a
  // repeating timer does not drift). Returns an id for cancel(); ids are never reused.
  TimerId add_timer(std::chrono::milliseconds delay, std::function<void()> callback,
                    Repeat repeat = Repeat::once);
  // Cancels a timer; an unknown or finished id is ignored.
  void cancel(TimerId id);

  // Queues `task` to run on the loop's thread and wakes the loop. Safe from any thread, also
  // from inside callbacks; tasks run in the order they were posted. The loop must outlive every
  // thread that posts to it; tasks still queued when it is destroyed never run.
  void post(std::function<void()> task);

  // Runs until quit(). Exceptions from callbacks propagate out of run() (the loop can be run
  // again afterwards).
  void run();
  // Makes run() return after the callback under way, from any thread.
  void quit();

  // One round: waits at most `max_wait` (forever when absent) for something to do, then runs
  // every posted task, due timer and readable descriptor's callback once, then the after-round
  // hook. Returns false when it timed out with nothing to do.
  bool run_once(std::optional<std::chrono::milliseconds> max_wait);

  // Called at the end of every round that ran anything (the interface renders its frame there).
  void set_after_round(std::function<void()> hook) { m_after_round = std::move(hook); }

  // How long poll() would wait now; absent when no timer is set. For tests and diagnostics.
  std::optional<std::chrono::milliseconds> time_to_next_timer() const;

 private:
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds interval;
    Repeat repeat;
    std::function<void()> callback;
  };
  bool run_tasks();
  bool run_due_timers();

  int m_wake_read = -1;
  int m_wake_write = -1;
  std::map<int, std::function<void()>> m_watched;
  std::map<TimerId, Timer> m_timers;
  TimerId m_next_timer = 1;
  std::mutex m_mutex;  // guards m_tasks and m_quit
  std::vector<std::function<void()>> m_tasks;
  bool m_quit = false;
  std::function<void()> m_after_round;
};

}  // namespace korvel::tui
