#pragma once

// The writers' lock of a project: every command that changes the store, the workbook, the
// generated models or the Alembic files holds it while it works, so that two of them never
// interleave their changes. Readers (validation, status) take no lock.

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace korvel::storage {

namespace fs = std::filesystem;

// Another process holds the project's lock and did not let go within the wait.
class ProjectLockedError : public std::runtime_error {
 public:
  ProjectLockedError() : std::runtime_error("another korvel command is changing this project") {}
};

// What is locked: the ".korvel" folder itself, so that the lock adds no file to the project.
fs::path get_project_lock_path(const fs::path& project_root);

// How long a writer waits for another to finish: `KORVEL_LOCK_WAIT` (seconds, may be 0 or a
// fraction) when set to a number, else two seconds.
std::chrono::milliseconds project_lock_wait();

// An advisory lock (flock) on the project's ".korvel" folder, released when the object goes (or the
// process ends, however it ends).
class ProjectLock {
 public:
  // Waits up to `wait` for the lock. Holds nothing where the project has no ".korvel" folder
  // yet (there is nothing to protect, and the command reports the missing project itself).
  // Throws ProjectLockedError when another process keeps it, util::FileError when the folder
  // cannot be opened (the message names it).
  explicit ProjectLock(const fs::path& project_root, std::chrono::milliseconds wait = project_lock_wait());
  ~ProjectLock();
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

 private:
  int m_fd = -1;
};

}  // namespace korvel::storage
