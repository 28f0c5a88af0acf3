#include "korvel/xlsx/zip_archive.hpp"

#include <zip.h>

#include <array>

#include "korvel/util/utf8.hpp"

namespace korvel::xlsx {

namespace {

constexpr const char* k_not_a_zip = "File is not a zip file";

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string libzip_error_text(zip_t* z) {
  const char* text = z ? zip_strerror(z) : nullptr;
  return text ? text : "unknown error";
}

}  // namespace

void ZipArchive::Closer::operator()(zip* z) const {
  if (z) zip_discard(z);
}

ZipArchive::ZipArchive(zip* handle, InflateLimits limits) : m_zip(handle), m_limits(limits) {
  zip_int64_t count = zip_get_num_entries(handle, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(handle, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name) continue;
    m_lower_names.emplace(util::ascii_lower(name), name);
  }
}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

ZipArchive ZipArchive::open(const std::filesystem::path& path, InflateLimits limits) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw ZipError(std::string("No such file or directory: '") + path.string() + "'");
  }
  int error = 0;
  zip_t* handle = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!handle) throw ZipError(k_not_a_zip);
  return ZipArchive(handle, limits);
}

std::vector<std::string> ZipArchive::names() const {
  std::vector<std::string> out;
  zip_int64_t count = zip_get_num_entries(m_zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(m_zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name) out.emplace_back(name);
  }
  return out;
}

std::optional<std::string> ZipArchive::find(std::string_view name) const {
  auto it = m_lower_names.find(util::ascii_lower(name));
  if (it == m_lower_names.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ZipArchive::read(std::string_view name) {
  std::optional<std::string> exact = find(name);
  if (!exact) return std::nullopt;
  zip_int64_t index = zip_name_locate(m_zip.get(), exact->c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(m_zip.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) throw ZipError("Cannot read zip member '" + *exact + "': " + libzip_error_text(m_zip.get()));

  // The declared size only sizes the first allocation; the limits count real bytes.
  zip_stat_t st;
  zip_stat_init(&st);
  std::string out;
  if (zip_stat_index(m_zip.get(), static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    out.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, std::size_t{16} << 20)));
  }
  std::array<char, 1 << 16> buffer;
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      throw ZipError("Bad zip member '" + *exact + "': " + std::string(zip_file_strerror(file.get())));
    }
    if (n == 0) break;
    auto got = static_cast<std::size_t>(n);
    if (out.size() + got > m_limits.max_part_bytes) {
      throw ZipError("Zip member '" + *exact + "' inflates beyond the limit of " + mib(m_limits.max_part_bytes));
    }
    if (m_total + got > m_limits.max_total_bytes) {
      throw ZipError("Workbook inflates beyond the limit of " + mib(m_limits.max_total_bytes));
    }
    m_total += got;
    out.append(buffer.data(), got);
  }
  return out;
}

void copy_zip_with_replacements(const std::filesystem::path& source, const std::filesystem::path& dest,
                                const std::map<std::string, std::string>& replacements) {
  int error = 0;
  std::unique_ptr<zip_t, ZipArchive::Closer> src(zip_open(source.c_str(), ZIP_RDONLY, &error));
  if (!src) throw ZipError(k_not_a_zip);
  std::unique_ptr<zip_t, ZipArchive::Closer> out(zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!out) throw ZipError("Cannot create '" + dest.string() + "'");

  zip_int64_t count = zip_get_num_entries(src.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(src.get(), idx, ZIP_FL_ENC_RAW);
    if (!raw_name) throw ZipError("Bad zip member name: " + libzip_error_text(src.get()));
    std::string name = raw_name;
    zip_source_t* data = nullptr;
    auto replaced = replacements.find(name);
    if (replaced != replacements.end()) {
      data = zip_source_buffer(out.get(), replaced->second.data(), replaced->second.size(), 0);
    } else {
      data = zip_source_zip(out.get(), src.get(), idx, 0, 0, -1);
    }
    if (!data) throw ZipError("Cannot copy zip member '" + name + "': " + libzip_error_text(out.get()));
    zip_int64_t added = zip_file_add(out.get(), name.c_str(), data, ZIP_FL_ENC_GUESS);
    if (added < 0) {
      zip_source_free(data);
      throw ZipError("Cannot copy zip member '" + name + "': " + libzip_error_text(out.get()));
    }
    if (zip_set_file_compression(out.get(), static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, 0) != 0) {
      throw ZipError("Cannot compress zip member '" + name + "': " + libzip_error_text(out.get()));
    }
  }
  zip_t* handle = out.release();
  if (zip_close(handle) != 0) {
    std::string message = libzip_error_text(handle);
    zip_discard(handle);
    throw ZipError("Cannot write '" + dest.string() + "': " + message);
  }
}

}  // namespace korvel::xlsx
