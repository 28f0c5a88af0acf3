/*
 * Collects stage timings for one interface start and writes them as a single ASCII-only JSON line.
 * Stages are stored under m_mutex by record_duration, and errors by record_error. flush() builds
 * the line under the same lock, adding the run id, start and finish times, total, status and
 * error. It then appends the line to the logs directory if one was set, otherwise or on failure to
 * the temporary directory, and marks the run flushed only after a write succeeds. A profiler built
 * with enabled false ignores every record and flush call.
 */
#include "korvel/tui/support/startup_profiler.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/util/uuid.hpp"

namespace korvel::tui::support {

namespace {

// ISO 8601 with microseconds and the offset "+00:00".
std::string utc_now_iso() {
  // The fraction is taken from the same microsecond count: 5250000 gives seconds 5 and ".250000".
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[64];
  // struct tm counts years from 1900 and months from 0, hence the two offsets.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(micros % 1000000));
  return text;
}

double rounded_ms(double ms) {
  if (!std::isfinite(ms)) return 0.0;
  // Rounds to thousandths: 12.34567 becomes round(12345.67) / 1000 = 12.346. Negative results and
  // -0.0 fail the test and become 0.
  const double rounded = std::round(ms * 1000.0) / 1000.0;
  return rounded > 0.0 ? rounded : 0.0;
}

double elapsed_ms(StartupProfiler::Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(StartupProfiler::Clock::now() - since).count();
}

// Every character outside ASCII as \uXXXX (a surrogate pair above U+FFFF). Outside strings a
// JSON text is ASCII, so this is the whole of an ASCII-only dump.
std::string escape_non_ascii(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // Start of the pending run of ASCII bytes, which is copied in one append once a non-ASCII byte
  // or the end is reached.
  std::size_t ascii_start = 0;
  auto hex4 = [&](unsigned unit) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
  };
  for (std::size_t i = 0; i < json.size();) {
    if (static_cast<unsigned char>(json[i]) < 0x80) {
      ++i;
      continue;
    }
    out.append(json.substr(ascii_start, i - ascii_start));
    std::size_t end = i + 1;
    while (end < json.size() && (static_cast<unsigned char>(json[end]) & 0xC0) == 0x80) ++end;
    for (char32_t c : util::utf8_decode(json.substr(i, end - i))) {
      if (c > 0xFFFF) {
        c -= 0x10000;
        hex4(0xD800 + static_cast<unsigned>(c >> 10));
        hex4(0xDC00 + static_cast<unsigned>(c & 0x3FF));
      } else {
        hex4(static_cast<unsigned>(c));
      }
    }
    i = end;
    ascii_start = end;
  }
  out.append(json.substr(ascii_start));
  return out;
}

bool append_record(const fs::path& dir, const std::string& line) {
  try {
    std::error_code ec;
    // The directory error is ignored; only a FileError from append_file makes this write count as
    // failed.
    fs::create_directories(dir, ec);
    util::append_file(dir / METRICS_FILENAME, line);
    return true;
  } catch (const util::FileError&) {
    return false;
  }
}

}  // namespace

bool startup_profiling_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string text = util::py_lower(util::py_strip(*value));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool startup_profiling_enabled() {
  // getenv needs a null-terminated name, which the string_view constant does not promise, so it is
  // copied into a std::string.
  const char* value = std::getenv(std::string(ENV_PROFILE_STARTUP).c_str());
  return startup_profiling_enabled(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::unique_ptr<StartupProfiler> StartupProfiler::from_env(const fs::path& project_root) {
  // Callers must handle a null profiler, which is the normal case when profiling is off.
  if (!startup_profiling_enabled()) return nullptr;
  return std::make_unique<StartupProfiler>(project_root);
}

fs::path StartupProfiler::default_temp_dir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // Falls back to "/tmp" when the system temporary directory cannot be found.
  if (ec) temp = "/tmp";
  return temp / "korvel";
}

// The run id and both start times are fixed here, so total_ms measures from the profiler's
// construction.
StartupProfiler::StartupProfiler(fs::path project_root, bool enabled, fs::path temp_dir)
    : m_project_root(std::move(project_root)),
      m_enabled(enabled),
      m_temp_dir(std::move(temp_dir)),
      m_run_id(util::uuid4_hex()),
      m_started_at(Clock::now()),
      m_started_at_utc(utc_now_iso()) {}

bool StartupProfiler::flushed() const {
  std::lock_guard lock(m_mutex);
  return m_flushed;
}

void StartupProfiler::set_logs_dir(fs::path logs_dir) {
  std::lock_guard lock(m_mutex);
  m_logs_dir = std::move(logs_dir);
}

void StartupProfiler::record_duration(std::string_view stage_name, double duration_ms) {
  // m_enabled is assigned only by the constructor, so it is read before taking the lock.
  if (!m_enabled) return;
  std::lock_guard lock(m_mutex);
  m_stages_ms.set(std::string(stage_name), util::Json(rounded_ms(duration_ms)));
}

void StartupProfiler::record_stage_from(std::string_view stage_name, Clock::time_point started_at) {
  record_duration(stage_name, elapsed_ms(started_at));
}

void StartupProfiler::record_error(std::string message) {
  if (!m_enabled) return;
  std::lock_guard lock(m_mutex);
  m_error = std::move(message);
}

std::string StartupProfiler::record_line() const {
  std::lock_guard lock(m_mutex);
  return record_line_locked();
}

// The caller must already hold m_mutex. finished_at_utc and total_ms are computed anew on each
// call, so two calls give different lines.
std::string StartupProfiler::record_line_locked() const {
  util::JsonObject record{
      {"event", "tui_startup"},
      {"run_id", m_run_id},
      {"started_at_utc", m_started_at_utc},
      {"finished_at_utc", utc_now_iso()},
      {"project_root", m_project_root.string()},
      {"stages_ms", m_stages_ms},
      {"total_ms", rounded_ms(elapsed_ms(m_started_at))},
      {"status", m_error ? "error" : "ok"},
      {"error", m_error ? util::Json(*m_error) : util::Json(nullptr)},
  };
  return escape_non_ascii(util::dump_json(util::Json(std::move(record))));
}

void StartupProfiler::flush() {
  if (!m_enabled) return;
  std::lock_guard lock(m_mutex);
  if (m_flushed) return;
  const std::string line = record_line_locked() + "\n";
  // If the logs directory is unset or its write fails, control falls through to the temporary
  // directory.
  if (m_logs_dir && append_record(*m_logs_dir, line)) {
    m_flushed = true;
    return;
  }
  // Stays false when this write fails too, so the next flush() builds a fresh line and tries both
  // places again.
  m_flushed = append_record(m_temp_dir, line);
}

}  // namespace korvel::tui::support
