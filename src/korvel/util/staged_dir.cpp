#include "korvel/util/staged_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::util {

namespace {

[[noreturn]] void throw_errno(int error, const fs::path& path) {
  throw FileError(std::string("[Errno ") + std::to_string(error) + "] " + std::strerror(error), path);
}

// The kernel lets root write anywhere, so a directory whose mode has no write bit at all counts
// as read-only too: the user who cleared them wants the content kept.
void ensure_writable(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  const bool denied =
      ::access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
  if ((st.st_mode & 0222) == 0 || denied) {
    throw ReadOnlyDirectoryError(
        "Directory '" + dir.string() +
        "' is read-only; make it writable (chmod u+w) to let korvel replace its content");
  }
}

void remove_best_effort(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    log_debug(
        "Failed to remove a directory a killed run left behind. "
        "operation=storage.staged_dir.remove_stale entity=" +
        dir.string() + " reason=OSError: " + ec.message());
  }
}

fs::path make_staging_dir(const fs::path& target) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = staging_sibling(target);
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST || attempt >= 100) throw_errno(errno, candidate);
  }
}

// Suffix of the name under which the old target waits when it is moved away.
constexpr std::string_view k_replaced_suffix = ".old";

}  // namespace

fs::path final_target(const fs::path& path) {
  return fs::weakly_canonical(resolve_final_link(fs::absolute(path)));
}

const DirectoryOps& default_directory_ops() {
  static const DirectoryOps ops{
      [](const fs::path& a, const fs::path& b) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
        const int error = errno;
        if (error == EINVAL || error == ENOSYS || error == ENOTSUP) return false;
        throw fs::filesystem_error("Cannot exchange directories", a, b,
                                   std::error_code(error, std::generic_category()));
      },
      [](const fs::path& from, const fs::path& to) { fs::rename(from, to); },
      [](const fs::path& path) { fs::remove_all(path); },
  };
  return ops;
}

StagedDir::StagedDir(const fs::path& target, const DirectoryOps& ops)
    : m_ops(ops), m_target(final_target(target)) {
  std::error_code ec;
  const fs::file_status status = fs::status(m_target, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw_errno(ENOTDIR, m_target);
    ensure_writable(m_target);
  }
  // A killed run may have moved the target away without moving its replacement in: that
  // content is the last complete one and comes back before anything else happens.
  for (const fs::path& replaced : stale_siblings(m_target, k_replaced_suffix)) {
    std::error_code missing, restored;
    if (!fs::exists(fs::symlink_status(m_target, missing))) {
      fs::rename(replaced, m_target, restored);
      if (!restored) {
        log_debug(
            "Restored the directory a killed run had moved away. "
            "operation=storage.staged_dir.restore entity=" +
            m_target.string());
        continue;
      }
    }
    remove_best_effort(replaced);
  }
  remove_stale_staging(m_target);

  fs::create_directories(m_target.parent_path());
  m_path = make_staging_dir(m_target);
  // The switched-in directory keeps the permissions the user gave the old one.
  struct stat st {};
  if (::stat(m_target.c_str(), &st) == 0) ::chmod(m_path.c_str(), st.st_mode & 07777);
}

StagedDir::~StagedDir() {
  if (m_committed) return;
  try {
    m_ops.remove_all(m_path);
  } catch (const std::exception& error) {
    log_best_effort("Failed to remove staging directory", "storage.staged_dir.cleanup", m_path.string(),
                    error);
  }
}

void StagedDir::commit(ReplacedContent replaced) {
  ensure_writable(m_target);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(m_target, ec))) {
    m_ops.rename(m_path, m_target);
    m_committed = true;
    return;
  }
  fs::path previous;
  if (m_ops.exchange(m_path, m_target)) {
    // The replaced content now sits at the staging path.
    previous = m_path;
  } else {
    previous = staging_sibling(m_target, k_replaced_suffix);
    m_ops.rename(m_target, previous);
    try {
      m_ops.rename(m_path, m_target);
    } catch (const std::exception&) {
      try {
        m_ops.rename(previous, m_target);
      } catch (const std::exception& rollback_error) {
        // The old content stays under a name of this process's; the next run puts it back.
        log_best_effort("Failed to roll back directory replacement after error",
                        "storage.staged_dir.rollback", m_target.string(), rollback_error);
      }
      throw;
    }
  }
  m_committed = true;
  // The switch is complete; replaced content that cannot be removed must not turn it into a failure.
  if (replaced == ReplacedContent::remove_in_background) {
    remove_all_in_background(previous, [](const fs::path& path, const std::error_code& error) {
      log_debug(
          "Failed to remove the replaced directory after the switch. "
          "operation=storage.staged_dir.remove_replaced entity=" +
          path.string() + " reason=OSError: " + error.message());
    });
    return;
  }
  try {
    m_ops.remove_all(previous);
  } catch (const std::exception& error) {
    log_best_effort("Failed to remove the replaced directory after the switch",
                    "storage.staged_dir.remove_replaced", previous.string(), error);
  }
}

}  // namespace korvel::util
