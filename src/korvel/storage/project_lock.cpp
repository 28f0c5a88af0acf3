/*
 * Holds an exclusive flock on the project's .korvel directory. The constructor retries a
 * non-blocking attempt every 20 ms until it gets the lock or the wait runs out; the wait comes
 * from KORVEL_LOCK_WAIT and is two seconds by default. The open descriptor is the lock, so closing
 * it in the destructor releases it.
 */
#include "korvel/storage/project_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "korvel/storage/layout.hpp"
#include "korvel/util/files.hpp"

namespace korvel::storage {

namespace {

constexpr std::chrono::milliseconds k_default_wait{2000};
constexpr std::chrono::milliseconds k_retry_interval{20};

}  // namespace

fs::path get_project_lock_path(const fs::path& project_root) { return get_korvel_dir(project_root); }

std::chrono::milliseconds project_lock_wait() {
  const char* text = std::getenv("KORVEL_LOCK_WAIT");
  if (!text || !*text) return k_default_wait;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // Rejects trailing text, negatives, NaN (which fails seconds >= 0) and anything above a day. For
  // example, "1.5" gives 1500 ms, and "0" allows a single attempt before ProjectLockedError.
  if (end == text || *end != '\0' || !(seconds >= 0) || seconds > 86400) return k_default_wait;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

ProjectLock::ProjectLock(const fs::path& project_root, std::chrono::milliseconds wait) {
  const fs::path path = get_project_lock_path(project_root);
  std::error_code ec;
  // Without the directory m_fd stays -1, so nothing is held and the destructor closes nothing.
  if (!fs::is_directory(path, ec)) return;
  m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) {
    throw util::FileError(std::string("cannot open the project lock [Errno ") + std::to_string(errno) + "] " +
                              std::strerror(errno),
                          path);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // EINTR is retried like contention. Every throw closes the descriptor first, because the
  // destructor does not run when the constructor throws.
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      ::close(m_fd);
      throw util::FileError(std::string("cannot lock the project [Errno ") + std::to_string(error) + "] " +
                                std::strerror(error),
                            path);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(m_fd);
      throw ProjectLockedError();
    }
    std::this_thread::sleep_for(k_retry_interval);
  }
}

ProjectLock::~ProjectLock() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace korvel::storage
