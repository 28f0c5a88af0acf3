/*
 * Runs a single-threaded poll() loop that wakes on watched descriptors, on timers kept in a map
 * keyed by id, and on tasks queued under a mutex by any thread. post() and quit() write one byte
 * into a non-blocking pipe whose read end is always polled, so a blocked poll() returns at once.
 * Each run_once() round drains that pipe, then runs tasks, due timers and ready descriptor
 * callbacks in that order, then the after-round hook. run() repeats rounds until it sees the quit
 * flag and clears it.
 */
#include "korvel/tui/toolkit/event_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel::tui {

EventLoop::EventLoop() {
  int fds[2];
  // Non-blocking ends let the drain loop in run_once stop when the pipe is empty, and let post()
  // and quit() return instead of blocking when it is full.
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  m_wake_read = fds[0];
  m_wake_write = fds[1];
}

EventLoop::~EventLoop() {
  ::close(m_wake_read);
  ::close(m_wake_write);
}

void EventLoop::watch(int fd, std::function<void()> callback) { m_watched[fd] = std::move(callback); }

void EventLoop::unwatch(int fd) { m_watched.erase(fd); }

EventLoop::TimerId EventLoop::add_timer(std::chrono::milliseconds delay, std::function<void()> callback,
                                        Repeat repeat) {
  TimerId id = m_next_timer++;
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  // With a zero interval a repeating timer would be due again in every round, so poll() would
  // always get timeout 0 and the loop would spin.
  if (repeat == Repeat::every && delay.count() == 0) delay = std::chrono::milliseconds(1);
  m_timers.emplace(id, Timer{Clock::now() + delay, delay, repeat, std::move(callback)});
  return id;
}

void EventLoop::cancel(TimerId id) { m_timers.erase(id); }

void EventLoop::post(std::function<void()> task) {
  bool was_empty;
  {
    std::lock_guard lock(m_mutex);
    // Only the post that makes the queue non-empty writes a byte; later posts before the loop
    // swaps the queue out are covered by that byte.
    was_empty = m_tasks.empty();
    m_tasks.push_back(std::move(task));
  }
  // One byte per batch is enough to wake poll(); a full pipe already means "wake up".
  if (was_empty) {
    char byte = 't';
    [[maybe_unused]] ssize_t n = ::write(m_wake_write, &byte, 1);
  }
}

void EventLoop::quit() {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
  }
  char byte = 'q';
  [[maybe_unused]] ssize_t n = ::write(m_wake_write, &byte, 1);
}

std::optional<std::chrono::milliseconds> EventLoop::time_to_next_timer() const {
  if (m_timers.empty()) return std::nullopt;
  // Timers are ordered by id, not by due time, so finding the earliest takes a full scan.
  auto next = m_timers.begin()->second.due;
  for (const auto& [id, timer] : m_timers) next = std::min(next, timer.due);
  // Rounding up keeps poll() from waking just before the timer is due: 2.3 ms left waits 3 ms. An
  // overdue timer gives a negative wait, clamped to 0.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return std::max(wait, std::chrono::milliseconds(0));
}

bool EventLoop::run_tasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(m_mutex);
    // Tasks run outside the lock, so a task can call post() without deadlocking; tasks it posts
    // run in the next round.
    tasks.swap(m_tasks);
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    try {
      tasks[i]();
    } catch (...) {
      // Tasks not yet run keep their place in front of any posted meanwhile.
      std::lock_guard lock(m_mutex);
      m_tasks.insert(m_tasks.begin(), std::make_move_iterator(tasks.begin() + static_cast<long>(i) + 1),
                     std::make_move_iterator(tasks.end()));
      throw;
    }
  }
  return !tasks.empty();
}

bool EventLoop::run_due_timers() {
  auto now = Clock::now();
  // Ids are collected first because callbacks may add or cancel timers while this loop is running.
  std::vector<TimerId> due;
  for (const auto& [id, timer] : m_timers) {
    if (timer.due <= now) due.push_back(id);
  }
  for (TimerId id : due) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) continue;  // cancelled by an earlier callback
    std::function<void()> callback;
    if (it->second.repeat == Repeat::every) {
      Timer& timer = it->second;
      // Interval 100, due 1000, now 1030: next due is 1100. If now is 1250, 1100 is already past,
      // so it becomes 1350 and the missed runs are dropped.
      timer.due += timer.interval;
      if (timer.due <= now) timer.due = now + timer.interval;  // fell behind: skip, never burst
      // A copy is called, so a callback that cancels its own timer does not destroy the function
      // it is running.
      callback = timer.callback;
    } else {
      callback = std::move(it->second.callback);
      // A one-shot timer is erased before its callback runs, so cancelling its own id inside the
      // callback is ignored.
      m_timers.erase(it);
    }
    callback();
  }
  return !due.empty();
}

bool EventLoop::run_once(std::optional<std::chrono::milliseconds> max_wait) {
  std::vector<pollfd> fds;
  // The wake pipe always sits at index 0; watched descriptors start at 1.
  fds.push_back({m_wake_read, POLLIN, 0});
  for (const auto& [fd, callback] : m_watched) fds.push_back({fd, POLLIN, 0});

  int timeout = -1;
  if (auto timer_wait = time_to_next_timer()) timeout = static_cast<int>(timer_wait->count());
  if (max_wait)
    timeout = timeout < 0 ? static_cast<int>(max_wait->count()) : std::min<int>(timeout, max_wait->count());
  {
    std::lock_guard lock(m_mutex);
    // Pending work means poll() only checks descriptors and does not block.
    if (!m_tasks.empty() || m_quit) timeout = 0;
  }
  int ready = ::poll(fds.data(), fds.size(), timeout);
  // On EINTR, ready is negative: descriptor callbacks are skipped, but tasks and timers still run.
  if (ready < 0 && errno != EINTR)
    throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));

  bool did_something = false;
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    char buffer[256];
    // Reads until the non-blocking pipe is empty, so the next poll() can block again.
    while (::read(m_wake_read, buffer, sizeof buffer) > 0) {
    }
  }
  did_something |= run_tasks();
  did_something |= run_due_timers();
  if (ready > 0) {
    for (std::size_t i = 1; i < fds.size(); ++i) {
      // Hang-up and error also run the callback, so a closed or failed descriptor is noticed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto it = m_watched.find(fds[i].fd);
      if (it == m_watched.end()) continue;  // unwatched by an earlier callback
      // Copied, so the callback can unwatch its own descriptor while it runs.
      auto callback = it->second;
      callback();
      did_something = true;
    }
  }
  if (did_something && m_after_round) m_after_round();
  return did_something;
}

void EventLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (m_quit) {
        // Clearing the flag lets run() be called again after it returns.
        m_quit = false;
        return;
      }
    }
    run_once(std::nullopt);
  }
}

}  // namespace korvel::tui
