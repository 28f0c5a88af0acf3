#pragma once

// The shell's own jobs, run through its JobRunner: SSOT validation (when no Validate screen is
// shown) and project initialisation. Plain functions of a sink, so they run without a screen.

#include <filesystem>
#include <optional>
#include <string>

#include "korvel/storage/init.hpp"
#include "korvel/tui/jobs/job_runner.hpp"

namespace korvel::tui::shell {

// Parses the store and validates it: "Validate passed" or "Validate failed" with the findings'
// compact lines and the counts in the details. A store that does not parse fails with its issues.
jobs::JobResult run_validate_ssot_job(const std::filesystem::path& project_root, jobs::JobEventSink& sink);

// Initialises the project: "Init ({mode}) completed" with the mode and result in the details, or
// "Init ({mode}) failed" naming the files that need --repair or --force. Other errors propagate
// (the runner turns them into a failed result). `project_existed` says whether `.korvel/` was there
// before the job's own log was started: the log lives under `.korvel/output/logs`, so by the time
// the job runs the directory always exists, and a first "create" would otherwise be reported as
// "already_initialized".
jobs::JobResult run_init_project_job(const std::filesystem::path& project_root, storage::InitMode mode,
                                     const std::optional<std::string>& alembic_ini_path,
                                     jobs::JobEventSink& sink, bool project_existed = true);

}  // namespace korvel::tui::shell
