/*
 * Writes debug and warning lines to standard error and builds one-line records of failed
 * best-effort steps, naming the error's kind in Python terms. One mutex serialises the writes, so
 * lines from different threads do not interleave. Debug output is on only when KORVEL_LOG_LEVEL is
 * "debug" in any letter case.
 */
#include "korvel/util/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::util {
namespace {
std::mutex g_log_mutex;
}

bool debug_enabled() {
  // Read once, at the first call; later changes to the variable have no effect.
  static const bool enabled = [] {
    const char* level = std::getenv("KORVEL_LOG_LEVEL");
    return level != nullptr && ascii_lower(level) == "debug";
  }();
  return enabled;
}

void log_debug(std::string_view message) {
  if (!debug_enabled()) return;
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "DEBUG: %.*s\n", static_cast<int>(message.size()), message.data());
}

void log_warning(std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Checked in order; JsonParseError derives from runtime_error, so it must be tested before the
// "RuntimeError" fallback that everything unmatched gets.
std::string error_type_name(const std::exception& error) {
  if (dynamic_cast<const FileError*>(&error) ||
      dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return "OSError";
  }
  if (dynamic_cast<const JsonParseError*>(&error)) return "JSONDecodeError";
  if (dynamic_cast<const std::invalid_argument*>(&error) || dynamic_cast<const std::out_of_range*>(&error)) {
    return "ValueError";
  }
  return "RuntimeError";
}

std::string best_effort_record(std::string_view text, std::string_view operation, std::string_view entity,
                               const std::exception& error) {
  std::string out(text);
  out += ". operation=";
  out += operation;
  out += " entity=";
  out += entity;
  out += " reason=";
  out += error_type_name(error);
  out += ": ";
  out += error.what();
  return out;
}

void log_best_effort(std::string_view text, std::string_view operation, std::string_view entity,
                     const std::exception& error) {
  // Tested here as well, so that no record string is built when debug output is off.
  if (!debug_enabled()) return;
  log_debug(best_effort_record(text, operation, entity, error));
}

}  // namespace korvel::util
