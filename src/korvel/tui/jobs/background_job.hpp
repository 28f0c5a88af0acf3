#pragma once

// A job run on a worker thread of its own while the interface goes on: the runner's updates are
// gathered on the worker and delivered to the interface thread through the loop's post, where a
// copy of the state lives that only the interface thread touches. Updates that arrive faster
// than the interface takes them are merged into one delivery.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "korvel/tui/jobs/job.hpp"
#include "korvel/tui/jobs/job_runner.hpp"

namespace korvel::tui::jobs {

class BackgroundJob {
 public:
  // Queues a task on the interface thread; safe from any thread (EventLoop::post).
  using Post = std::function<void(std::function<void()>)>;
  // The final state, and the error when the log itself could not be written (the runner's only
  // failure that is not a failed result).
  using Finished = std::function<void(const JobState& state, std::exception_ptr log_error)>;

  struct Callbacks {
    StateUpdate on_state_update;  // on the interface thread, with the interface's copy
    Finished on_finished;         // on the interface thread, once
  };

  // Starts `run_job` through `runner` on a new worker thread. `options.on_state_update` is
  // replaced by the delivery to `callbacks.on_state_update`.
  static std::unique_ptr<BackgroundJob> start(Post post, const JobRunner& runner, std::string title,
                                              JobFunction run_job, JobRunOptions options,
                                              Callbacks callbacks);

  // Stops delivering: no callback runs after this (nor after destruction), and nothing more is
  // posted. The worker runs its job to the end; wait_for_background_jobs() waits for it. Must be
  // called on the interface thread before the loop that `post` feeds goes away.
  void abandon();
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // The interface thread's copy of the state, as of the last delivery.
  const JobState& state() const;
  // False once the finish has been delivered (or the job was abandoned).
  bool running() const;

  struct Shared;

 private:
  explicit BackgroundJob(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
  std::shared_ptr<Shared> m_shared;
};

// Jobs whose worker thread has not ended yet, abandoned ones included.
int background_jobs_running();
// Returns once every worker thread started so far has ended: the program calls it before it
// exits, so that no job is cut off half way through replacing a file.
void wait_for_background_jobs();

}  // namespace korvel::tui::jobs
