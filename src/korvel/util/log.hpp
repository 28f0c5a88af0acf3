#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace korvel::util {

// Debug logging goes to standard error when KORVEL_LOG_LEVEL=debug; otherwise it is dropped.
bool debug_enabled();
void log_debug(std::string_view message);
void log_warning(std::string_view message);

// Name of an error's kind for log records ("OSError", "ValueError", ...).
std::string error_type_name(const std::exception& error);

// The record of a best-effort step that failed:
// "{text}. operation={operation} entity={entity} reason={type}: {message}".
std::string best_effort_record(std::string_view text, std::string_view operation, std::string_view entity,
                               const std::exception& error);
void log_best_effort(std::string_view text, std::string_view operation, std::string_view entity,
                     const std::exception& error);

}  // namespace korvel::util
