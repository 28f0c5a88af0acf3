/*
 * Runs a job on a detached worker thread and hands its state over to the interface thread. The
 * runner's on_state_update is replaced by a closure that, under Shared's mutex, merges each report
 * into the pending Delta and posts at most one deliver() at a time. deliver() swaps that delta
 * out, applies it to the interface's mirror and calls the callbacks with the lock released. When
 * the runner returns, the worker records the final state and any log error and queues one more
 * delivery, which finishes the job. A global count of live workers lets the program wait for every
 * thread before it exits.
 */
#include "korvel/tui/jobs/background_job.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::tui::jobs {

namespace {

// Guards g_workers; g_workers_done is signalled when the count drops to zero.
std::mutex g_workers_mutex;
std::condition_variable g_workers_done;
int g_workers = 0;

// What changed since the last delivery.
struct Delta {
  // Set by gather and reset by the swap in deliver, so deliver touches the mirror only when a
  // report arrived since the previous delivery.
  bool changed = false;
  std::string job_id;
  JobStatus status = JobStatus::pending;
  JobProgress progress;
  // Only the lines added since the previous gather; the mirror appends them rather than replacing
  // its own.
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::optional<JobResult> result;
};

}  // namespace

struct BackgroundJob::Shared {
  std::mutex mutex;  // guards everything down to `interface side`
  Post post;         // empty once abandoned
  // True while a deliver task sits in the loop's queue. Reports arriving meanwhile only merge into
  // `pending`, which is how a burst of updates collapses into one delivery.
  bool delivery_queued = false;
  Delta pending;
  // How many of the runner's stdout and stderr lines are already copied, so gather copies only the
  // new tail of each vector.
  std::size_t stdout_seen = 0;  // worker only
  std::size_t stderr_seen = 0;
  bool finished = false;
  std::optional<JobState> final_state;
  std::exception_ptr log_error;

  // Interface side: touched on the interface thread only.
  Callbacks callbacks;
  JobState mirror;
  // Starts true; deliver finishes the job only while it is still true, so on_finished runs at most
  // once and never after abandon.
  bool running = true;
  bool abandoned = false;

  // The caller holds `mutex`. The posted task keeps its own shared_ptr, so Shared stays alive
  // until the task runs even if the BackgroundJob is gone. With `post` cleared by abandon, nothing
  // is queued.
  void queue_delivery_locked(const std::shared_ptr<Shared>& self) {
    if (delivery_queued || !post) return;
    delivery_queued = true;
    post([self] { self->deliver(); });
  }

  // Worker thread: after every report of the runner.
  void gather(const JobState& state) {
    // Status, progress and result take the latest values; only the line vectors accumulate across
    // reports.
    pending.changed = true;
    pending.job_id = state.job_id;
    pending.status = state.status;
    pending.progress = state.progress;
    pending.result = state.result;
    for (; stdout_seen < state.stdout_lines.size(); ++stdout_seen) {
      pending.stdout_lines.push_back(state.stdout_lines[stdout_seen]);
    }
    for (; stderr_seen < state.stderr_lines.size(); ++stderr_seen) {
      pending.stderr_lines.push_back(state.stderr_lines[stderr_seen]);
    }
  }

  // Interface thread.
  void deliver() {
    // Filled under the lock and used after it, so the callbacks run without the mutex held and the
    // worker can keep reporting during them.
    Delta delta;
    bool finish = false;
    std::optional<JobState> final_copy;
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex);
      delivery_queued = false;
      // Leaves `pending` default-constructed (unchanged, no lines) for the next gather.
      std::swap(delta, pending);
      // The worker sets `finished` only after its last report, and queues after setting it, so the
      // final lines and the finish can arrive in the same delivery.
      if (finished && running) {
        finish = true;
        final_copy = std::move(final_state);
        final_state.reset();
        error = log_error;
      }
    }
    // `abandoned` and `running` are written only on the interface thread; a task queued before
    // abandon still runs but stops here.
    if (abandoned) return;
    if (delta.changed) {
      mirror.job_id = delta.job_id;
      mirror.status = delta.status;
      mirror.progress = delta.progress;
      mirror.result = std::move(delta.result);
      for (auto& line : delta.stdout_lines) mirror.stdout_lines.push_back(std::move(line));
      for (auto& line : delta.stderr_lines) mirror.stderr_lines.push_back(std::move(line));
      if (callbacks.on_state_update) callbacks.on_state_update(mirror);
      if (abandoned) return;  // the callback let go of the job
    }
    if (!finish) return;
    // The runner's final state replaces the mirror wholesale; it is absent when the runner threw,
    // and the mirror then keeps the last delivered state.
    if (final_copy) mirror = std::move(*final_copy);
    running = false;
    if (callbacks.on_finished) callbacks.on_finished(mirror, error);
  }
};

std::unique_ptr<BackgroundJob> BackgroundJob::start(Post post, const JobRunner& runner, std::string title,
                                                    JobFunction run_job, JobRunOptions options,
                                                    Callbacks callbacks) {
  auto shared = std::make_shared<Shared>();
  shared->post = std::move(post);
  shared->callbacks = std::move(callbacks);
  // Runs on the worker thread, once per report of the runner.
  options.on_state_update = [shared](const JobState& state) {
    std::lock_guard lock(shared->mutex);
    shared->gather(state);
    shared->queue_delivery_locked(shared);
  };
  {
    // Counted before the thread exists, so wait_for_background_jobs cannot return between the
    // spawn and the thread's first step.
    std::lock_guard lock(g_workers_mutex);
    ++g_workers;
  }
  struct Work {
    std::shared_ptr<Shared> shared;
    JobRunner runner;
    std::string title;
    JobFunction run_job;
    JobRunOptions options;
  };
  auto work =
      std::make_unique<Work>(Work{shared, runner, std::move(title), std::move(run_job), std::move(options)});
  try {
    // If the thread cannot be created, the count taken above is undone and the exception is
    // rethrown to the caller.
    std::thread([work = std::move(work)]() mutable {
      {
        // Everything the job holds is released before the worker counts as ended.
        std::unique_ptr<Work> w = std::move(work);
        std::optional<JobState> final_state;
        std::exception_ptr log_error;
        // The runner throws only when the log cannot be written; that exception is kept and handed
        // to on_finished.
        try {
          final_state = w->runner.run(w->title, w->run_job, std::move(w->options));
        } catch (...) {
          log_error = std::current_exception();
        }
        std::lock_guard lock(w->shared->mutex);
        w->shared->finished = true;
        w->shared->final_state = std::move(final_state);
        w->shared->log_error = log_error;
        w->shared->queue_delivery_locked(w->shared);
      }
      // After the inner scope, so the Work and its shared_ptr are released before the count drops.
      std::lock_guard lock(g_workers_mutex);
      if (--g_workers == 0) g_workers_done.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(g_workers_mutex);
    --g_workers;
    throw;
  }
  return std::unique_ptr<BackgroundJob>(new BackgroundJob(std::move(shared)));
}

// Clearing `post` under the lock means later reports and the worker's finish queue nothing.
void BackgroundJob::abandon() {
  m_shared->abandoned = true;
  m_shared->running = false;
  std::lock_guard lock(m_shared->mutex);
  m_shared->post = nullptr;
}

BackgroundJob::~BackgroundJob() { abandon(); }

// The mirror is written by deliver on the interface thread, so read it there.
const JobState& BackgroundJob::state() const { return m_shared->mirror; }

bool BackgroundJob::running() const { return m_shared->running; }

int background_jobs_running() {
  std::lock_guard lock(g_workers_mutex);
  return g_workers;
}

// The predicate makes a zero count return at once and rechecks after spurious wake-ups.
void wait_for_background_jobs() {
  std::unique_lock lock(g_workers_mutex);
  g_workers_done.wait(lock, [] { return g_workers == 0; });
}

}  // namespace korvel::tui::jobs
