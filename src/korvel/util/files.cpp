/*
 * These functions wrap POSIX file calls and report each failure as a FileError that carries the
 * errno text and the path. write_file_atomic writes into a hidden staging sibling in the target's
 * directory, syncs it and renames it over the target, so a reader sees either the old file or the
 * whole new one. Each staging name embeds the writer's process id, so stale_siblings can later
 * find leftovers whose owner is no longer running. Background removals are kept in one static
 * BackgroundWork, which is waited for when static objects are destroyed or when
 * wait_for_background_work is called.
 */
#include "korvel/util/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <vector>

#include "korvel/util/log.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::util {

FileError::FileError(const std::string& message, const fs::path& path)
    : std::runtime_error(message + ": '" + path.string() + "'"), m_path(path) {}

namespace {

// Reads errno at throw time, so callers that detect a failure themselves (EISDIR, ELOOP) set errno
// just before calling.
[[noreturn]] void throw_errno(const fs::path& path) {
  throw FileError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno), path);
}

void write_all(int fd, std::string_view content, const fs::path& path) {
  const char* p = content.data();
  std::size_t left = content.size();
  // A write may take fewer bytes than asked, so the loop advances by what was written; EINTR
  // retries the same chunk.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(path);
  // Opening a directory read-only succeeds, so it is rejected here and reported like any other
  // errno failure.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_errno(path);
  }
  std::string out;
  // The size only sizes the reservation: reading runs until read returns 0, so files that report
  // size 0 or grow while being read still come back whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_file(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(path);
  write_all(fd.get(), content, path);
  // The descriptor is released so that the result of close, where a delayed write error can
  // appear, is checked and thrown.
  if (::close(fd.release()) != 0) throw_errno(path);
}

void append_file(const fs::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(path);
  write_all(fd.get(), content, path);
  if (::close(fd.release()) != 0) throw_errno(path);
}

void write_file_atomic(const fs::path& requested, std::string_view content) {
  // Resolving first makes the rename replace the file a symlink points to rather than the link
  // itself.
  const fs::path path = resolve_final_link(requested);
  // The staging file sits in the same directory, so the rename stays within one filesystem.
  const fs::path tmp = staging_sibling(path);
  try {
    {
      // O_EXCL fails on an existing name instead of writing into a file someone else created.
      UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd.get() < 0) throw_errno(tmp);
      write_all(fd.get(), content, tmp);
      // Data reaches the disk before the name points at it.
      if (::fsync(fd.get()) != 0) throw_errno(tmp);
      if (::close(fd.release()) != 0) throw_errno(tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno(path);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

namespace {

// Removals that must finish before the process does: waited for when static objects are
// destroyed. Those already done are collected as the next one starts, so a long-lived process
// does not pile up finished pieces.
class BackgroundWork {
 public:
  ~BackgroundWork() { wait(); }
  void start(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    // Finished removals are dropped here so the list holds only running ones.
    std::erase_if(m_jobs, [](const ParallelPiece& job) { return job.done(); });
    m_jobs.emplace_back(std::move(work));
  }
  void wait() {
    std::list<ParallelPiece> jobs;
    {
      std::lock_guard lock(m_mutex);
      jobs.swap(m_jobs);
    }
    jobs.clear();  // each piece is waited for as it goes; they report their own failures
  }

 private:
  std::mutex m_mutex;
  std::list<ParallelPiece> m_jobs;
};

BackgroundWork& background_work() {
  static BackgroundWork work;
  return work;
}

}  // namespace

void remove_all_in_background(fs::path path, void (*on_error)(const fs::path&, const std::error_code&)) {
  background_work().start([path = std::move(path), on_error] {
    std::error_code ec;
    fs::remove_all(path, ec);
    // on_error may be null, in which case failures go unreported.
    if (ec && on_error) on_error(path, ec);
  });
}

void wait_for_background_work() { background_work().wait(); }

fs::path resolve_final_link(const fs::path& path) {
  fs::path current = path;
  // After 40 links the chain is treated as a loop and ELOOP is thrown.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that cannot be examined, such as a missing one, is returned as it stands.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) throw FileError("[Errno " + std::to_string(ec.value()) + "] " + ec.message(), current);
    // A relative target is taken from the link's directory: /a/b pointing to c gives /a/c.
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  errno = ELOOP;
  throw_errno(path);
}

namespace {

constexpr std::string_view k_staging_tag = ".korvel-";
constexpr std::string_view k_staging_suffix = ".tmp";

bool process_alive(long pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists under another user. errno is read only
  // when kill fails.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

// For /d/book with pid 123 the name is /d/.book.korvel-123- plus 8 random hex digits plus the
// suffix.
fs::path staging_sibling(const fs::path& target, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char tag[64];
  std::snprintf(tag, sizeof tag, "%s%ld-%08llx", k_staging_tag.data(), static_cast<long>(::getpid()),
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return target.parent_path() / ("." + target.filename().string() + tag + std::string(suffix));
}

std::vector<fs::path> stale_siblings(const fs::path& target, std::string_view suffix) {
  const std::string prefix = "." + target.filename().string() + std::string(k_staging_tag);
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::vector<fs::path> stale;
  std::error_code ec;
  // Iteration stops at the first error; an unreadable folder gives an empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    // Without a '-' after the pid the owner takes the rest of the name, which then holds
    // non-digits and is skipped.
    const std::string owner = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
    // At most 9 digits keeps std::stol within range; the staging files of live processes, this one
    // included, are kept.
    if (owner.empty() || owner.size() > 9 || owner.find_first_not_of("0123456789") != std::string::npos)
      continue;
    if (!process_alive(std::stol(owner))) stale.push_back(it->path());
  }
  return stale;
}

void remove_stale_staging(const fs::path& target) {
  for (const fs::path& path : stale_siblings(target, k_staging_suffix)) {
    std::error_code removed;
    fs::remove_all(path, removed);
    // A failed removal is only logged, so cleanup never stops the caller.
    if (removed) {
      log_debug(
          "Failed to remove what a killed run left behind. operation=util.remove_stale_staging entity=" +
          path.string() + " reason=OSError: " + removed.message());
    }
  }
}

fs::path executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // An empty path means the executable could not be found through /proc.
  if (!ec && !self.empty()) return self;
  return {};
}

fs::path absolute_path(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

// Errors while checking count as false rather than throwing.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool path_is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void UniqueFd::reset() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
  for (const std::string& dir : split(search_path, ':')) {
    // An empty search-path entry stands for the current directory; the first executable match
    // wins.
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace korvel::util
