#pragma once

// The Validate screen's job: the store checked on its own ("ssot") or the live database checked
// against it ("db"), with the findings as single lines that the screen and the Logs screen
// colour by severity.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/jobs/progress_bridge.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view TARGET_SSOT = "ssot";
inline constexpr std::string_view TARGET_DB = "db";

// "tables.jsonl:12:name" for a finding with a sheet, else "public.users column=id ..." (the
// parts that are set), else empty.
std::string format_location(const std::optional<logic::DiagnosticSource>& source);
// "✗ [error] CODE @ location | message" (no " @ " part without a location).
std::string format_diagnostic_line(const logic::Diagnostic& diagnostic);

// Carries the checks' stages and items to the job's progress, from whichever thread the checks
// report on: "Validate SSOT: unique names" as the stage, the item count against the total.
class ValidateProgressBridge : public jobs::JobProgressBridge {
 public:
  using JobProgressBridge::JobProgressBridge;
};

// The job: parses the store, then checks it ("ssot") or the database against it ("db").
// Failure when there is an error (or the store does not parse); titles "Validation failed",
// "Validation completed with warnings", "Validation passed". Details: "target", "errors_count",
// "warnings_count", "infos_count", "diagnostics" (every line, in the checks' order).
jobs::JobResult run_validate_job(std::string_view target, const std::filesystem::path& project_root,
                                 jobs::JobEventSink& sink);

}  // namespace korvel::tui::screens
