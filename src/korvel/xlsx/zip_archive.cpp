/*
 * Opens a ZIP file by mapping it read-only, finds its end-of-central-directory record (following
 * the ZIP64 records when a field is saturated), and builds a list of entries with an index by
 * exact name. ZipArchive adds a lowercase-name table for case-insensitive lookup and reads members
 * stored or deflated. Each read counts inflated bytes against per-part and per-archive limits, and
 * can check the CRC. The running total in m_total is shared by every read on one archive object.
 * copy_zip_with_replacements rewrites an archive through ZipWriter, giving replaced members new
 * content and copying the rest still compressed.
 */
#include "korvel/xlsx/zip_archive.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/zip_format.hpp"
#include "korvel/xlsx/zip_writer.hpp"

namespace korvel::xlsx {

namespace {

using namespace zip_format;

// Every failure in open after the existence check reports this same message, whether opening,
// stat, mapping or parsing failed.
constexpr const char* k_not_a_zip = "File is not a zip file";

// Whole mebibytes, rounded down: 3,145,727 bytes gives "2 MiB", since 3 MiB is 3,145,728.
std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Little-endian reads. The caller must already have checked that the bytes lie inside the mapping.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}

// One central directory record. Sizes and offset are 64-bit so that ZIP64 values replace the
// 32-bit ones in place.
struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

}  // namespace

// The file is mapped read-only; members are located through the central directory.
struct ZipArchive::Impl {
  // Stays open for as long as the mapping does; the destructor unmaps first, then closes.
  int fd = -1;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<Entry> entries;
  // Built after all entries are read. With duplicate names, emplace keeps the first entry's
  // position.
  std::map<std::string, std::size_t, std::less<>> index;  // exact name -> entry

  ~Impl() {
    if (data) munmap(const_cast<unsigned char*>(data), size);
    if (fd >= 0) ::close(fd);
  }

  // Subtracts instead of adding so that huge values cannot wrap: with size 100, offset 90 and
  // length 20, the test is 20 <= 10, which is false.
  bool in_bounds(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size && length <= size - offset;
  }

  // Parses the end records and the central directory; false when the file is no archive.
  bool parse() {
    // Searches backward from the last place the record can start, over at most 0xffff further
    // bytes, the longest archive comment. The match nearest the end wins.
    if (size < k_end_of_central_size) return false;
    std::size_t lowest = size > k_end_of_central_size + 0xffff ? size - k_end_of_central_size - 0xffff : 0;
    std::size_t end = std::string::npos;
    for (std::size_t pos = size - k_end_of_central_size + 1; pos-- > lowest;) {
      if (get32(data + pos) == k_end_of_central_sig) {
        end = pos;
        break;
      }
    }
    if (end == std::string::npos) return false;
    const unsigned char* eocd = data + end;
    std::uint64_t count = get16(eocd + 10);
    std::uint64_t directory_size = get32(eocd + 12);
    std::uint64_t directory_offset = get32(eocd + 16);
    // A field that is all ones means the real value is in the ZIP64 end record. Its locator sits
    // 20 bytes before this record, and reading offsets 32 to 48 needs 56 bytes.
    if (count == 0xffff || directory_size == k_max32 || directory_offset == k_max32) {
      if (end < 20 || get32(data + end - 20) != k_zip64_locator_sig) return false;
      std::uint64_t zip64_end = get64(data + end - 20 + 8);
      if (!in_bounds(zip64_end, 56) || get32(data + zip64_end) != k_zip64_end_sig) return false;
      count = get64(data + zip64_end + 32);
      directory_size = get64(data + zip64_end + 40);
      directory_offset = get64(data + zip64_end + 48);
    }
    if (!in_bounds(directory_offset, directory_size)) return false;
    // Each record takes at least a header's size, so a larger count cannot fit the directory. This
    // also keeps reserve from asking for a forged huge count.
    if (count > directory_size / k_central_header_size) return false;
    entries.reserve(static_cast<std::size_t>(count));
    std::uint64_t pos = directory_offset;
    std::uint64_t directory_end = directory_offset + directory_size;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (pos + k_central_header_size > directory_end) return false;
      const unsigned char* h = data + pos;
      if (get32(h) != k_central_header_sig) return false;
      Entry entry;
      entry.flags = get16(h + 8);
      entry.method = get16(h + 10);
      entry.crc = get32(h + 16);
      entry.compressed_size = get32(h + 20);
      entry.size = get32(h + 24);
      std::size_t name_length = get16(h + 28);
      std::size_t extra_length = get16(h + 30);
      std::size_t comment_length = get16(h + 32);
      entry.local_offset = get32(h + 42);
      std::uint64_t record = k_central_header_size + name_length + extra_length + comment_length;
      // The record's name, extra field and comment must all end inside the directory before the
      // name is copied.
      if (pos + record > directory_end) return false;
      entry.name.assign(reinterpret_cast<const char*>(h + k_central_header_size), name_length);
      // Runs after the 32-bit fields are stored, because only fields still holding all ones are
      // taken from the extra data.
      read_zip64_extra(h + k_central_header_size + name_length, extra_length, entry);
      entries.push_back(std::move(entry));
      pos += record;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].name, i);
    return true;
  }

  // The ZIP64 extra field carries the sizes and offset whose 32-bit fields are all ones.
  static void read_zip64_extra(const unsigned char* extra, std::size_t length, Entry& entry) {
    std::size_t pos = 0;
    while (pos + 4 <= length) {
      std::uint16_t id = get16(extra + pos);
      std::size_t field_length = get16(extra + pos + 2);
      if (pos + 4 + field_length > length) return;
      if (id == 0x0001) {
        const unsigned char* p = extra + pos + 4;
        std::size_t left = field_length;
        auto take = [&](std::uint64_t& value) {
          // The values appear in this fixed order, and only for fields saturated in the header.
          // When fewer than 8 bytes remain, the field keeps all ones.
          if (value != k_max32 || left < 8) return;
          value = get64(p);
          p += 8;
          left -= 8;
        };
        take(entry.size);
        take(entry.compressed_size);
        take(entry.local_offset);
        return;
      }
      pos += 4 + field_length;
    }
  }

  // The stored bytes of `entry`, found through its local header.
  std::string_view stored_bytes(const Entry& entry) const {
    // The data starts after the local header's own name and extra lengths (offsets 26 and 28),
    // which can differ from the central ones. The length comes from the central directory.
    if (!in_bounds(entry.local_offset, k_local_header_size) ||
        get32(data + entry.local_offset) != k_local_header_sig) {
      throw ZipError("Bad zip member '" + entry.name + "': bad local file header");
    }
    const unsigned char* h = data + entry.local_offset;
    std::uint64_t start = entry.local_offset + k_local_header_size + get16(h + 26) + get16(h + 28);
    if (!in_bounds(start, entry.compressed_size)) {
      throw ZipError("Bad zip member '" + entry.name + "': truncated data");
    }
    return {reinterpret_cast<const char*>(data + start), static_cast<std::size_t>(entry.compressed_size)};
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl, InflateLimits limits)
    : m_impl(std::move(impl)), m_limits(limits) {
  // Maps lowercased names to exact names. When two names differ only by case, emplace keeps the
  // first.
  for (const Entry& entry : m_impl->entries) m_lower_names.emplace(util::ascii_lower(entry.name), entry.name);
}

// An atomic cannot be moved, so its current value is loaded into the new object.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : m_impl(std::move(other.m_impl)),
      m_limits(other.m_limits),
      m_total(other.m_total.load()),
      m_lower_names(std::move(other.m_lower_names)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  m_impl = std::move(other.m_impl);
  m_limits = other.m_limits;
  m_total = other.m_total.load();
  m_lower_names = std::move(other.m_lower_names);
  return *this;
}
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::open(const std::filesystem::path& path, InflateLimits limits) {
  std::error_code ec;
  // The error code is ignored; any failure here is reported as a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ZipError(std::string("No such file or directory: '") + path.string() + "'");
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->fd < 0) throw ZipError(k_not_a_zip);
  struct stat st {};
  // An empty file is refused before mmap, which cannot map zero bytes.
  if (fstat(impl->fd, &st) != 0 || st.st_size <= 0) throw ZipError(k_not_a_zip);
  impl->size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, impl->size, PROT_READ, MAP_PRIVATE, impl->fd, 0);
  if (mapped == MAP_FAILED) throw ZipError(k_not_a_zip);
  impl->data = static_cast<const unsigned char*>(mapped);
  if (!impl->parse()) throw ZipError(k_not_a_zip);
  return ZipArchive(std::move(impl), limits);
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  out.reserve(m_impl->entries.size());
  for (const Entry& entry : m_impl->entries) out.push_back(entry.name);
  return out;
}

std::optional<std::string> ZipArchive::find(std::string_view name) const {
  auto it = m_lower_names.find(util::ascii_lower(name));
  if (it == m_lower_names.end()) return std::nullopt;
  return it->second;
}

// Returns 0 for an absent member. The value is the header's claim, not a count of real bytes.
std::uint64_t ZipArchive::declared_size(std::string_view name) const {
  std::optional<std::string> exact = find(name);
  if (!exact) return 0;
  auto found = m_impl->index.find(*exact);
  return found == m_impl->index.end() ? 0 : m_impl->entries[found->second].size;
}

// Indexes in the order of names(). at() throws std::out_of_range past the end.
ZipArchive::RawMember ZipArchive::raw(std::size_t index) const {
  const Entry& entry = m_impl->entries.at(index);
  return {m_impl->stored_bytes(entry), entry.method, entry.crc, entry.size};
}

// Returns nullopt only when no member matches the name; every other failure throws ZipError.
std::optional<std::string> ZipArchive::read(std::string_view name) {
  std::optional<std::string> exact = find(name);
  if (!exact) return std::nullopt;
  auto found = m_impl->index.find(*exact);
  if (found == m_impl->index.end()) return std::nullopt;
  const Entry& entry = m_impl->entries[found->second];
  auto bad = [&](const std::string& why) { return ZipError("Bad zip member '" + entry.name + "': " + why); };
  if (entry.flags & 0x0001) throw bad("encrypted members are not supported");
  if (entry.method != 0 && entry.method != 8) {
    throw bad("unsupported compression method " + std::to_string(entry.method));
  }
  std::string_view stored = m_impl->stored_bytes(entry);

  // The declared size only sizes the first allocation; the limits count real bytes.
  auto account = [&](std::size_t produced_total, std::size_t got) {
    if (produced_total > m_limits.max_part_bytes) {
      throw ZipError("Zip member '" + entry.name + "' inflates beyond the limit of " +
                     mib(m_limits.max_part_bytes));
    }
    if (m_total.fetch_add(got) + got > m_limits.max_total_bytes) {
      throw ZipError("Workbook inflates beyond the limit of " + mib(m_limits.max_total_bytes));
    }
  };
  std::string out;
  if (entry.method == 0) {
    account(stored.size(), stored.size());
    out.assign(stored);
  } else {
    // Reserves the declared size, but at most 16 MiB and at most the part limit; a member
    // declaring 1 GiB starts with 16 MiB.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
        {entry.size, std::uint64_t{16} << 20, static_cast<std::uint64_t>(m_limits.max_part_bytes)})));
    z_stream zs{};
    // A negative window size selects raw deflate data without a zlib header, which is how ZIP
    // stores it.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw bad("cannot start decompression");
    struct End {
      z_stream* zs;
      ~End() { inflateEnd(zs); }
    } end{&zs};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
    std::size_t in_left = stored.size();
    // avail_in is a uInt, so members larger than its maximum are fed in pieces.
    constexpr std::size_t chunk = std::numeric_limits<uInt>::max();
    std::array<char, 1 << 16> buffer;
    for (;;) {
      if (zs.avail_in == 0 && in_left > 0) {
        zs.avail_in = static_cast<uInt>(std::min(in_left, chunk));
        in_left -= zs.avail_in;
      }
      // Inflate straight into the result while it has room, else through the buffer.
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(buffer.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      std::size_t got = buffer.size() - zs.avail_out;
      if (got > 0) {
        account(out.size() + got, got);
        out.append(buffer.data(), got);
      }
      if (rc == Z_STREAM_END) break;
      // No output room was the problem only while input remained. With all input used, the stream
      // ended without its end marker.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_left == 0) throw bad("truncated data");
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw bad(zs.msg ? zs.msg : "invalid compressed data");
    }
  }
  if (m_limits.verify_checksums) {
    // Checked over the output of either method, so stored members are verified too.
    auto crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<z_size_t>(out.size())));
    if (crc != entry.crc) throw bad("CRC error");
  }
  return out;
}

// Replacement keys must match member names exactly, with case. Names and raw indexes line up
// because both follow the central directory order.
void copy_zip_with_replacements(const std::filesystem::path& source, const std::filesystem::path& dest,
                                const std::map<std::string, std::string>& replacements) {
  ZipArchive src = ZipArchive::open(source);
  ZipWriter out(dest);
  std::vector<std::string> names = src.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto replaced = replacements.find(names[i]);
    if (replaced != replacements.end()) {
      out.add(names[i], replaced->second);
    } else {
      ZipArchive::RawMember member = src.raw(i);
      // Copied as stored, without inflating, keeping the original method, CRC and size.
      out.add_raw(names[i], std::string(member.compressed), member.method, member.crc, member.size);
    }
  }
  out.finish();
}

}  // namespace korvel::xlsx
