#pragma once

// The data side of the Project screen: the checklist of the project's health and the summary of
// the newest job log. Built on a worker thread; nothing here touches a widget.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/config.hpp"
#include "korvel/tui/support/status_item.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

// How much of the newest log is read: its head for the title, its tail for the outcome.
inline constexpr std::size_t LATEST_LOG_HEAD_BYTES = 65536;
inline constexpr std::size_t LATEST_LOG_TAIL_BYTES = 524288;

struct LastJobSummary {
  std::string job_id;  // the newest log file's name without ".jsonl"
  std::string title;
  std::string status;
  std::int64_t errors_count = 0;
  std::int64_t warnings_count = 0;
  bool operator==(const LastJobSummary&) const = default;
};

struct ProjectDiagnostics {
  bool not_initialized = false;
  std::optional<std::string> config_error;
  std::vector<support::StatusItem> checklist;
  std::optional<LastJobSummary> last_job;
};

// The checklist row of the database settings; tests replace the real login attempt.
using DatabaseCheck = std::function<support::StatusItem(const storage::KorvelToolConfig&)>;

// Reads the project as it is on disk now: the configuration uncached, the directories and the
// Alembic environment it names, the database (a login attempt of up to a second unless
// `check_database` replaces it), and the newest log in `logs_dir`. Blocks.
ProjectDiagnostics build_project_diagnostics(const fs::path& project_root, const fs::path& logs_dir,
                                             const DatabaseCheck& check_database = {});

// The newest ".jsonl" file directly in `logs_dir` (job log or not), summarised from its first
// and last bytes only; nothing when there is none.
std::optional<LastJobSummary> read_last_job_summary(const fs::path& logs_dir);

// The state of a job's status: success is ok (warn with warnings), pending, running and
// cancelled warn, anything else is an error.
support::CheckState job_status_state(std::string_view status, std::int64_t warnings_count);

// "✓", "⚠" or "✗", and the matching class "status-ok", "status-warn" or "status-error".
std::string_view status_prefix(support::CheckState state);
std::string_view status_class(support::CheckState state);

// `path` against `project_root` (absolute paths unchanged), shown relative to the root when
// inside it, else in full.
std::string display_path(const fs::path& project_root, const fs::path& path);

}  // namespace korvel::tui::screens
