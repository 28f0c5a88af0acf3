#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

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
// Writes the bytes as they are (truncating). Throws FileError.
void write_file(const fs::path& path, std::string_view content);
// Writes beside the target and renames into place, so readers see the old or the new file,
// never a part. Throws FileError; the temporary file is removed on failure.
void write_file_atomic(const fs::path& path, std::string_view content);
// Removes the tree at `path` on a thread of its own while the caller goes on; the process waits
// for it when it exits. `on_error` is called (on that thread) with the error when it fails.
void remove_all_in_background(fs::path path, void (*on_error)(const fs::path&, const std::error_code&));

// `path` made absolute and lexically normal, without resolving links.
fs::path absolute_path(const fs::path& path);

}  // namespace korvel::util
