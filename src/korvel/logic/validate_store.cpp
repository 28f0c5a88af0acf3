/*
 * Runs the validate command's core in order: parse the store under the request's root, return the
 * parse diagnostics alone if parsing throws ProjectParseError, and otherwise, when checks are
 * asked for, run validate_project and sort its findings into errors and warnings.
 */
#include "korvel/logic/validate_store.hpp"

#include <utility>

#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"

namespace korvel::logic {

ValidateOutcome validate_store(const ValidateRequest& request) {
  auto say = [&](std::string_view line) {
    if (request.progress.message) request.progress.message(line);
  };
  ValidateOutcome outcome;
  say("Parsing project structure...");
  try {
    outcome.project = parse_project(request.project_root);
  } catch (const ProjectParseError& error) {
    outcome.parse_issues = error.diagnostics();
    return outcome;
  }
  // An unchecked outcome keeps checked false and both finding lists empty.
  if (!request.check) return outcome;

  say("Running semantic validation (SSOT)...");
  FindingsBySeverity findings =
      split_by_severity(validate_project(outcome.project, request.project_root, request.progress.stages));
  outcome.errors = std::move(findings.errors);
  outcome.warnings = std::move(findings.warnings);
  outcome.checked = true;
  return outcome;
}

}  // namespace korvel::logic
