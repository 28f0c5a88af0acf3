/*
 * Resolves paths given to screens against the project root, and checks a data directory for JSONL
 * files, reporting every file-system error as false.
 */
#include "korvel/tui/support/screen_helpers.hpp"

#include <system_error>

namespace korvel::tui::support {

fs::path resolve_path(const fs::path& project_root, const fs::path& path) {
  return path.is_absolute() ? path : project_root / path;
}

bool has_ssot_data(const fs::path& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code type_ec;
    // A type error leaves is_regular_file false, so that entry is skipped and the scan goes on.
    if (it->path().filename().string().ends_with(".jsonl") && it->is_regular_file(type_ec)) return true;
  }
  return false;
}

}  // namespace korvel::tui::support
