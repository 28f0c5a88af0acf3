/*
 * Describes one checklist row as a label plus one of three check states, and maps each state to
 * its lower-case name.
 */
#pragma once

// One row of the Project screen's checklist.

#include <string>
#include <string_view>

namespace korvel::tui::support {

enum class CheckState : unsigned char { ok, warn, error };

inline constexpr std::string_view CHECK_OK = "ok";
inline constexpr std::string_view CHECK_WARN = "warn";
inline constexpr std::string_view CHECK_ERROR = "error";

// "ok", "warn", "error".
constexpr std::string_view to_string(CheckState state) {
  switch (state) {
    case CheckState::ok:
      return CHECK_OK;
    case CheckState::warn:
      return CHECK_WARN;
    case CheckState::error:
      return CHECK_ERROR;
  }
  // Reached only for a value outside the three enumerators, such as one cast from another byte,
  // which is reported as "error".
  return CHECK_ERROR;
}

struct StatusItem {
  std::string label;
  CheckState state = CheckState::ok;
  // Two rows are equal when both label and state match.
  bool operator==(const StatusItem&) const = default;
};

}  // namespace korvel::tui::support
