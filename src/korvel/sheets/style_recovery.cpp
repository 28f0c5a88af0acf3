/*
 * Reads a workbook and, when that read fails with a stylesheet error, reads a repaired temporary
 * copy instead. TempFile makes a uniquely named file in the system temp directory and deletes it
 * when it goes out of scope; a failed delete is only logged. The retry happens only when the error
 * text holds the marker, the styles member has exactly the expected path, and replacing the two
 * bad values changes it. Every other case rethrows the first error.
 */
#include "korvel/sheets/style_recovery.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <string>

#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/zip_archive.hpp"

namespace korvel::sheets {

namespace {

// A temporary file that is removed when it goes out of scope.
class TempFile {
 public:
  TempFile() {
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    std::string pattern = (dir / (std::string(SANITIZED_COPY_PREFIX) + "XXXXXX.xlsx")).string();
    // The suffix length 5 keeps ".xlsx" after the six X's; the descriptor is closed at once
    // because only the path is needed.
    int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) throw xlsx::ZipError("Cannot create a temporary file in " + dir.string());
    ::close(fd);
    m_path = pattern;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
    if (ec) {
      util::log_debug(
          "Failed to remove sanitized workbook copy. operation=xlsx.reader.cleanup_sanitized_copy entity=" +
          m_path.string() + " reason=OSError: " + ec.message());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace

LoadedWorkbook load_workbook_with_stylesheet_recovery(const std::filesystem::path& path, xlsx::ReadMode mode,
                                                      const xlsx::ReaderLimits& limits) {
  try {
    return LoadedWorkbook{xlsx::read_workbook(path, mode, limits), false};
  } catch (const xlsx::WorkbookReadError& first) {
    // The message is lower-cased first, so the marker matches in any case.
    if (util::ascii_lower(first.what()).find(STYLE_LOAD_FAILURE_MARKER) == std::string::npos) throw;
    xlsx::ZipArchive zip = xlsx::ZipArchive::open(path, limits.inflate);
    std::optional<std::string> member = zip.find(STYLES_XML_PATH);
    // The repaired member is written back under STYLES_XML_PATH, so a member found under any other
    // name is not repaired.
    if (!member || *member != STYLES_XML_PATH) throw;
    std::optional<std::string> styles = zip.read(STYLES_XML_PATH);
    if (!styles) throw;
    std::string repaired = util::replace_all(*styles, INVALID_BORDER_STYLE_XML, SANITIZED_BORDER_STYLE_XML);
    repaired = util::replace_all(repaired, INVALID_COLOR_RGB_XML, SANITIZED_COLOR_RGB_XML);
    // An unchanged stylesheet means the failure has some other cause.
    if (repaired == *styles) throw;
    TempFile copy;
    xlsx::copy_zip_with_replacements(path, copy.path(), {{std::string(STYLES_XML_PATH), repaired}});
    // The copy is deleted when `copy` leaves scope, after this read has returned.
    return LoadedWorkbook{read_workbook(copy.path(), mode, limits), true};
  }
}

}  // namespace korvel::sheets
