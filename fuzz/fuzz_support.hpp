#pragma once

// What the fuzz targets share: a scratch directory for entry points that read files, kept for
// the life of the process (one file rewritten per input) and removed when it exits.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/util/files.hpp"

namespace korvel::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ::abort();
    static const std::filesystem::path made = pattern;
    ::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return made;
  }();
  return dir;
}

// Writes the input to `relative` under the scratch directory (directories created) and
// returns the file's path.
inline std::filesystem::path write_scratch_file(const std::filesystem::path& relative,
                                                const std::uint8_t* data, std::size_t size) {
  std::filesystem::path path = scratch_dir() / relative;
  std::filesystem::create_directories(path.parent_path());
  util::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));
  return path;
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace korvel::fuzz
