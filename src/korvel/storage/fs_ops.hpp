#pragma once

// File helpers of the store: the directory switch used by sync and import, and the writers of
// files a user may edit, which are created only when missing.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "korvel/util/json.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

// The replacement directory of a switch does not exist.
class DirectoryNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class BackupCleanup { remove, keep };

// Directory operations of the switch; tests replace them to inject failures.
struct DirectoryOps {
  std::function<void(const fs::path& from, const fs::path& to)> rename;
  std::function<void(const fs::path& path)> remove_all;
};
const DirectoryOps& default_directory_ops();

// Switches a fully prepared `replacement_dir` into `target_dir` by rename. The old target
// is moved to `backup_dir` (default: the target's name plus ".bak") and deleted afterwards
// unless `cleanup` says keep (a failed deletion is logged at debug level: the new directory is
// already in place). When the switch fails after the old target was moved, the
// backup is renamed back (a failed roll-back is logged at debug level) and the original
// error is re-thrown. Throws DirectoryNotFoundError, before touching anything, when the
// replacement is missing.
void atomic_replace_dir(const fs::path& target_dir, const fs::path& replacement_dir,
                        const std::optional<fs::path>& backup_dir = std::nullopt,
                        BackupCleanup cleanup = BackupCleanup::remove,
                        const DirectoryOps& ops = default_directory_ops());

// Writes `data` as two-space JSON with a final newline, only when `path` does not exist yet.
// Returns whether it wrote.
bool write_json(const fs::path& path, const util::Json& data);

// Writes ".gitignore" into the project directory when missing. Returns whether it wrote.
bool create_gitignore(const fs::path& korvel_dir);

inline constexpr const char* KORVEL_GITIGNORE_TEXT =
    "# Korvel generated files (not committed)\n"
    "config.toml\n"
    "schema.xlsx\n"
    "output/\n"
    "sqlalchemy-templates/\n"
    "reports/\n"
    "state.json\n"
    "*.tmp\n"
    "*.bak\n";

}  // namespace korvel::storage
