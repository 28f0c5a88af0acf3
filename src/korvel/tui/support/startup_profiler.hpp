#pragma once

// The opt-in record of how long the interface took to start, stage by stage: one JSON line per
// run in "startup_metrics.jsonl". Switched on by KORVEL_PROFILE_STARTUP; without it no profiler
// exists and nothing is measured or written.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::tui::support {

namespace fs = std::filesystem;

inline constexpr std::string_view ENV_PROFILE_STARTUP = "KORVEL_PROFILE_STARTUP";
inline constexpr std::string_view METRICS_FILENAME = "startup_metrics.jsonl";

// Whether a value of KORVEL_PROFILE_STARTUP switches profiling on: "1", "on", "yes" or "true",
// trimmed and in any case. Absent: off.
bool startup_profiling_enabled(std::optional<std::string_view> value);
// The same for the process environment.
bool startup_profiling_enabled();

// Stages may be recorded from any thread.
class StartupProfiler {
 public:
  using Clock = std::chrono::steady_clock;

  // An enabled profiler when the environment switches profiling on, else nothing.
  static std::unique_ptr<StartupProfiler> from_env(const fs::path& project_root);

  // `temp_dir` is where the record goes while the logs directory is unknown or unwritable.
  explicit StartupProfiler(fs::path project_root, bool enabled = true,
                           fs::path temp_dir = default_temp_dir());

  bool enabled() const { return m_enabled; }
  // 32 lower-case hexadecimal digits.
  const std::string& run_id() const { return m_run_id; }
  Clock::time_point started_at() const { return m_started_at; }
  bool flushed() const;

  void set_logs_dir(fs::path logs_dir);
  // Stored rounded to 3 decimals and never below 0; a stage recorded again keeps its place.
  void record_duration(std::string_view stage_name, double duration_ms);
  // The milliseconds from `started_at` to now.
  void record_stage_from(std::string_view stage_name, Clock::time_point started_at);
  void record_error(std::string message);

  // Appends the run's record (once): to the logs directory when known, else, or when that
  // fails, to the temporary directory. When both fail nothing is written and a later flush
  // tries again; nothing is ever raised.
  void flush();

  // The record as flush() would write it now (non-ASCII escaped, no line feed).
  std::string record_line() const;

  // "{temp}/korvel".
  static fs::path default_temp_dir();

 private:
  std::string record_line_locked() const;

  fs::path m_project_root;
  bool m_enabled;
  fs::path m_temp_dir;
  std::string m_run_id;
  Clock::time_point m_started_at;
  std::string m_started_at_utc;
  mutable std::mutex m_mutex;  // guards what follows
  util::JsonObject m_stages_ms;
  std::optional<std::string> m_error;
  std::optional<fs::path> m_logs_dir;
  bool m_flushed = false;
};

}  // namespace korvel::tui::support
