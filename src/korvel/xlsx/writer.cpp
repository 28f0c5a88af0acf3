#include "korvel/xlsx/writer.hpp"

#include <xlsxwriter.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::xlsx {

namespace fs = std::filesystem;

namespace {

// ---- RAII around the C libraries ----------------------------------------------------------

struct LxwWorkbookFree {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using LxwWorkbookPtr = std::unique_ptr<lxw_workbook, LxwWorkbookFree>;

// A libzip archive opened for reading.
class ZipReader {
 public:
  explicit ZipReader(const fs::path& path) {
    int error = 0;
    m_zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!m_zip) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, error);
      std::string message = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw WorkbookWriteError("cannot reopen the written workbook: " + message);
    }
  }
  ~ZipReader() { zip_discard(m_zip); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  zip_int64_t count() const { return zip_get_num_entries(m_zip, 0); }
  zip_int64_t locate(const std::string& name) const { return zip_name_locate(m_zip, name.c_str(), 0); }

  zip_stat_t stat(zip_int64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, static_cast<zip_uint64_t>(index), 0, &st) != 0) fail("stat");
    return st;
  }

  // The member's bytes, inflated, or as stored in the archive with `raw`.
  std::string read(zip_int64_t index, bool raw = false) const {
    zip_stat_t st = stat(index);
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(
        zip_fopen_index(m_zip, static_cast<zip_uint64_t>(index), raw ? ZIP_FL_COMPRESSED : 0), zip_fclose);
    if (!file) fail("open member");
    zip_uint64_t size = raw ? st.comp_size : st.size;
    std::string data(static_cast<std::size_t>(size), '\0');
    zip_int64_t got = zip_fread(file.get(), data.data(), size);
    if (got < 0 || static_cast<zip_uint64_t>(got) != size) fail("read member");
    return data;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw WorkbookWriteError("cannot read the written workbook (" + std::string(what) + "): " + zip_strerror(m_zip));
  }
  zip_t* m_zip = nullptr;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A plain ZIP writer: members copied as they are stored, or deflated here. (libzip
// recompresses replaced members at its strongest level, which dominated the run time.)
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& path) : m_file(std::fopen(path.c_str(), "wb")) {
    if (!m_file) throw WorkbookWriteError("cannot create " + path.string());
  }

  void add_stored(const std::string& name, std::uint16_t method, std::uint32_t crc, const std::string& data,
                  std::uint64_t size, std::uint16_t dos_time, std::uint16_t dos_date) {
    Entry e{name, method, crc, data.size(), size, dos_time, dos_date, m_offset};
    write_local_header(e);
    put(data);
    m_entries.push_back(std::move(e));
  }

  void add_deflated(const std::string& name, const std::string& data, std::uint16_t dos_time, std::uint16_t dos_date) {
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()),
                                                         static_cast<uInt>(data.size())));
    add_stored(name, 8, crc, deflate_fast(data), data.size(), dos_time, dos_date);
  }

  void finish() {
    std::uint64_t directory_start = m_offset;
    for (const Entry& e : m_entries) {
      std::string h;
      u32(h, 0x02014b50);
      u16(h, 20);  // made by
      u16(h, 20);  // needed
      u16(h, 0x0800);
      u16(h, e.method);
      u16(h, e.dos_time);
      u16(h, e.dos_date);
      u32(h, e.crc);
      u32(h, checked(e.compressed));
      u32(h, checked(e.size));
      u16(h, static_cast<std::uint16_t>(e.name.size()));
      u16(h, 0);
      u16(h, 0);
      u16(h, 0);
      u16(h, 0);
      u32(h, 0);
      u32(h, checked(e.offset));
      h += e.name;
      put(h);
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<std::uint16_t>(m_entries.size()));
    u16(end, static_cast<std::uint16_t>(m_entries.size()));
    u32(end, checked(m_offset - directory_start));
    u32(end, checked(directory_start));
    u16(end, 0);
    put(end);
    if (std::fflush(m_file.get()) != 0) throw WorkbookWriteError("cannot write the workbook");
  }

 private:
  struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint64_t compressed, size;
    std::uint16_t dos_time, dos_date;
    std::uint64_t offset;
  };

  static void u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  static void u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  static std::uint32_t checked(std::uint64_t v) {
    if (v >= 0xffffffffULL) throw WorkbookWriteError("workbook too large for a plain ZIP archive");
    return static_cast<std::uint32_t>(v);
  }

  static std::string deflate_fast(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw WorkbookWriteError("cannot start compression");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw WorkbookWriteError("cannot compress a workbook part");
    return out;
  }

  void write_local_header(const Entry& e) {
    std::string h;
    u32(h, 0x04034b50);
    u16(h, 20);
    u16(h, 0x0800);  // names are UTF-8
    u16(h, e.method);
    u16(h, e.dos_time);
    u16(h, e.dos_date);
    u32(h, e.crc);
    u32(h, checked(e.compressed));
    u32(h, checked(e.size));
    u16(h, static_cast<std::uint16_t>(e.name.size()));
    u16(h, 0);
    h += e.name;
    put(h);
  }

  void put(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size()) {
      throw WorkbookWriteError("cannot write the workbook");
    }
    m_offset += bytes.size();
  }

  std::unique_ptr<std::FILE, FileCloser> m_file;
  std::vector<Entry> m_entries;
  std::uint64_t m_offset = 0;
};

// Removes the file on scope exit unless released.
class TempFile {
 public:
  explicit TempFile(fs::path path) : m_path(std::move(path)) {}
  ~TempFile() {
    if (!m_path.empty()) {
      std::error_code ec;
      fs::remove(m_path, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return m_path; }
  void release() { m_path.clear(); }

 private:
  fs::path m_path;
};

// ---- styles -------------------------------------------------------------------------------

// Colours of the default Office theme that libxlsxwriter writes, for fills and borders (only
// fonts can carry a theme reference through libxlsxwriter).
constexpr lxw_color_t k_theme_rgb[] = {0xFFFFFF, 0x000000, 0xEEECE1, 0x1F497D, 0x4F81BD, 0xC0504D,
                                       0x9BBB59, 0x8064A2, 0x4BACC6, 0xF79646, 0x0000FF, 0x800080};

// libxlsxwriter colour for a model colour; LXW_COLOR_UNSET when there is none to write.
lxw_color_t to_lxw_color(const Color& color) {
  switch (color.kind) {
    case Color::Kind::rgb: {
      std::string_view rgb = color.rgb;
      if (rgb.size() == 8) {
        if (rgb.substr(0, 2) == "00" && rgb.substr(2) == "000000") return LXW_COLOR_UNSET;
        rgb = rgb.substr(2);
      }
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(rgb.data(), rgb.data() + rgb.size(), value, 16);
      if (ec != std::errc() || ptr != rgb.data() + rgb.size() || rgb.size() != 6) return LXW_COLOR_UNSET;
      return value == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : value;
    }
    case Color::Kind::theme:
      if (color.theme >= 0 && color.theme < static_cast<int>(std::size(k_theme_rgb))) {
        lxw_color_t v = k_theme_rgb[color.theme];
        return v == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : v;
      }
      return LXW_COLOR_UNSET;
    default:
      return LXW_COLOR_UNSET;
  }
}

uint8_t pattern_index(const std::optional<std::string>& pattern) {
  static constexpr std::pair<std::string_view, uint8_t> k_patterns[] = {
      {"none", LXW_PATTERN_NONE},
      {"solid", LXW_PATTERN_SOLID},
      {"mediumGray", LXW_PATTERN_MEDIUM_GRAY},
      {"darkGray", LXW_PATTERN_DARK_GRAY},
      {"lightGray", LXW_PATTERN_LIGHT_GRAY},
      {"darkHorizontal", LXW_PATTERN_DARK_HORIZONTAL},
      {"darkVertical", LXW_PATTERN_DARK_VERTICAL},
      {"darkDown", LXW_PATTERN_DARK_DOWN},
      {"darkUp", LXW_PATTERN_DARK_UP},
      {"darkGrid", LXW_PATTERN_DARK_GRID},
      {"darkTrellis", LXW_PATTERN_DARK_TRELLIS},
      {"lightHorizontal", LXW_PATTERN_LIGHT_HORIZONTAL},
      {"lightVertical", LXW_PATTERN_LIGHT_VERTICAL},
      {"lightDown", LXW_PATTERN_LIGHT_DOWN},
      {"lightUp", LXW_PATTERN_LIGHT_UP},
      {"lightGrid", LXW_PATTERN_LIGHT_GRID},
      {"lightTrellis", LXW_PATTERN_LIGHT_TRELLIS},
      {"gray125", LXW_PATTERN_GRAY_125},
      {"gray0625", LXW_PATTERN_GRAY_0625},
  };
  if (!pattern) return LXW_PATTERN_NONE;
  for (const auto& [name, index] : k_patterns) {
    if (name == *pattern) return index;
  }
  return LXW_PATTERN_SOLID;
}

uint8_t border_index(const std::optional<std::string>& style) {
  static constexpr std::pair<std::string_view, uint8_t> k_borders[] = {
      {"thin", LXW_BORDER_THIN},
      {"medium", LXW_BORDER_MEDIUM},
      {"dashed", LXW_BORDER_DASHED},
      {"dotted", LXW_BORDER_DOTTED},
      {"thick", LXW_BORDER_THICK},
      {"double", LXW_BORDER_DOUBLE},
      {"hair", LXW_BORDER_HAIR},
      {"mediumDashed", LXW_BORDER_MEDIUM_DASHED},
      {"dashDot", LXW_BORDER_DASH_DOT},
      {"mediumDashDot", LXW_BORDER_MEDIUM_DASH_DOT},
      {"dashDotDot", LXW_BORDER_DASH_DOT_DOT},
      {"mediumDashDotDot", LXW_BORDER_MEDIUM_DASH_DOT_DOT},
      {"slantDashDot", LXW_BORDER_SLANT_DASH_DOT},
  };
  if (!style) return LXW_BORDER_NONE;
  for (const auto& [name, index] : k_borders) {
    if (name == *style) return index;
  }
  return LXW_BORDER_THIN;
}

void apply_font(lxw_format* format, const Font& font) {
  if (font.name) format_set_font_name(format, font.name->c_str());
  if (font.size) format_set_font_size(format, *font.size);
  if (font.bold) format_set_bold(format);
  if (font.italic) format_set_italic(format);
  if (font.strike) format_set_font_strikeout(format);
  if (font.underline) {
    const std::string& u = *font.underline;
    if (u == "double") format_set_underline(format, LXW_UNDERLINE_DOUBLE);
    else if (u == "singleAccounting") format_set_underline(format, LXW_UNDERLINE_SINGLE_ACCOUNTING);
    else if (u == "doubleAccounting") format_set_underline(format, LXW_UNDERLINE_DOUBLE_ACCOUNTING);
    else if (u != "none") format_set_underline(format, LXW_UNDERLINE_SINGLE);
  }
  if (font.color.kind == Color::Kind::theme && font.color.theme > 0 && font.color.theme < 256) {
    // libxlsxwriter writes <color theme="n"/> for a theme set on the format.
    format->theme = static_cast<uint8_t>(font.color.theme);
  } else {
    lxw_color_t c = to_lxw_color(font.color);
    if (c != LXW_COLOR_UNSET) format_set_font_color(format, c);
  }
}

void apply_fill(lxw_format* format, const Fill& fill) {
  uint8_t pattern = pattern_index(fill.pattern_type);
  if (pattern == LXW_PATTERN_NONE) return;
  format_set_pattern(format, pattern);
  lxw_color_t fg = to_lxw_color(fill.fg_color);
  lxw_color_t bg = to_lxw_color(fill.bg_color);
  if (fg != LXW_COLOR_UNSET) format_set_fg_color(format, fg);
  if (bg != LXW_COLOR_UNSET) format_set_bg_color(format, bg);
}

void apply_border(lxw_format* format, const Border& border) {
  struct Side {
    const BorderSide& side;
    void (*set_style)(lxw_format*, uint8_t);
    void (*set_color)(lxw_format*, lxw_color_t);
  };
  const Side sides[] = {{border.left, format_set_left, format_set_left_color},
                        {border.right, format_set_right, format_set_right_color},
                        {border.top, format_set_top, format_set_top_color},
                        {border.bottom, format_set_bottom, format_set_bottom_color}};
  for (const Side& s : sides) {
    if (!s.side.style) continue;
    s.set_style(format, border_index(s.side.style));
    lxw_color_t c = to_lxw_color(s.side.color);
    if (c != LXW_COLOR_UNSET) s.set_color(format, c);
  }
}

void apply_alignment(lxw_format* format, const Alignment& alignment) {
  if (alignment.horizontal) {
    const std::string& h = *alignment.horizontal;
    if (h == "left") format_set_align(format, LXW_ALIGN_LEFT);
    else if (h == "center") format_set_align(format, LXW_ALIGN_CENTER);
    else if (h == "right") format_set_align(format, LXW_ALIGN_RIGHT);
    else if (h == "fill") format_set_align(format, LXW_ALIGN_FILL);
    else if (h == "justify") format_set_align(format, LXW_ALIGN_JUSTIFY);
    else if (h == "centerContinuous") format_set_align(format, LXW_ALIGN_CENTER_ACROSS);
    else if (h == "distributed") format_set_align(format, LXW_ALIGN_DISTRIBUTED);
  }
  if (alignment.vertical) {
    const std::string& v = *alignment.vertical;
    if (v == "top") format_set_align(format, LXW_ALIGN_VERTICAL_TOP);
    else if (v == "center") format_set_align(format, LXW_ALIGN_VERTICAL_CENTER);
    else if (v == "bottom") format_set_align(format, LXW_ALIGN_VERTICAL_BOTTOM);
    else if (v == "justify") format_set_align(format, LXW_ALIGN_VERTICAL_JUSTIFY);
    else if (v == "distributed") format_set_align(format, LXW_ALIGN_VERTICAL_DISTRIBUTED);
  }
  if (alignment.wrap_text) format_set_text_wrap(format);
  int r = alignment.text_rotation;
  // The file stores 91..180 for angles below the baseline; libxlsxwriter takes -1..-90.
  if (r > 0 && r <= 90) format_set_rotation(format, static_cast<int16_t>(r));
  else if (r > 90 && r <= 180) format_set_rotation(format, static_cast<int16_t>(90 - r));
  else if (r == 255) format_set_rotation(format, 270);
}

// One libxlsxwriter format per pooled style, created when first used.
class FormatCache {
 public:
  FormatCache(lxw_workbook* wb, const Workbook& model) : m_wb(wb), m_model(model) {
    m_formats.resize(model.styles().size(), nullptr);
  }

  lxw_format* get(std::uint32_t index) {
    if (index == 0 || index >= m_formats.size()) return nullptr;
    if (!m_formats[index]) {
      const CellStyle& style = m_model.style(index);
      lxw_format* f = workbook_add_format(m_wb);
      apply_font(f, style.font);
      apply_fill(f, style.fill);
      apply_border(f, style.border);
      apply_alignment(f, style.alignment);
      if (!style.number_format.empty() && style.number_format != "General") {
        format_set_num_format(f, style.number_format.c_str());
      }
      m_formats[index] = f;
    }
    return m_formats[index];
  }

  lxw_format* differential(const DiffStyle& style) {
    lxw_format* f = workbook_add_format(m_wb);
    if (style.font) apply_font(f, *style.font);
    if (style.fill) apply_fill(f, *style.fill);
    if (style.border) apply_border(f, *style.border);
    return f;
  }

 private:
  lxw_workbook* m_wb;
  const Workbook& m_model;
  std::vector<lxw_format*> m_formats;
};

// ---- cells --------------------------------------------------------------------------------

[[noreturn]] void fail_cell(const Worksheet& sheet, int row, int column, lxw_error error) {
  throw WorkbookWriteError("cannot write cell " + sheet.name() + "!" + cell_ref(row, column) + ": " +
                           lxw_strerror(error));
}

void check_text(const Worksheet& sheet, int row, int column, const std::string& text) {
  if (text.size() > k_max_cell_text_length && util::utf8_length(text) > k_max_cell_text_length) {
    throw WorkbookWriteError("cannot write cell " + sheet.name() + "!" + cell_ref(row, column) +
                             ": text of " + std::to_string(util::utf8_length(text)) +
                             " characters is longer than a cell holds (32767)");
  }
}

// Integers beyond 2^53 would lose digits as a spreadsheet number; they are kept as text.
constexpr std::int64_t k_exact_integer_limit = 9007199254740992LL;

std::string datetime_text(const DateTime& d) {
  char buf[64];
  if (d.has_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                  d.minute, d.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  }
  return buf;
}

void write_cell(lxw_worksheet* ws, const Worksheet& sheet, int row, int column, const Cell& cell,
                lxw_format* format) {
  auto r = static_cast<lxw_row_t>(row - 1);
  auto c = static_cast<lxw_col_t>(column - 1);
  lxw_error err = LXW_NO_ERROR;
  if (cell.formula) {
    std::string formula = "=" + *cell.formula;
    const CellValue& cached = cell.value;
    if (const auto* i = std::get_if<std::int64_t>(&cached)) {
      err = worksheet_write_formula_num(ws, r, c, formula.c_str(), format, static_cast<double>(*i));
    } else if (const auto* d = std::get_if<double>(&cached); d && std::isfinite(*d)) {
      err = worksheet_write_formula_num(ws, r, c, formula.c_str(), format, *d);
    } else {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&cached)) text = *s;
      else if (const auto* b = std::get_if<bool>(&cached)) text = *b ? "TRUE" : "FALSE";
      check_text(sheet, row, column, text);
      err = worksheet_write_formula_str(ws, r, c, formula.c_str(), format, text.c_str());
    }
  } else {
    struct Visitor {
      lxw_worksheet* ws;
      const Worksheet& sheet;
      int row, column;
      lxw_row_t r;
      lxw_col_t c;
      lxw_format* format;
      lxw_error operator()(std::monostate) const {
        return format ? worksheet_write_blank(ws, r, c, format) : LXW_NO_ERROR;
      }
      lxw_error operator()(const std::string& s) const {
        if (s.empty()) return format ? worksheet_write_blank(ws, r, c, format) : LXW_NO_ERROR;
        check_text(sheet, row, column, s);
        return worksheet_write_string(ws, r, c, s.c_str(), format);
      }
      lxw_error operator()(std::int64_t i) const {
        if (i > k_exact_integer_limit || i < -k_exact_integer_limit) {
          return worksheet_write_string(ws, r, c, std::to_string(i).c_str(), format);
        }
        return worksheet_write_number(ws, r, c, static_cast<double>(i), format);
      }
      lxw_error operator()(double d) const {
        if (!std::isfinite(d)) {
          return worksheet_write_string(ws, r, c, util::format_python_float(d).c_str(), format);
        }
        return worksheet_write_number(ws, r, c, d, format);
      }
      lxw_error operator()(bool b) const { return worksheet_write_boolean(ws, r, c, b ? 1 : 0, format); }
      lxw_error operator()(const DateTime& d) const {
        return worksheet_write_string(ws, r, c, datetime_text(d).c_str(), format);
      }
      lxw_error operator()(const CellError& e) const {
        return worksheet_write_string(ws, r, c, e.code.c_str(), format);
      }
    };
    err = std::visit(Visitor{ws, sheet, row, column, r, c, format}, cell.value);
  }
  if (err != LXW_NO_ERROR) fail_cell(sheet, row, column, err);
}

// ---- ranges -------------------------------------------------------------------------------

struct Range {
  int first_row, first_column, last_row, last_column;
};

// "B2:B100" or "C5"; "$" allowed. Several ranges separated by spaces.
std::vector<Range> parse_sqref(std::string_view sqref) {
  std::vector<Range> out;
  for (const std::string& part : util::split(sqref, ' ')) {
    if (part.empty()) continue;
    auto colon = part.find(':');
    auto a = parse_cell_ref(std::string_view(part).substr(0, colon));
    auto b = colon == std::string::npos ? a : parse_cell_ref(std::string_view(part).substr(colon + 1));
    if (!a || !b) continue;
    out.push_back({std::min(a->first, b->first), std::min(a->second, b->second),
                   std::max(a->first, b->first), std::max(a->second, b->second)});
  }
  return out;
}

void write_validations(lxw_worksheet* ws, const Worksheet& sheet) {
  for (const DataValidation& dv : sheet.data_validations) {
    if (dv.type != "list" || dv.formula1.empty()) continue;
    std::string formula = dv.formula1;
    std::vector<std::string> items;
    std::vector<char*> item_ptrs;
    lxw_data_validation v{};
    if (formula.size() >= 2 && formula.front() == '"' && formula.back() == '"') {
      items = util::split(std::string_view(formula).substr(1, formula.size() - 2), ',');
      for (std::string& item : items) item_ptrs.push_back(item.data());
      item_ptrs.push_back(nullptr);
      v.validate = LXW_VALIDATION_TYPE_LIST;
      v.value_list = item_ptrs.data();
    } else {
      v.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
      v.value_formula = formula.data();
    }
    v.ignore_blank = dv.allow_blank ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
    v.show_error = dv.show_error ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
    v.show_input = dv.show_input ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
    v.dropdown = dv.show_dropdown ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
    if (dv.error_style) {
      if (*dv.error_style == "warning") v.error_type = LXW_VALIDATION_ERROR_TYPE_WARNING;
      else if (*dv.error_style == "information") v.error_type = LXW_VALIDATION_ERROR_TYPE_INFORMATION;
      else v.error_type = LXW_VALIDATION_ERROR_TYPE_STOP;
    }
    std::string error_title = dv.error_title, error = dv.error, prompt_title = dv.prompt_title,
                prompt = dv.prompt;
    if (!error_title.empty()) v.error_title = error_title.data();
    if (!error.empty()) v.error_message = error.data();
    if (!prompt_title.empty()) v.input_title = prompt_title.data();
    if (!prompt.empty()) v.input_message = prompt.data();
    for (const Range& r : parse_sqref(dv.sqref)) {
      lxw_error err = worksheet_data_validation_range(
          ws, static_cast<lxw_row_t>(r.first_row - 1), static_cast<lxw_col_t>(r.first_column - 1),
          static_cast<lxw_row_t>(r.last_row - 1), static_cast<lxw_col_t>(r.last_column - 1), &v);
      if (err != LXW_NO_ERROR) {
        throw WorkbookWriteError("cannot write the list validation " + sheet.name() + "!" + dv.sqref + ": " +
                                 lxw_strerror(err));
      }
    }
  }
}

void write_conditional_formats(lxw_worksheet* ws, const Worksheet& sheet, FormatCache& formats) {
  for (const ConditionalFormat& cf : sheet.conditional_formats) {
    if (cf.formula.empty()) continue;
    std::string formula = cf.formula;
    lxw_conditional_format f{};
    f.type = LXW_CONDITIONAL_TYPE_FORMULA;
    f.value_string = formula.data();
    f.format = formats.differential(cf.style);
    f.stop_if_true = cf.stop_if_true ? LXW_TRUE : LXW_FALSE;
    for (const Range& r : parse_sqref(cf.sqref)) {
      lxw_error err = worksheet_conditional_format_range(
          ws, static_cast<lxw_row_t>(r.first_row - 1), static_cast<lxw_col_t>(r.first_column - 1),
          static_cast<lxw_row_t>(r.last_row - 1), static_cast<lxw_col_t>(r.last_column - 1), &f);
      if (err != LXW_NO_ERROR) {
        throw WorkbookWriteError("cannot write the conditional format " + sheet.name() + "!" + cf.sqref +
                                 ": " + lxw_strerror(err));
      }
    }
  }
}

// ---- column widths ------------------------------------------------------------------------
//
// libxlsxwriter turns widths into its own pixel-rounded units and has no default column width,
// so both are written into the sheet part afterwards, exactly as stored in the model.

// Width of a hidden column that has no width of its own (what other writers use too).
constexpr double k_hidden_column_width = 13.0;

std::string width_text(double width) {
  std::string s = util::format_python_float(width);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

bool needs_column_patch(const Worksheet& sheet) {
  if (sheet.default_column_width) return true;
  for (const auto& [column, info] : sheet.columns()) {
    if (info.width || info.hidden) return true;
  }
  return false;
}

std::string cols_element(const Worksheet& sheet) {
  std::string out;
  for (const auto& [column, info] : sheet.columns()) {
    if (!info.width && !info.hidden) continue;
    if (column < 1 || column > 16384) continue;
    double width = info.width.value_or(k_hidden_column_width);
    out += "<col min=\"" + std::to_string(column) + "\" max=\"" + std::to_string(column) + "\" width=\"" +
           width_text(width) + "\" customWidth=\"1\"";
    if (info.hidden) out += " hidden=\"1\"";
    out += "/>";
  }
  return out.empty() ? out : "<cols>" + out + "</cols>";
}

std::string patch_sheet_part(const std::string& xml, const Worksheet& sheet) {
  std::string out;
  out.reserve(xml.size() + 4096);
  std::size_t format_pos = xml.find("<sheetFormatPr");
  std::size_t data_pos = xml.find("<sheetData");
  if (data_pos == std::string::npos) throw WorkbookWriteError("unexpected worksheet part without sheetData");
  if (xml.find("<cols>") < data_pos) throw WorkbookWriteError("unexpected column records in worksheet part");
  std::size_t pos = 0;
  if (sheet.default_column_width && format_pos != std::string::npos && format_pos < data_pos) {
    std::size_t after_name = format_pos + std::strlen("<sheetFormatPr");
    out.append(xml, 0, after_name);
    out += " defaultColWidth=\"" + width_text(*sheet.default_column_width) + "\"";
    pos = after_name;
  }
  out.append(xml, pos, data_pos - pos);
  out += cols_element(sheet);
  out.append(xml, data_pos, std::string::npos);
  return out;
}

bool needs_patch(const Workbook& workbook) {
  return std::any_of(workbook.sheets().begin(), workbook.sheets().end(),
                     [](const auto& sheet) { return needs_column_patch(*sheet); });
}

// Copies the package `from` into `to`, with the column records of each sheet that has any.
void patch_column_widths(const fs::path& from, const fs::path& to, const Workbook& workbook) {
  ZipReader zip(from);
  std::map<std::string, const Worksheet*> patched;
  for (std::size_t i = 0; i < workbook.sheets().size(); ++i) {
    const Worksheet& sheet = *workbook.sheets()[i];
    if (needs_column_patch(sheet)) patched["xl/worksheets/sheet" + std::to_string(i + 1) + ".xml"] = &sheet;
  }
  ZipWriter out(to);
  for (zip_int64_t i = 0; i < zip.count(); ++i) {
    zip_stat_t st = zip.stat(i);
    std::string name = st.name;
    std::time_t mtime = st.mtime;
    std::tm tm{};
    localtime_r(&mtime, &tm);
    auto dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    auto dos_date = static_cast<std::uint16_t>((std::max(tm.tm_year - 80, 0) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    auto it = patched.find(name);
    if (it != patched.end()) {
      out.add_deflated(name, patch_sheet_part(zip.read(i), *it->second), dos_time, dos_date);
      patched.erase(it);
    } else {
      out.add_stored(name, st.comp_method, st.crc, zip.read(i, true), st.size, dos_time, dos_date);
    }
  }
  if (!patched.empty()) throw WorkbookWriteError("written workbook lacks " + patched.begin()->first);
  out.finish();
}

fs::path temporary_sibling(const fs::path& path) {
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
  return path.parent_path() / ("." + path.filename().string() + suffix);
}

void write_with_libxlsxwriter(const Workbook& model, const fs::path& file) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  options.use_zip64 = LXW_FALSE;
  LxwWorkbookPtr wb(workbook_new_opt(file.c_str(), &options));
  if (!wb) throw WorkbookWriteError("cannot create workbook file " + file.string());

  FormatCache formats(wb.get(), model);
  std::vector<lxw_worksheet*> worksheets;
  for (const auto& sheet_ptr : model.sheets()) {
    const Worksheet& sheet = *sheet_ptr;
    lxw_error name_error = workbook_validate_sheet_name(wb.get(), sheet.name().c_str());
    if (name_error != LXW_NO_ERROR) {
      throw WorkbookWriteError("invalid sheet name '" + sheet.name() + "': " + lxw_strerror(name_error));
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), sheet.name().c_str());
    if (!ws) throw WorkbookWriteError("cannot add sheet '" + sheet.name() + "'");
    worksheets.push_back(ws);

    if (sheet.default_row_height) worksheet_set_default_row(ws, *sheet.default_row_height, LXW_FALSE);
    const auto& rows = sheet.rows();
    for (std::size_t ri = 0; ri < rows.size(); ++ri) {
      const Row& row = rows[ri];
      int row_number = static_cast<int>(ri + 1);
      if (row.height || row.hidden) {
        lxw_row_col_options opt{};
        opt.hidden = row.hidden ? 1 : 0;
        worksheet_set_row_opt(ws, static_cast<lxw_row_t>(ri), row.height.value_or(LXW_DEF_ROW_HEIGHT), nullptr,
                              &opt);
      }
      for (std::size_t ci = 0; ci < row.cells.size(); ++ci) {
        const Cell& cell = row.cells[ci];
        if (!cell.formula && is_empty_value(cell.value) && cell.style == 0) continue;
        write_cell(ws, sheet, row_number, static_cast<int>(ci + 1), cell, formats.get(cell.style));
      }
    }
    if (sheet.freeze_panes) {
      if (auto ref = parse_cell_ref(*sheet.freeze_panes); ref && (ref->first > 1 || ref->second > 1)) {
        worksheet_freeze_panes(ws, static_cast<lxw_row_t>(ref->first - 1), static_cast<lxw_col_t>(ref->second - 1));
      }
    }
    write_validations(ws, sheet);
    write_conditional_formats(ws, sheet, formats);
  }

  // The active sheet must be visible; hidden sheets are hidden after choosing it.
  std::size_t active = model.active_sheet < worksheets.size() ? model.active_sheet : 0;
  if (!worksheets.empty() && model.sheets()[active]->state != SheetState::visible) {
    for (std::size_t i = 0; i < worksheets.size(); ++i) {
      if (model.sheets()[i]->state == SheetState::visible) {
        active = i;
        break;
      }
    }
  }
  if (!worksheets.empty()) worksheet_activate(worksheets[active]);
  for (std::size_t i = 0; i < worksheets.size(); ++i) {
    if (model.sheets()[i]->state != SheetState::visible && i != active) worksheet_hide(worksheets[i]);
  }

  lxw_error err = workbook_close(wb.release());
  if (err != LXW_NO_ERROR) {
    throw WorkbookWriteError("cannot write workbook " + file.string() + ": " + lxw_strerror(err));
  }
}

}  // namespace

void save_workbook(const Workbook& workbook, const fs::path& path) {
  if (workbook.sheets().empty()) throw WorkbookWriteError("a workbook needs at least one sheet");
  fs::path target = path.empty() ? path : util::absolute_path(path);
  TempFile written(temporary_sibling(target));
  write_with_libxlsxwriter(workbook, written.path());
  TempFile patched(needs_patch(workbook) ? temporary_sibling(target) : fs::path());
  if (!patched.path().empty()) patch_column_widths(written.path(), patched.path(), workbook);
  TempFile& final_file = patched.path().empty() ? written : patched;
  std::error_code ec;
  fs::rename(final_file.path(), target, ec);
  if (ec) throw WorkbookWriteError("cannot replace " + target.string() + ": " + ec.message());
  final_file.release();
}

}  // namespace korvel::xlsx
