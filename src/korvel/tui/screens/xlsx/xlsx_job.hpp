#pragma once

// The XLSX screen's job: the styled workbook written from the template configuration and, in
// mode "template+populate", filled from the store, as `korvel xlsx` writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tui/jobs/job_runner.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view MODE_TEMPLATE = "template";
inline constexpr std::string_view MODE_TEMPLATE_POPULATE = "template+populate";
inline constexpr std::string_view VALID_XLSX_TARGETS[] = {"google", "yandex"};

// Why the workbook cannot be written at `path` ("Parent directory does not exist", "Parent path
// is not a directory", "Permission denied"); nothing when its directory takes it. A file
// already there is no reason: it is replaced.
std::optional<std::string> validate_output_path(const std::filesystem::path& path);

// The job. `output_path` is absolute or under the project root. Success "XLSX generated"
// (details "output_path", "mode", "target", "populate_skipped", "populated_sheets"), with a
// warning when the store has no data to fill it with; failure "XLSX generation failed" without
// template configuration or with an invalid one (details "output_path", "mode").
jobs::JobResult run_xlsx_job(std::string_view target, const std::filesystem::path& output_path,
                             std::string_view mode, const std::filesystem::path& project_root,
                             jobs::JobEventSink& sink);

}  // namespace korvel::tui::screens
