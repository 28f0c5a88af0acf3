#pragma once

// Small helpers the screens share. The list of unset database settings is missing_db_fields in
// db_status.hpp.

#include <filesystem>

namespace korvel::tui::support {

namespace fs = std::filesystem;

// An absolute path as it is; a relative one under the project root.
fs::path resolve_path(const fs::path& project_root, const fs::path& path);

// Whether `data_dir` directly holds at least one regular file named "*.jsonl" (subdirectories
// are not searched). False for a missing or unreadable directory.
bool has_ssot_data(const fs::path& data_dir);

}  // namespace korvel::tui::support
