#pragma once

// Read access to a ZIP package (an .xlsx file) with hard limits on what may be inflated, and
// a copy helper that rewrites selected members. The archive is parsed here directly (central
// directory, stored and deflated members, ZIP64) and inflated with zlib.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::xlsx {

// A package that cannot be opened or a member that cannot be read.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Caps on inflated bytes, counted as they are produced (never trusting the sizes the archive
// declares), so that a crafted member cannot exhaust memory.
struct InflateLimits {
  std::size_t max_part_bytes = std::size_t{256} << 20;
  std::size_t max_total_bytes = std::size_t{768} << 20;
  // Whether a member's CRC-32 must match what the archive declares. Only the fuzz targets turn it
  // off, so that mutated members reach the parsers.
  bool verify_checksums = true;
};

class ZipArchive {
 public:
  // Throws ZipError("File is not a zip file") when the file is not a readable archive.
  static ZipArchive open(const std::filesystem::path& path, InflateLimits limits = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Member names in archive order.
  std::vector<std::string> names() const;
  // Exact name of the member matching `name` without regard to case, if any.
  std::optional<std::string> find(std::string_view name) const;
  // Inflated content of the member (matched without regard to case); std::nullopt when absent.
  // Throws ZipError when the member is corrupt or exceeds a limit. Members may be read on
  // several threads at once; the limits count them all.
  std::optional<std::string> read(std::string_view name);
  std::size_t inflated_total() const { return m_total.load(); }
  // The uncompressed size the archive declares for a member (untrusted; 0 when absent).
  std::uint64_t declared_size(std::string_view name) const;

  // A member as stored: its compressed bytes and what describes them.
  struct RawMember {
    std::string_view compressed;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
  };
  // Member `index` (archive order) as stored, without inflating it. Throws ZipError.
  RawMember raw(std::size_t index) const;

  struct Impl;

 private:
  ZipArchive(std::unique_ptr<Impl> impl, InflateLimits limits);
  std::unique_ptr<Impl> m_impl;
  InflateLimits m_limits;
  std::atomic<std::size_t> m_total{0};
  std::map<std::string, std::string> m_lower_names;  // lower-cased name -> name
};

// Writes a copy of the archive at `source` to `dest`, every member in order, with the members
// named in `replacements` (exact names) given new content. Replaced members are deflated.
// Throws ZipError.
void copy_zip_with_replacements(const std::filesystem::path& source, const std::filesystem::path& dest,
                                const std::map<std::string, std::string>& replacements);

}  // namespace korvel::xlsx
