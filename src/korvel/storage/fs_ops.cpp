#include "korvel/storage/fs_ops.hpp"

#include <system_error>

#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::storage {

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool write_if_missing(const fs::path& path, std::string_view content) {
  if (path_exists(path)) return false;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  util::write_file_atomic(path, content);
  return true;
}

}  // namespace

const DirectoryOps& default_directory_ops() {
  static const DirectoryOps ops{
      [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
      [](const fs::path& path) { fs::remove_all(path); },
  };
  return ops;
}

void atomic_replace_dir(const fs::path& target_dir, const fs::path& replacement_dir,
                        const std::optional<fs::path>& backup_dir, BackupCleanup cleanup, const DirectoryOps& ops) {
  if (!path_exists(replacement_dir)) {
    throw DirectoryNotFoundError("Replacement directory does not exist: " + replacement_dir.string());
  }
  fs::path backup = backup_dir ? *backup_dir : fs::path(target_dir.string() + ".bak");
  if (path_exists(backup)) ops.remove_all(backup);

  bool moved_target = false;
  try {
    if (path_exists(target_dir)) {
      ops.rename(target_dir, backup);
      moved_target = true;
    }
    ops.rename(replacement_dir, target_dir);
  } catch (const std::exception& error) {
    if (moved_target && !path_exists(target_dir) && path_exists(backup)) {
      try {
        ops.rename(backup, target_dir);
      } catch (const std::exception& rollback_error) {
        util::log_best_effort("Failed to roll back directory replacement after error",
                              "storage.atomic_replace_dir.rollback", target_dir.string(), rollback_error);
      }
    }
    throw;
  }
  // The switch is complete; a backup that cannot be removed must not turn it into a failure.
  if (cleanup == BackupCleanup::remove && moved_target) {
    try {
      ops.remove_all(backup);
    } catch (const std::exception& error) {
      util::log_best_effort("Failed to remove backup directory after replacement",
                            "storage.atomic_replace_dir.cleanup", backup.string(), error);
    }
  }
}

bool write_json(const fs::path& path, const util::Json& data) {
  return write_if_missing(path, util::dump_json_pretty(data) + "\n");
}

bool create_gitignore(const fs::path& korvel_dir) {
  return write_if_missing(korvel_dir / ".gitignore", KORVEL_GITIGNORE_TEXT);
}

}  // namespace korvel::storage
