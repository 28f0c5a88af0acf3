#pragma once

// A directory prepared beside its target and switched in whole: the one way korvel replaces a
// directory a user could lose (the store, generated models).

#include <filesystem>
#include <functional>
#include <stdexcept>

namespace korvel::util {

namespace fs = std::filesystem;

// The directory a switch would replace has no write permission: the user made it read-only.
class ReadOnlyDirectoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Directory operations of the switch; tests replace them to inject failures.
struct DirectoryOps {
  // Swaps two existing directories in one step. Returns false when the file system cannot
  // (the caller then falls back to two renames); throws on any other failure.
  std::function<bool(const fs::path& a, const fs::path& b)> exchange;
  std::function<void(const fs::path& from, const fs::path& to)> rename;
  std::function<void(const fs::path& path)> remove_all;
};
const DirectoryOps& default_directory_ops();

// What becomes of the replaced content once the new directory is in place.
enum class ReplacedContent { remove_in_background, remove_now };

// A directory built beside its target and switched in whole, so that readers of the target see
// the complete old or the complete new content and nothing in between.
//
// The staging directory is named after the target and this process (util::staging_sibling), so
// runs at once never share one; staging and replaced directories of killed runs (their process no
// longer exists) are removed when the next run begins, and a target a killed run had moved away
// is put back. When `target` is a symbolic link, the content is switched in at the link's
// final target and the link stays. Unless committed, the staging directory is removed when the
// object goes away, whatever failed.
class StagedDir {
 public:
  // Creates the staging directory (and the target's parent when missing). Throws
  // ReadOnlyDirectoryError when the target exists without any write permission (checked on the
  // mode bits too, which the kernel does not enforce for root), util::FileError when the target
  // is not a directory, and file errors.
  explicit StagedDir(const fs::path& target, const DirectoryOps& ops = default_directory_ops());
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  ~StagedDir();

  // Where the new content is to be written.
  const fs::path& path() const { return m_path; }
  // The directory that is replaced: the final target of a symbolic link.
  const fs::path& target() const { return m_target; }

  // Switches the staging directory in for the target: one exchange where the file system allows,
  // otherwise a rename of the old target out of the way and of the staging directory in (the old
  // target is put back when the second rename fails). Throws ReadOnlyDirectoryError (checked
  // again) and file errors; the target is unchanged when it throws. A failure to remove the
  // replaced content afterwards is only logged: the switch is already complete.
  void commit(ReplacedContent replaced = ReplacedContent::remove_in_background);

 private:
  const DirectoryOps& m_ops;
  fs::path m_target;
  fs::path m_path;
  bool m_committed = false;
};

// `path` made absolute with every symbolic link resolved, of the path itself and of its parents;
// a dangling link gives the path it points to.
fs::path final_target(const fs::path& path);

}  // namespace korvel::util
