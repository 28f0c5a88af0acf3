#pragma once

// Writes a ZIP package (an .xlsx file) member by member. Members are deflated with zlib; large
// members are compressed on a worker thread while the caller prepares the next one, and they
// land in the archive in the order they were added.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/xlsx/zip_archive.hpp"

namespace korvel::xlsx {

// Deflate level used for package members: fast, and still within a few percent of the size
// the default level gives on spreadsheet XML.
inline constexpr int k_zip_default_level = 1;

class ZipWriter {
 public:
  // Creates (or truncates) `path`. Throws ZipError when it cannot be opened.
  explicit ZipWriter(const std::filesystem::path& path);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Leaves an unfinished file behind when finish() was not reached; callers write beside the
  // target and remove the file on failure.
  ~ZipWriter();

  // Adds a member; `level` 0 stores it uncompressed. Throws ZipError.
  void add(std::string name, std::string data, int level = k_zip_default_level);
  // Adds a member whose compressed bytes are taken as they are (copied from another archive).
  // `method` is 0 (stored) or 8 (deflated); `crc` and `size` describe the uncompressed data.
  void add_raw(std::string name, std::string compressed, std::uint16_t method, std::uint32_t crc,
               std::uint64_t size);
  // Writes the central directory and closes the file. Throws ZipError.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t offset = 0;
  };
  struct Pending;

  static void put_entry_fields(std::string& out, const Entry& entry, bool zip64);
  void write_pending(Pending& pending);
  void drain(std::size_t max_running);
  void write_bytes(const void* data, std::size_t size);

  std::filesystem::path m_path;
  std::FILE* m_file = nullptr;
  std::uint64_t m_offset = 0;
  std::vector<Entry> m_entries;
  std::vector<std::unique_ptr<Pending>> m_pending;
  bool m_finished = false;
};

}  // namespace korvel::xlsx
