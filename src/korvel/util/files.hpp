#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

namespace fs = std::filesystem;

// A failed file operation; `what()` is "{message}: '{path}'" like Python's OSError text.
class FileError : public std::runtime_error {
 public:
  FileError(const std::string& message, const fs::path& path);
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Whole file as bytes. Throws FileError (missing file, a directory, unreadable).
std::string read_file(const fs::path& path);

// Owns one file descriptor and closes it when it goes (or on reset); -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return m_fd; }
  void reset();
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// A regular file this process may execute.
bool is_executable_file(const fs::path& path);
// The first executable `name` in the directories of `search_path` (a PATH value; an empty entry
// is the current directory); nothing when no directory holds one.
std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path);

// Whether the path exists / is a directory (following links); false when it cannot be told.
bool path_exists(const fs::path& path);
bool path_is_dir(const fs::path& path);
// Writes the bytes as they are (truncating). Throws FileError.
void write_file(const fs::path& path, std::string_view content);
// Opens the file for appending (creating it), writes the bytes and closes it again, so that
// nothing holds the file between two appends. Throws FileError.
void append_file(const fs::path& path, std::string_view content);
// Writes beside the target and renames into place, so readers see the old or the new file,
// never a part. A link at `path` keeps pointing where it did: the file it names is replaced.
// Throws FileError; the temporary file is removed on failure.
void write_file_atomic(const fs::path& path, std::string_view content);

// Where a link at `path` finally leads (links of the last component followed, relative ones
// from the link's folder); `path` itself when it is no link. The result need not exist.
// Throws FileError on a loop of links.
fs::path resolve_final_link(const fs::path& path);

// A fresh name beside `target` to prepare its replacement under:
// ".{name}.korvel-{pid}-{random}{suffix}", owned by this process.
fs::path staging_sibling(const fs::path& target, std::string_view suffix = ".tmp");

// The siblings of `target` named as staging_sibling names them with `suffix` whose process no
// longer runs: what killed runs left behind.
std::vector<fs::path> stale_siblings(const fs::path& target, std::string_view suffix = ".tmp");

// Removes the staging siblings of `target` that processes no longer running left behind (a
// killed run); those of live processes are left alone. Best effort: failures are logged.
void remove_stale_staging(const fs::path& target);
// Removes the tree at `path` on a thread of its own while the caller goes on; the process waits
// for it when it exits. `on_error` is called (on that thread) with the error when it fails.
void remove_all_in_background(fs::path path, void (*on_error)(const fs::path&, const std::error_code&));
// Returns once every removal started in the background so far has ended.
void wait_for_background_work();

// The running program's file; empty when the system does not tell.
fs::path executable_path();

// `path` made absolute and lexically normal, without resolving links.
fs::path absolute_path(const fs::path& path);

}  // namespace korvel::util
