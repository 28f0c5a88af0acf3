/*
 * Tests the job runner, the JSON Lines log it writes for each job, and jobs run on a worker
 * thread. A run writes a meta record and a "running" status before the job starts. Each event the
 * job reports is then appended in order. The run ends with a final status record and a result
 * record. The tests read the log back and compare whole lines of text, and check that the returned
 * JobState agrees with the log. The worker-thread tests drive an EventLoop by hand through
 * LoopHarness, so callbacks run on the test's own thread. wait_for_background_jobs is called
 * before the final assertions so that no worker is still writing.
 */
#include "korvel/tui/jobs/job_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../storage/temp_dir.hpp"
#include "korvel/tui/jobs/background_job.hpp"
#include "korvel/tui/jobs/job_log.hpp"
#include "korvel/tui/toolkit/event_loop.hpp"
#include "korvel/util/files.hpp"

namespace korvel::tui::jobs {
namespace {

using storage::testing::TempDir;
using util::JsonObject;

// Splits the file's text into lines without their newline characters; a trailing newline adds no
// empty last line, because getline fails at end of input.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(util::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(JobProgress, PercentIsTheIntegerPartClampedToZeroToHundred) {
  struct Case {
    std::int64_t current, total;
    int percent;
  };
  // Percent is current*100/total, truncated and clamped: 2/3 gives 66.67, so 66; 5/3 clamps to
  // 100; 1/200 is 0.5, so 0; 199/200 is 99.5, so 99. A zero or negative total, or a negative
  // current, gives 0.
  const Case cases[] = {{0, 0, 0},   {2, 3, 66}, {5, 3, 100}, {-1, 3, 0},
                        {3, 3, 100}, {1, -4, 0}, {1, 200, 0}, {199, 200, 99}};
  for (const auto& c : cases) {
    // The braced form takes stage, then total, then current, which is why total is passed before
    // current here.
    EXPECT_EQ((JobProgress{"stage", c.total, c.current}.percent()), c.percent) << c.current << "/" << c.total;
  }
}

TEST(JobStatus, TextsRoundTrip) {
  for (auto status : {JobStatus::pending, JobStatus::running, JobStatus::success, JobStatus::failure,
                      JobStatus::cancelled}) {
    EXPECT_EQ(parse_job_status(to_string(status)), status);
  }
  EXPECT_EQ(to_string(JobStatus::cancelled), "cancelled");
  // Parsing is case-sensitive, so a capitalised status text is rejected rather than mapped.
  EXPECT_FALSE(parse_job_status("Success").has_value());
}

// Whole logs, line by line, for the ways a job can end.
TEST(JobRunner, LogOfEachWayAJobEnds) {
  struct Case {
    std::string name;
    JobFunction job;
    std::vector<std::string> lines;
    JobStatus final_status;
  };
  // In every case the log starts with the same meta and running records, and ends with the final
  // status and then the result. When the job throws, its message is logged as a stderr line, the
  // status is failure, and the result's title falls back to the run's title.
  const std::vector<Case> cases = {
      {"silent success",
       [](JobEventSink&) {
         // JobResult fields in order: status, title, errors, warnings, details, matching the key
         // order of the logged result record.
         return JobResult{JobStatus::success, "Done", {}, {}, {}};
       },
       {R"({"type": "meta", "title": "sync", "screen": "sync"})",
        R"({"type": "status", "status": "running"})", R"({"type": "status", "status": "success"})",
        R"({"type": "result", "status": "success", "title": "Done", "errors": [], "warnings": [], "details": {}})"},
       JobStatus::success},
      {"raises",
       [](JobEventSink&) -> JobResult { throw std::runtime_error("boom"); },
       {R"({"type": "meta", "title": "sync", "screen": "sync"})",
        R"({"type": "status", "status": "running"})", R"({"type": "stderr", "line": "boom"})",
        R"({"type": "status", "status": "failure"})",
        R"({"type": "result", "status": "failure", "title": "sync", "errors": ["boom"], "warnings": [], "details": {}})"},
       JobStatus::failure},
      {"success that carries errors stays a success",
       [](JobEventSink&) {
         // The runner does not look inside the lists: a success that reports errors and warnings
         // is logged and returned as a success.
         return JobResult{JobStatus::success, "Validated", {"E1"}, {"W1"}, JsonObject{{"errors", 1}}};
       },
       {R"({"type": "meta", "title": "sync", "screen": "sync"})",
        R"({"type": "status", "status": "running"})", R"({"type": "status", "status": "success"})",
        R"({"type": "result", "status": "success", "title": "Validated", "errors": ["E1"], "warnings": ["W1"], "details": {"errors": 1}})"},
       JobStatus::success},
      {"reports in order, non-ASCII unescaped",
       [](JobEventSink& sink) {
         sink.progress("read", 1, 3);
         // Non-ASCII text is written to the log as raw UTF-8, and only the quotes are
         // backslash-escaped; the tab in the stderr line is written as \t.
         sink.stdout("таблица \"заказы\"");
         sink.stderr("warn\tline");
         sink.progress("write", 3, 3);
         return JobResult{
             JobStatus::failure, "Sync failed", {"PARSE_ERROR"}, {}, JsonObject{{"path", "тест.xlsx"}}};
       },
       {R"({"type": "meta", "title": "sync", "screen": "sync"})",
        R"({"type": "status", "status": "running"})",
        R"({"type": "progress", "stage": "read", "current": 1, "total": 3})",
        R"({"type": "stdout", "line": "таблица \"заказы\""})", R"({"type": "stderr", "line": "warn\tline"})",
        R"({"type": "progress", "stage": "write", "current": 3, "total": 3})",
        R"({"type": "status", "status": "failure"})",
        R"({"type": "result", "status": "failure", "title": "Sync failed", "errors": ["PARSE_ERROR"], "warnings": [], "details": {"path": "тест.xlsx"}})"},
       JobStatus::failure},
      {"raises after reporting",
       [](JobEventSink& sink) -> JobResult {
         sink.stdout("step 1");
         throw std::invalid_argument("bad value");
       },
       {R"({"type": "meta", "title": "sync", "screen": "sync"})",
        R"({"type": "status", "status": "running"})", R"({"type": "stdout", "line": "step 1"})",
        R"({"type": "stderr", "line": "bad value"})", R"({"type": "status", "status": "failure"})",
        R"({"type": "result", "status": "failure", "title": "sync", "errors": ["bad value"], "warnings": [], "details": {}})"},
       JobStatus::failure},
  };
  for (const auto& c : cases) {
    TempDir dir;
    JobRunner runner(dir.path() / "logs");
    // Options are the job id, the members merged into the meta record, and a state callback (empty
    // here). The id also names the log file.
    JobState state = runner.run("sync", c.job, {"job-1", JsonObject{{"screen", "sync"}}, {}});
    EXPECT_EQ(read_lines(dir.path() / "logs" / "job-1.jsonl"), c.lines) << c.name;
    EXPECT_EQ(state.job_id, "job-1");
    EXPECT_EQ(state.status, c.final_status) << c.name;
    ASSERT_TRUE(state.result.has_value());
    EXPECT_EQ(state.result->status, c.final_status) << c.name;
  }
}

TEST(JobRunner, FailedResultCarriesTheErrorTextAndStateKeepsTheLines) {
  TempDir dir;
  // Without options the runner picks the job id itself, and the log goes directly into the given
  // directory.
  JobState state = JobRunner(dir.path()).run("gen:models", [](JobEventSink& sink) -> JobResult {
    sink.stdout("out");
    sink.stderr("err");
    throw std::runtime_error("Template not found: model.py.j2");
  });
  EXPECT_EQ(state.stdout_lines, std::vector<std::string>{"out"});
  // The exception's message is appended to stderr after the lines the job wrote itself, and it is
  // also the single error of the failed result.
  EXPECT_EQ(state.stderr_lines, (std::vector<std::string>{"err", "Template not found: model.py.j2"}));
  EXPECT_EQ(*state.result,
            (JobResult{JobStatus::failure, "gen:models", {"Template not found: model.py.j2"}, {}, {}}));
}

TEST(JobRunner, JobIdIsAFreshVersion4UuidNamingTheFile) {
  TempDir dir;
  // Lowercase hex. The third group must begin with the version digit 4, and the fourth group with
  // one of 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto ok = [](JobEventSink&) { return JobResult{JobStatus::success, "ok", {}, {}, {}}; };
  JobRunner runner(dir.path());
  JobState first = runner.run("xlsx", ok);
  JobState second = runner.run("xlsx", ok);
  EXPECT_TRUE(std::regex_match(first.job_id, uuid4)) << first.job_id;
  EXPECT_NE(first.job_id, second.job_id);
  // The log file is named after the generated id with a ".jsonl" suffix.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / (first.job_id + ".jsonl")));
}

TEST(JobRunner, MetaTitleComesFirstAndTheCallersMembersKeepTheirOrder) {
  TempDir dir;
  JobRunner(dir.path())
      .run("init:project",
           [](JobEventSink&) {
             return JobResult{JobStatus::success, "ok", {}, {}, {}};
           },
           {"m",
            JsonObject{{"screen", "project"},
                       {"action", "init_project"},
                       {"mode", "create"},
                       {"alembic_ini_path", ""}},
            {}});
  // The meta record puts title first, then the caller's members in the order given rather than
  // sorted; an empty string value is still written.
  EXPECT_EQ(
      read_lines(dir.path() / "m.jsonl").front(),
      R"({"type": "meta", "title": "init:project", "screen": "project", "action": "init_project", "mode": "create", "alembic_ini_path": ""})");
}

// Each report changes the state, appends the record, then calls back: the callback sees both.
TEST(JobRunner, CallbackSeesTheChangedStateAndTheAppendedRecord) {
  TempDir dir;
  struct Seen {
    JobStatus status;
    std::size_t stdout_count;
    std::size_t log_lines;
  };
  std::vector<Seen> seen;
  // Holds the address of the state from the previous callback, so the test can tell whether every
  // callback receives the same JobState object.
  const JobState* object = nullptr;
  bool same_object = true;
  const fs::path log = dir.path() / "cb.jsonl";
  JobState final_state =
      JobRunner(dir.path())
          .run("validate",
               [](JobEventSink& sink) {
                 sink.stdout("a");
                 return JobResult{JobStatus::success, "ok", {}, {}, {}};
               },
               {"cb", {}, [&](const JobState& state) {
                  if (object && object != &state) same_object = false;
                  object = &state;
                  seen.push_back({state.status, state.stdout_lines.size(), read_lines(log).size()});
                }});
  // This job makes three callbacks: after the running status, after the stdout line, and after the
  // final status. The log has 2, 3 and 4 lines at those points, and 5 once the result record is
  // appended.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(same_object);
  EXPECT_EQ(seen[0].status, JobStatus::running);
  EXPECT_EQ(seen[0].log_lines, 2u);
  EXPECT_EQ(seen[1].stdout_count, 1u);
  EXPECT_EQ(seen[1].log_lines, 3u);
  EXPECT_EQ(seen[2].status, JobStatus::success);
  EXPECT_EQ(seen[2].log_lines, 4u);  // the result line follows the final callback
  EXPECT_EQ(read_lines(log).size(), 5u);
  EXPECT_EQ(final_state.status, JobStatus::success);
}

// start_job_log creates the nested directories. The test removes them mid-job, and each later
// append must recreate them.
TEST(JobLog, MissingLogsDirectoryIsCreatedAgainOnEveryWrite) {
  TempDir dir;
  const fs::path logs = dir.path() / "out" / "nested" / "logs";
  StartedJobLog log = start_job_log(logs, "j", JsonObject{{"title", "t"}});
  // The meta record goes with the directory, so the recreated file holds only the two later
  // records.
  fs::remove_all(dir.path() / "out");  // cleared while the job runs
  append_job_log(log.path, "stdout", JsonObject{{"line", "x"}});
  // With no members, the record holds only its type.
  append_job_log(log.path, "status");
  EXPECT_EQ(read_lines(log.path),
            (std::vector<std::string>{R"({"type": "stdout", "line": "x"})", R"({"type": "status"})"}));
}

TEST(JobLog, UnknownRecordTypeIsRefusedAndWritesNothing) {
  TempDir dir;
  StartedJobLog log = start_job_log(dir.path(), "j", JsonObject{{"title", "t"}});
  try {
    // Only the six record types named in the message are accepted; "debug" is rejected before
    // anything is written.
    append_job_log(log.path, "debug", JsonObject{{"line", "x"}});
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(),
                 "record_type must be one of ('meta', 'stdout', 'stderr', 'progress', 'status', 'result')");
  }
  // The file still holds only the meta record written by start_job_log.
  EXPECT_EQ(read_lines(log.path).size(), 1u);
}

TEST(JobRunner, LogThatCannotBeWrittenIsRaisedToTheCaller) {
  TempDir dir;
  // A regular file sits where the logs directory must go, so the log cannot be started.
  util::write_file(dir.path() / "logs", "a file where the directory should be");
  bool ran = false;
  EXPECT_THROW(JobRunner(dir.path() / "logs")
                   .run("sync",
                        [&](JobEventSink&) {
                          ran = true;
                          return JobResult{};
                        }),
               util::FileError);
  // The log error is raised before the job function is ever called.
  EXPECT_FALSE(ran);
}

// A job that cannot write its own records fails, and the failure path then cannot write either:
// the runner raises instead of reporting a failed result it could not record.
TEST(JobRunner, LogLostWhileRunningIsRaisedFromTheFailurePath) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  EXPECT_THROW(JobRunner(logs).run("sync",
                                   [&](JobEventSink& sink) {
                                     // Deletes the logs directory and puts a file in its place, so
                                     // the stdout append fails and so does the runner's attempt to
                                     // log the failure.
                                     fs::remove_all(logs);
                                     util::write_file(logs, "");  // the directory cannot come back
                                     sink.stdout("lost");
                                     return JobResult{};
                                   }),
               util::FileError);
}

// --- jobs on a worker thread ----------------------------------------------------------------

struct LoopHarness {
  EventLoop loop;
  // Returns a poster that queues tasks on the harness loop; the lambda captures this, so the
  // harness must outlive any job that uses it.
  BackgroundJob::Post post() {
    return [this](std::function<void()> task) { loop.post(std::move(task)); };
  }
  // Runs the loop until `done` or a generous bound of rounds.
  template <typename Pred>
  void run_until(Pred done) {
    // At most 2000 rounds of up to 50 ms each, roughly 100 seconds, so a job that hangs fails the
    // test instead of blocking forever.
    for (int i = 0; i < 2000 && !done(); ++i) loop.run_once(std::chrono::milliseconds(50));
  }
};

TEST(BackgroundJob, UpdatesArriveOnTheInterfaceThreadInOrderAndFinishOnce) {
  TempDir dir;
  LoopHarness h;
  const auto interface_thread = std::this_thread::get_id();
  bool all_on_interface_thread = true;
  int updates = 0;
  int finishes = 0;
  JobState finished_state;
  // Arguments are the poster, the runner, the title, the job function, the options, and a pair of
  // callbacks: one for each state update and one called at finish with any exception.
  auto job = BackgroundJob::start(
      h.post(), JobRunner(dir.path()), "import",
      [](JobEventSink& sink) {
        // Each iteration reports a progress record and a stdout line, so the worker produces 1000
        // events in a tight loop.
        for (int i = 0; i < 500; ++i) {
          sink.progress("rows", i + 1, 500);
          sink.stdout("row " + std::to_string(i));
        }
        return JobResult{JobStatus::success, "Imported", {}, {}, JsonObject{{"rows", 500}}};
      },
      {"bg", {}, {}},
      {[&](const JobState&) {
         ++updates;
         all_on_interface_thread &= std::this_thread::get_id() == interface_thread;
       },
       [&](const JobState& state, std::exception_ptr error) {
         ++finishes;
         all_on_interface_thread &= std::this_thread::get_id() == interface_thread;
         EXPECT_FALSE(error);
         finished_state = state;
       }});
  EXPECT_TRUE(job->running());
  h.run_until([&] { return finishes > 0; });
  // A zero-timeout round runs any task still queued after the finish callback, so a late update or
  // a second finish would show up in the counts below.
  h.loop.run_once(std::chrono::milliseconds(0));
  wait_for_background_jobs();
  EXPECT_EQ(finishes, 1);
  EXPECT_FALSE(job->running());
  EXPECT_TRUE(all_on_interface_thread);
  // Only one update is required, not one per event; the exact count is left open.
  EXPECT_GE(updates, 1);
  ASSERT_EQ(finished_state.stdout_lines.size(), 500u);
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(finished_state.stdout_lines[static_cast<std::size_t>(i)], "row " + std::to_string(i));
  EXPECT_EQ(finished_state.progress.percent(), 100);
  EXPECT_EQ(finished_state.result->title, "Imported");
  EXPECT_EQ(job->state().stdout_lines, finished_state.stdout_lines);
  // Meta and running (2), 500 progress and 500 stdout records (1000), then the final status and
  // the result (2).
  EXPECT_EQ(read_lines(dir.path() / "bg.jsonl").size(), 2u + 1000u + 2u);
}

TEST(BackgroundJob, LogErrorReachesTheFinishCallback) {
  TempDir dir;
  // An empty file takes the place of the logs directory, so starting the log fails on the worker
  // thread.
  util::write_file(dir.path() / "logs", "");
  LoopHarness h;
  std::exception_ptr seen;
  bool finished = false;
  auto job = BackgroundJob::start(h.post(), JobRunner(dir.path() / "logs"), "xlsx",
                                  [](JobEventSink&) { return JobResult{}; }, {},
                                  {{}, [&](const JobState&, std::exception_ptr error) {
                                     finished = true;
                                     seen = error;
                                   }});
  h.run_until([&] { return finished; });
  EXPECT_TRUE(finished);
  // The runner's FileError is not lost on the worker: it reaches the finish callback as an
  // exception_ptr, and rethrowing it yields the same type.
  EXPECT_THROW(std::rethrow_exception(seen), util::FileError);
}

TEST(BackgroundJob, AbandonedJobRunsToItsEndWithoutCallingBack) {
  TempDir dir;
  LoopHarness h;
  std::atomic<bool> release{false};
  int callbacks = 0;
  auto job = BackgroundJob::start(
      h.post(), JobRunner(dir.path()), "sync",
      [&](JobEventSink& sink) {
        while (!release) std::this_thread::yield();
        sink.stdout("after abandon");
        return JobResult{JobStatus::success, "Synced", {}, {}, {}};
      },
      {"ab", {}, {}},
      {[&](const JobState&) { ++callbacks; }, [&](const JobState&, std::exception_ptr) { ++callbacks; }});
  // Waits until the running status has been delivered, so `before` counts the callbacks that
  // arrived while the handle was still held.
  h.run_until([&] { return job->state().status == JobStatus::running; });
  const int before = callbacks;
  // Dropping the last handle abandons the job while its worker is still blocked.
  job.reset();
  release = true;
  wait_for_background_jobs();
  // Keeps running zero-timeout rounds while run_once reports work done, so every task the worker
  // posted has had its chance to run.
  while (h.loop.run_once(std::chrono::milliseconds(0))) {
  }
  EXPECT_EQ(callbacks, before);
  EXPECT_EQ(background_jobs_running(), 0);
  // The job itself was not cut short: its log is complete.
  EXPECT_EQ(read_lines(dir.path() / "ab.jsonl").back().substr(0, 17), R"({"type": "result")");
}

}  // namespace
}  // namespace korvel::tui::jobs
