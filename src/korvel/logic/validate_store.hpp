#pragma once

// `korvel validate` below the command line: the store parsed into a project and, when asked,
// checked, as one call that the command line and the terminal UI share.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/model/records.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::logic {

// What the caller is told while the call runs.
struct ValidateProgress {
  // One line per step ("Parsing project structure...", "Running semantic validation
  // (SSOT)..."), before the step starts.
  std::function<void(std::string_view line)> message;
  // The checks' stages and items; none when null.
  util::ProgressSink* stages = nullptr;
};

struct ValidateRequest {
  std::filesystem::path project_root;
  // False: the store is only parsed (a caller that checks the project against something else).
  bool check = true;
  ValidateProgress progress;
};

struct ValidateOutcome {
  // The store could not be parsed (every issue, in sheet order): nothing was checked.
  std::optional<std::vector<Diagnostic>> parse_issues;
  model::Project project;
  // Whether the checks ran.
  bool checked = false;
  // The checks' findings by severity, each in the order the checks made them.
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;
};

// Parses the store under `project_root` and, when the request asks, runs the project checks
// (validate_project). A store that cannot be parsed is an outcome, not an error; throws file
// errors.
ValidateOutcome validate_store(const ValidateRequest& request);

}  // namespace korvel::logic
