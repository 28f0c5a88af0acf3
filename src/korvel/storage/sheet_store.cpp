#include "korvel/storage/sheet_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/row_parser.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

// Python's str.strip() whitespace within ASCII.
bool is_ascii_space(unsigned char c) {
  // The range covers \t, \n, \v, \f and \r; 0x1c-0x1f are the ASCII separators that Python's strip
  // also removes.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// The line without surrounding whitespace. Non-ASCII whitespace (rare) goes through the full
// Unicode strip into `scratch`.
std::string_view trim_line(std::string_view line, std::string& scratch) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && is_ascii_space(static_cast<unsigned char>(line[begin]))) ++begin;
  while (end > begin && is_ascii_space(static_cast<unsigned char>(line[end - 1]))) --end;
  line = line.substr(begin, end - begin);
  // A non-ASCII byte at either end may begin a Unicode space, so only then is py_strip used. The
  // result is then a view into scratch, valid until the next call with the same scratch.
  if (!line.empty() &&
      (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    scratch = util::py_strip(line);
    return scratch;
  }
  return line;
}

// Iterates the physical lines of a text with universal newlines ("\n", "\r\n", "\r"),
// numbered from 1.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : m_text(text) {}

  bool next(std::string_view& line) {
    // Text that ends in a newline yields no trailing empty line.
    if (m_pos >= m_text.size()) return false;
    std::size_t end = m_text.find_first_of("\r\n", m_pos);
    if (end == std::string_view::npos) {
      line = m_text.substr(m_pos);
      m_pos = m_text.size();
    } else {
      line = m_text.substr(m_pos, end - m_pos);
      m_pos = end + 1;
      if (m_text[end] == '\r' && m_pos < m_text.size() && m_text[m_pos] == '\n') ++m_pos;
    }
    ++m_number;
    return true;
  }

  std::size_t number() const { return m_number; }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
  std::size_t m_number = 0;
};

std::string sheet_path_text(const fs::path& path) { return path.string(); }

[[noreturn]] void throw_read_error(const fs::path& path) {
  // Uses errno as it is at the call, so callers throw right after the failing call or set errno
  // themselves, as the directory case does.
  throw util::FileError(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno), path);
}

// The start of a file up to the end of its first line that is not blank (the whole file when
// every line is blank): all that the metadata of line 1 needs, without reading a large sheet
// whole. Fails as util::read_file does.
std::string read_through_first_line(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_read_error(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_read_error(path);
  // open() with O_RDONLY accepts a directory, so fstat catches it and reports EISDIR.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_read_error(path);
  }
  std::string text;
  std::string scratch;
  // line_start is the start of the first line not yet known to be complete; a line split across
  // reads is scanned again from there once more bytes arrive.
  std::size_t line_start = 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_read_error(path);
    }
    // At end of file the whole text is returned, including an unterminated last line.
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    while (true) {
      std::size_t end = text.find_first_of("\r\n", line_start);
      if (end == std::string::npos) break;
      // Returns as soon as one non-blank line is complete. The text may run into later lines,
      // which read_sheet_meta never reaches because it stops at the first non-blank line.
      if (!trim_line(std::string_view(text).substr(line_start, end - line_start), scratch).empty())
        return text;
      line_start = end + 1;
    }
  }
}

[[noreturn]] void throw_invalid_json(const fs::path& path, std::size_t line, const std::exception& error) {
  throw SheetDataError(
      "Invalid JSON in " + sheet_path_text(path) + " at line " + std::to_string(line) + ": " + error.what(),
      path, line);
}

[[noreturn]] void throw_invalid_row(const fs::path& path, std::size_t line) {
  throw SheetDataError(
      "Invalid row in " + sheet_path_text(path) + " at line " + std::to_string(line) + ": expected object",
      path, line);
}

}  // namespace

SheetDataError::SheetDataError(const std::string& message, fs::path path, std::size_t line)
    : std::runtime_error(message), m_path(std::move(path)), m_line(line) {}

// Accepts an integer, or a text made only of ASCII digits: "007" gives 7, while "-3", " 7" and ""
// give nullopt. Digit texts beyond the int64 range make from_chars fail, which also gives nullopt.
std::optional<std::int64_t> normalize_sheet_index(const util::Json& value) {
  if (value.is_int()) return value.as_int();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.as_string();
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// True only for an object in which some key of META_FORMATTING_MEANINGFUL_KEYS has a Python-truthy
// value; an empty or all-false object is not meaningful.
bool is_meaningful_formatting(const util::Json& formatting) {
  if (!formatting.is_object()) return false;
  for (std::string_view key : META_FORMATTING_MEANINGFUL_KEYS) {
    const util::Json* member = formatting.as_object().find(key);
    if (member != nullptr && util::python_truthy(*member)) return true;
  }
  return false;
}

// Keeps member order. Drops formatting that is not meaningful and an index that does not
// normalize, turns a digit text such as "3" into 3, and passes every other key unchanged.
util::JsonObject normalize_sheet_meta(const util::JsonObject& meta) {
  util::JsonObject out;
  for (const auto& m : meta) {
    if (m.key == META_FORMATTING_KEY) {
      if (is_meaningful_formatting(m.value)) out.members().push_back(m);
    } else if (m.key == META_SHEET_INDEX_KEY) {
      if (auto index = normalize_sheet_index(m.value)) out.members().push_back({m.key, util::Json(*index)});
    } else {
      out.members().push_back(m);
    }
  }
  return out;
}

util::JsonObject read_sheet_meta(const fs::path& data_path, const SheetWarningCallback& on_warning) {
  if (!util::path_exists(data_path)) return {};
  std::string text = read_through_first_line(data_path);
  LineCursor cursor(text);
  std::string_view raw;
  std::string scratch;
  while (cursor.next(raw)) {
    std::string_view line = trim_line(raw, scratch);
    if (line.empty()) continue;
    util::Json doc;
    // Only the general parser is used here, and a malformed line gives a warning with empty _meta
    // instead of an error.
    try {
      doc = util::parse_json(line);
    } catch (const util::JsonParseError&) {
      if (on_warning) {
        on_warning("Invalid JSON while reading metadata in " + sheet_path_text(data_path) + " at line " +
                   std::to_string(cursor.number()) + "; using empty _meta.");
      }
      return {};
    }
    // Only the first non-blank line is examined; if it is not an object or has no _meta, the file
    // has no metadata.
    if (!doc.is_object()) return {};
    util::JsonObject& obj = doc.as_object();
    util::Json* meta = obj.find(META_KEY);
    if (meta == nullptr) return {};
    if (!meta->is_object()) {
      if (on_warning) {
        on_warning("Invalid _meta in " + sheet_path_text(data_path) + " at line " +
                   std::to_string(cursor.number()) + ": expected object, got " +
                   std::string(meta->kind_name()) + "; using empty _meta.");
      }
      return {};
    }
    return std::move(meta->as_object());
  }
  return {};
}

SheetData read_sheet_data(const fs::path& data_path) {
  SheetData out;
  if (!util::path_exists(data_path)) return out;
  std::string text = util::read_file(data_path);
  LineCursor cursor(text);
  std::string_view raw;
  std::string scratch;
  while (cursor.next(raw)) {
    std::string_view line = trim_line(raw, scratch);
    if (line.empty()) continue;
    util::JsonObject obj;
    // The fast parser declines anything but flat scalar rows. util::parse_json then parses the
    // line or supplies the error message, and a valid non-object is rejected as an invalid row.
    if (!try_parse_flat_row(line, obj)) {
      util::Json doc;
      try {
        doc = util::parse_json(line);
      } catch (const util::JsonParseError& error) {
        throw_invalid_json(data_path, cursor.number(), error);
      }
      if (!doc.is_object()) throw_invalid_row(data_path, cursor.number());
      obj = std::move(doc.as_object());
    }
    if (cursor.number() == 1) {
      if (util::Json* meta = obj.find(META_KEY)) {
        if (meta->is_object()) {
          const util::JsonObject& m = meta->as_object();
          if (const util::Json* formatting = m.find(META_FORMATTING_KEY);
              formatting && formatting->is_object()) {
            out.formatting = formatting->as_object();
          }
          if (const util::Json* index = m.find(META_SHEET_INDEX_KEY))
            out.sheet_index = normalize_sheet_index(*index);
        }
        continue;
      }
    }
    out.rows.push_back(std::move(obj));
  }
  return out;
}

std::size_t rows_taken_for_meta(std::span<const util::JsonObject> rows,
                                const std::optional<util::JsonObject>& meta) {
  // meta_line is true exactly when serialize_sheet would write a metadata line. For example, with
  // meta {formatting: {}} and a first row holding "_meta", no metadata line is written and the
  // result is 1.
  bool meta_line = false;
  if (meta) {
    for (const auto& m : *meta) {
      if (m.key == META_FORMATTING_KEY    ? is_meaningful_formatting(m.value)
          : m.key == META_SHEET_INDEX_KEY ? normalize_sheet_index(m.value).has_value()
                                          : true) {
        meta_line = true;
        break;
      }
    }
  }
  // Without a metadata line the first row is line 1, which the reader takes for metadata when
  // it has a "_meta" member.
  return !meta_line && !rows.empty() && rows.front().contains(META_KEY) ? 1 : 0;
}

std::string serialize_sheet(std::span<const util::JsonObject> rows,
                            const std::optional<util::JsonObject>& meta) {
  std::string out;
  const util::JsonFormat format;
  if (meta && !meta->empty()) {
    util::JsonObject normalized = normalize_sheet_meta(*meta);
    if (!normalized.empty()) {
      util::JsonObject line;
      line.members().push_back({std::string(META_KEY), util::Json(std::move(normalized))});
      util::dump_json_to(out, util::Json(std::move(line)), format);
      out += '\n';
    }
  }
  // Rows are dumped member by member so that no copy of a row is made. Once a sample of rows
  // is written the text is reserved for all of them, with a margin: pages never written to
  // cost nothing, while growing by doubling would copy the whole text each time.
  constexpr std::size_t k_sample_rows = 64;
  const std::size_t head = out.size();
  struct KeyForm {
    std::string key;
    std::string text;
    bool valid = false;
  };
  std::vector<KeyForm> written_keys;
  // A row is put together in a buffer on the stack and appended at once; a member that may not
  // fit goes to the text directly.
  constexpr std::size_t k_row_buffer = 8192;
  char buffer[k_row_buffer];
  char* at = buffer;
  auto flush = [&] {
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    at = buffer;
  };
  std::size_t done = 0;
  for (const auto& row : rows) {
    // After 64 rows, when more than 128 exist, the average row length drives a single reserve with
    // 50% slack. For example, 6400 bytes over 64 rows gives 101 per row, and 1000 rows reserve 101
    // * 936 * 3 / 2 = 141804 more bytes.
    if (++done == k_sample_rows + 1 && rows.size() > 2 * k_sample_rows) {
      const std::size_t per_row = (out.size() - head) / k_sample_rows + 1;
      out.reserve(out.size() + per_row * (rows.size() - k_sample_rows) * 3 / 2);
    }
    if (row.empty()) {
      out += "{}\n";
      continue;
    }
    *at++ = '{';
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto& m = row.members()[i];
      // The rows of a sheet share their keys: each key's written form (with the separators
      // around it) is kept by position and reused while the key stays the same.
      if (i >= written_keys.size()) written_keys.resize(i + 1);
      KeyForm& form = written_keys[i];
      // A form is rebuilt whenever the key at its position changes. Only forms after position 0
      // start with ", ", so a cached form always suits its position.
      if (!form.valid || form.key != m.key) {
        form.key = m.key;
        form.text.clear();
        if (i > 0) form.text += ", ";
        util::append_json_string(form.text, m.key);
        form.text += ": ";
        form.valid = true;
      }
      const std::string* text = m.value.is_string() ? &m.value.as_string() : nullptr;
      // At most six bytes per byte of text (a \u00XX escape), two quotes and the row's end.
      const std::size_t most = form.text.size() + (text ? 6 * text->size() + 2 : 0) + 3;
      if (static_cast<std::size_t>(buffer + k_row_buffer - at) < most) {
        flush();
        // A member bigger than the whole buffer, or any non-text value, goes straight into out,
        // which leaves the buffer empty for the rest of the row.
        if (most > k_row_buffer || !text) {
          out += form.text;
          if (text) {
            util::append_json_string(out, *text);
          } else {
            util::dump_json_to(out, m.value, format);
          }
          continue;
        }
      }
      std::memcpy(at, form.text.data(), form.text.size());
      at += form.text.size();
      if (text) {
        at = util::write_json_string(at, *text);
      } else {
        // A non-text value has no size bound, so the buffer is flushed first to keep the row's
        // bytes in order.
        flush();
        util::dump_json_to(out, m.value, format);
      }
    }
    *at++ = '}';
    *at++ = '\n';
    flush();
  }
  return out;
}

void write_sheet_data_with_meta(const fs::path& data_path, std::span<const util::JsonObject> rows,
                                const std::optional<util::JsonObject>& meta) {
  std::string text = serialize_sheet(rows, meta);
  // A file with invalid UTF-8 could not be read back; refuse it instead of corrupting the store.
  if (!util::is_valid_utf8(text)) {
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line) && util::is_valid_utf8(line)) {
    }
    throw SheetWriteError("Invalid UTF-8 text for " + sheet_path_text(data_path) + " at line " +
                          std::to_string(cursor.number()) + "; file not written");
  }
  util::write_file_atomic(data_path, text);
}

void write_sheet_data(const fs::path& data_path, std::span<const util::JsonObject> rows,
                      const std::optional<util::JsonObject>& formatting,
                      const std::optional<util::Json>& sheet_index) {
  // When neither part is given, the empty object produces no metadata line.
  util::JsonObject meta;
  if (formatting) meta.members().push_back({std::string(META_FORMATTING_KEY), util::Json(*formatting)});
  if (sheet_index) meta.members().push_back({std::string(META_SHEET_INDEX_KEY), *sheet_index});
  write_sheet_data_with_meta(data_path, rows, meta);
}

std::vector<util::JsonObject> read_sheet_rows(const fs::path& project_root, std::string_view sheet_id) {
  SheetData data = read_sheet_data(get_sheet_data_path(project_root, sheet_id));
  // For known sheets, preserved columns are stripped from every row; other sheets come back as
  // stored.
  if (is_known_sheet(sheet_id)) {
    for (auto& row : data.rows) strip_preserved_known_sheet_columns_in_place(row);
  }
  return std::move(data.rows);
}

fs::path write_sheet_rows(const fs::path& project_root, std::string_view sheet_id,
                          std::span<const util::JsonObject> rows, const SheetWriteOptions& options) {
  // data_dir overrides the project's data folder, and a full meta object takes precedence over
  // separate formatting and index.
  fs::path dir = options.data_dir ? *options.data_dir : get_data_dir(project_root);
  fs::path path = dir / (std::string(sheet_id) + std::string(SHEET_FILE_SUFFIX));
  if (options.meta) {
    write_sheet_data_with_meta(path, rows, options.meta);
  } else {
    write_sheet_data(path, rows, options.formatting, options.sheet_index);
  }
  return path;
}

// Returns nullopt when the data folder is missing or no file has a valid index; sheets without an
// index are left out. Each file is read whole.
std::optional<std::vector<std::string>> load_sheet_order(const fs::path& project_root) {
  fs::path data_dir = get_data_dir(project_root);
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return std::nullopt;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    // An entry whose status cannot be read counts as not regular and is skipped.
    if (!entry.is_regular_file(ec)) continue;
    if (entry.path().extension() != SHEET_FILE_SUFFIX) continue;
    files.push_back(entry.path());
  }
  // Sorting by path before the stable sort by index makes ties keep file-name order: b(1), a(1),
  // c(0) gives c, a, b.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::int64_t, std::string>> indexed;
  for (const auto& file : files) {
    SheetData data = read_sheet_data(file);
    if (data.sheet_index) indexed.emplace_back(*data.sheet_index, file.stem().string());
  }
  if (indexed.empty()) return std::nullopt;
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(indexed.size());
  for (auto& [index, id] : indexed) out.push_back(std::move(id));
  return out;
}

}  // namespace korvel::storage
