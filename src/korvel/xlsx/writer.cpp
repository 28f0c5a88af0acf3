/*
 * Serialises a Workbook into an xlsx package. save checks sheet names, writes the whole package to
 * a staging file next to the target, and only then renames it over the target. write_package
 * builds the fixed parts, then the styles part (which also assigns the differential-format ids
 * that each sheet's conditional formats refer to), then each worksheet through SheetWriter; all
 * sheets share one SharedStrings table, whose part is built last, once every sheet has added its
 * texts. Text reaches the XML through append_escaped, which picks how to escape each byte from
 * tables built at compile time. Part names, relationship ids and sheet ids all follow a sheet's
 * position in the model: sheet i becomes "sheet{i+1}.xml" with "rId{i+1}".
 */
#include "korvel/xlsx/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "korvel/util/files.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/zip_writer.hpp"

namespace korvel::xlsx {

namespace fs = std::filesystem;

namespace {

// Prepended to every generated XML part.
constexpr std::string_view k_xml_declaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view k_ns_main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view k_ns_relationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view k_rel_type_base =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Height of a row without its own, in points (the default font's line).
constexpr double k_default_row_height = 15.0;
// Width of a hidden column that has no width of its own (what other writers use too).
constexpr double k_hidden_column_width = 13.0;
// Integers beyond 2^53 would lose digits as a spreadsheet number; they are kept as text.
constexpr std::int64_t k_exact_integer_limit = 9007199254740992LL;
// The last column, "XFD", the same limit column_index applies.
constexpr int k_max_columns = 16384;
// The last row, the same limit parse_cell_ref applies.
constexpr int k_max_rows = 1048576;

// ---- XML text -----------------------------------------------------------------------------

enum class Escape : std::uint8_t { none, markup, control, whitespace, underscore, lead_ef };

// What each byte needs: markup characters become entities, control characters that XML 1.0
// cannot carry become "_xHHHH_", "_" may start a sequence a reader would decode, 0xEF may start
// U+FFFE / U+FFFF (not allowed in XML either).
struct EscapeTable {
  // `text` is for cell texts that readers decode, `plain_text` for formulas and other element text
  // taken as written, and `attribute` for double-quoted attribute values.
  std::array<Escape, 256> text{};
  std::array<Escape, 256> plain_text{};
  std::array<Escape, 256> attribute{};
};

// The order of steps matters: plain_text is copied from text before '_' is marked, so only cell
// texts escape underscores.
constexpr EscapeTable make_escape_table() {
  EscapeTable t;
  // Every byte below 0x20 starts out as an "_xHHHH_" escape in both element text and attributes;
  // tab and line feed are then let through in element text.
  for (int c = 0; c < 0x20; ++c) t.text[c] = t.attribute[c] = Escape::control;
  t.text['\t'] = t.text['\n'] = Escape::none;
  // A carriage return would be folded into a line feed by every XML parser.
  t.text['\r'] = Escape::whitespace;
  // In attribute values, XML normalisation turns a literal tab, line feed or carriage return into
  // a space, so they are written as character references to survive.
  t.attribute['\t'] = t.attribute['\n'] = t.attribute['\r'] = Escape::whitespace;
  for (auto* table : {&t.text, &t.attribute}) {
    (*table)['&'] = (*table)['<'] = (*table)['>'] = Escape::markup;
    (*table)[0xEF] = Escape::lead_ef;
  }
  t.attribute['"'] = Escape::markup;
  t.plain_text = t.text;
  t.text['_'] = Escape::underscore;
  return t;
}

// Computed at compile time, so no setup runs at start-up.
constexpr EscapeTable k_escape = make_escape_table();

constexpr char k_hex_digits[] = "0123456789ABCDEF";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "_xHHHH_" at `i`: what a reader decodes into one character.
bool escape_sequence_at(std::string_view s, std::size_t i) {
  // Needs all seven bytes "_x", four hex digits and "_" inside the text, hence i + 6 < size; hex
  // digits of either case count.
  return i + 6 < s.size() && s[i + 1] == 'x' && is_hex_digit(s[i + 2]) && is_hex_digit(s[i + 3]) &&
         is_hex_digit(s[i + 4]) && is_hex_digit(s[i + 5]) && s[i + 6] == '_';
}

// Writes the low 16 bits as four upper-case hex digits: code 0x1F becomes "_x001F_".
void append_code_escape(std::string& out, unsigned code) {
  char buf[7] = {'_',
                 'x',
                 k_hex_digits[(code >> 12) & 0xF],
                 k_hex_digits[(code >> 8) & 0xF],
                 k_hex_digits[(code >> 4) & 0xF],
                 k_hex_digits[code & 0xF],
                 '_'};
  out.append(buf, sizeof buf);
}

// Where a text goes. Cell texts are decoded by readers ("_x0041_" reads as "A"), so a literal
// "_xHHHH_" in them gets its underscore escaped ("_x005F_"); formulas and attributes are taken
// as they are.
enum class XmlPlace { text, plain_text, attribute };

// Appends `s` escaped for element text or a double-quoted attribute.
void append_escaped(std::string& out, std::string_view s, XmlPlace place) {
  const auto& table = place == XmlPlace::text         ? k_escape.text
                      : place == XmlPlace::plain_text ? k_escape.plain_text
                                                      : k_escape.attribute;
  // Start of the bytes not yet copied; bytes needing no escape are copied in bulk runs rather than
  // one at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<unsigned char>(s[i]);
    Escape e = table[byte];
    if (e == Escape::none) continue;
    // A lone underscore passes unchanged; only the '_' that starts an escape sequence is replaced,
    // so "_x0041_" becomes "_x005F_x0041_", which a decoding reader turns back into "_x0041_".
    if (e == Escape::underscore && !escape_sequence_at(s, i)) continue;
    // 0xEF passes unless it begins the bytes EF BF BE or EF BF BF.
    if (e == Escape::lead_ef &&
        !(i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF))) {
      continue;
    }
    // Copies the run before the byte being escaped; `run` then points past that byte.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (e) {
      case Escape::markup:
        // A double quote is only marked in the attribute table, so "&quot;" is written only for
        // attributes.
        out += byte == '&' ? "&amp;" : byte == '<' ? "&lt;" : byte == '>' ? "&gt;" : "&quot;";
        break;
      case Escape::whitespace:
        // Reached by a carriage return in element text and by tab, line feed or carriage return in
        // attributes.
        out += byte == '\t' ? "&#9;" : byte == '\n' ? "&#10;" : "&#13;";
        break;
      case Escape::control:
        append_code_escape(out, byte);
        break;
      case Escape::underscore:
        out += "_x005F_";
        break;
      case Escape::lead_ef:
        // The three-byte sequence becomes one escape, "_xFFFE_" or "_xFFFF_"; `run` and `i` skip
        // its last two bytes.
        append_code_escape(out, static_cast<unsigned char>(s[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF);
        run = i + 3;
        i += 2;
        break;
      case Escape::none:
        break;
    }
  }
  // Copies the final run after the last escape, or the whole text when nothing needed escaping.
  out.append(s.data() + run, s.size() - run);
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_escaped(out, value, XmlPlace::attribute);
  out += '"';
}

template <typename Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  // 24 bytes hold any 64-bit integer with its sign, so the conversion fits.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ptr);
}

void append_int_attr(std::string& out, std::string_view name, long long value) {
  out += ' ';
  out += name;
  out += "=\"";
  append_int(out, value);
  out += '"';
}

// Shortest text that reads back as the same double; whole numbers keep their ".0" so that
// readers tell them from integers.
std::string number_text(double value) { return util::python_float_repr(value); }

// Widths and heights as stored: 38 -> "38", 12.63 -> "12.63".
std::string measure_text(double value) {
  std::string s = util::python_float_repr(value);
  // Drops a whole number's ".0": 38.0 gives "38", while 12.63 is left as it is.
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

bool has_outer_whitespace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // A leading or trailing space, tab, line feed or carriage return makes the caller add
  // xml:space="preserve" so readers keep it.
  return !s.empty() && (space(s.front()) || space(s.back()));
}

// ---- ranges -------------------------------------------------------------------------------

struct Range {
  int first_row, first_column, last_row, last_column;
};

// "B2:B100" or "C5"; "$" allowed. Several ranges separated by spaces; malformed ones are skipped.
std::vector<Range> parse_sqref(std::string_view sqref) {
  std::vector<Range> out;
  // Consecutive spaces produce empty parts, which are skipped.
  for (const std::string& part : util::split(sqref, ' ')) {
    if (part.empty()) continue;
    auto colon = part.find(':');
    // Without a colon, substr(0, npos) takes the whole part and the range is a single cell.
    auto a = parse_cell_ref(std::string_view(part).substr(0, colon));
    auto b = colon == std::string::npos ? a : parse_cell_ref(std::string_view(part).substr(colon + 1));
    if (!a || !b) continue;
    // Corners are normalised: "C5:A1" becomes rows 1 to 5 and columns 1 to 3, written back as
    // "A1:C5".
    out.push_back({std::min(a->first, b->first), std::min(a->second, b->second), std::max(a->first, b->first),
                   std::max(a->second, b->second)});
  }
  return out;
}

std::string range_text(const Range& r) {
  std::string out = cell_ref(r.first_row, r.first_column);
  // A range of one cell is written as that cell alone, e.g. "C5".
  if (r.last_row != r.first_row || r.last_column != r.first_column)
    out += ":" + cell_ref(r.last_row, r.last_column);
  return out;
}

// ---- styles -------------------------------------------------------------------------------

// `<name rgb="FF.."/>` and the like; nothing when the colour is unset or unusable.
void append_color(std::string& out, std::string_view element, const Color& color) {
  switch (color.kind) {
    case Color::Kind::rgb: {
      std::string_view rgb = color.rgb;
      if (rgb.size() == 8) {
        // Any other eight-digit value loses its first two digits, which are replaced by "FF"
        // below: "80C00000" is written as rgb="FFC00000".
        if (rgb == "00000000") return;  // what readers report for "no colour"
        rgb.remove_prefix(2);
      }
      // Six hex digits are accepted too; anything else writes no element at all.
      if (rgb.size() != 6 || !std::all_of(rgb.begin(), rgb.end(), is_hex_digit)) return;
      out += '<';
      out += element;
      out += " rgb=\"FF";
      out += util::ascii_upper(rgb);
      out += '"';
      break;
    }
    case Color::Kind::theme:
      // A negative theme or index writes nothing, leaving the caller's fallback in place.
      if (color.theme < 0) return;
      out += '<';
      out += element;
      append_int_attr(out, "theme", color.theme);
      break;
    case Color::Kind::indexed:
      if (color.indexed < 0) return;
      out += '<';
      out += element;
      append_int_attr(out, "indexed", color.indexed);
      break;
    case Color::Kind::automatic:
      out += '<';
      out += element;
      out += " auto=\"1\"";
      break;
    case Color::Kind::none:
      return;
  }
  // The tint is added to any colour written, if non-zero and finite.
  if (color.tint != 0 && std::isfinite(color.tint)) append_attr(out, "tint", number_text(color.tint));
  out += "/>";
}

template <typename List>
bool one_of(std::string_view value, const List& allowed) {
  return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}
// Linear search; every list given is short.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

std::string font_xml(const Font& f) {
  std::string out = "<font>";
  if (f.bold) out += "<b/>";
  if (f.italic) out += "<i/>";
  if (f.strike) out += "<strike/>";
  // "single" and any value not in the list below fall back to a plain <u/>.
  if (f.underline && *f.underline != "none") {
    const std::string& u = *f.underline;
    if (one_of(u, {"double", "singleAccounting", "doubleAccounting"})) {
      out += "<u val=\"" + u + "\"/>";
    } else {
      out += "<u/>";
    }
  }
  // A missing, zero, negative or non-finite size becomes 11.
  double size = f.size && *f.size > 0 && std::isfinite(*f.size) ? *f.size : 11.0;
  out += "<sz val=\"" + measure_text(size) + "\"/>";
  // The output length is compared after append_color to detect whether it wrote anything.
  std::size_t before = out.size();
  append_color(out, "color", f.color);
  // Text without a colour of its own takes the theme's dark text colour.
  if (out.size() == before) out += "<color theme=\"1\"/>";
  // A missing or empty name becomes "Calibri".
  std::string_view name = f.name && !f.name->empty() ? std::string_view(*f.name) : "Calibri";
  out += "<name";
  append_attr(out, "val", name);
  out += "/><family val=\"2\"/>";
  // Only the theme's own body font may follow the theme; any other name must stay as named.
  if (name == "Calibri") out += "<scheme val=\"minor\"/>";
  out += "</font>";
  return out;
}

constexpr std::string_view k_patterns[] = {
    "solid",     "mediumGray", "darkGray",  "lightGray",    "darkHorizontal",  "darkVertical",
    "darkDown",  "darkUp",     "darkGrid",  "darkTrellis",  "lightHorizontal", "lightVertical",
    "lightDown", "lightUp",    "lightGrid", "lightTrellis", "gray125",         "gray0625"};

bool fill_is_none(const Fill& fill) { return !fill.pattern_type || *fill.pattern_type == "none"; }

std::string fill_pattern(const Fill& fill) {
  // Precondition: pattern_type is set (callers check fill_is_none first); an unknown pattern
  // becomes "solid".
  return one_of(*fill.pattern_type, k_patterns) ? *fill.pattern_type : std::string("solid");
}

std::string fill_xml(const Fill& fill) {
  if (fill_is_none(fill)) return "<fill><patternFill patternType=\"none\"/></fill>";
  std::string out = "<fill><patternFill patternType=\"" + fill_pattern(fill) + "\">";
  append_color(out, "fgColor", fill.fg_color);
  std::size_t before = out.size();
  append_color(out, "bgColor", fill.bg_color);
  // A fill without a usable background colour gets bgColor indexed 64.
  if (out.size() == before) out += "<bgColor indexed=\"64\"/>";
  out += "</patternFill></fill>";
  return out;
}

constexpr std::string_view k_border_styles[] = {
    "thin",        "medium",       "dashed",  "dotted",        "thick",      "double",
    "hair",        "mediumDashed", "dashDot", "mediumDashDot", "dashDotDot", "mediumDashDotDot",
    "slantDashDot"};

void append_border_side(std::string& out, std::string_view element, const BorderSide& side) {
  out += '<';
  out += element;
  // A missing or "none" style writes an empty side element; an unknown style is written as "thin".
  if (!side.style || *side.style == "none") {
    out += "/>";
    return;
  }
  out += " style=\"";
  out += one_of(*side.style, k_border_styles) ? std::string_view(*side.style) : std::string_view("thin");
  out += "\">";
  append_color(out, "color", side.color);
  out += "</";
  out += element;
  out += '>';
}

std::string border_xml(const Border& b) {
  std::string out = "<border>";
  append_border_side(out, "left", b.left);
  append_border_side(out, "right", b.right);
  append_border_side(out, "top", b.top);
  append_border_side(out, "bottom", b.bottom);
  // Always four sides plus an empty diagonal, so equal borders give equal text and share one pool
  // record.
  out += "<diagonal/></border>";
  return out;
}

std::string alignment_xml(const Alignment& a) {
  std::string attrs;
  // Values outside these lists are dropped rather than written.
  if (a.horizontal && one_of(*a.horizontal, {"general", "left", "center", "right", "fill", "justify",
                                             "centerContinuous", "distributed"})) {
    append_attr(attrs, "horizontal", *a.horizontal);
  }
  if (a.vertical && one_of(*a.vertical, {"top", "center", "bottom", "justify", "distributed"})) {
    append_attr(attrs, "vertical", *a.vertical);
  }
  int r = a.text_rotation;
  // Rotations from 1 to 180, or 255, are written; anything else is left out.
  if ((r > 0 && r <= 180) || r == 255) append_int_attr(attrs, "textRotation", r);
  if (a.wrap_text) attrs += " wrapText=\"1\"";
  // With no attributes the result is "", and styles_part then writes a self-closing xf without
  // alignment.
  return attrs.empty() ? std::string() : "<alignment" + attrs + "/>";
}

// Number formats every spreadsheet program knows by id.
int builtin_number_format_id(std::string_view code) {
  // Keyed on the exact format text, case-sensitive; an unknown text returns -1, and styles_part
  // then gives it a custom id.
  static const std::unordered_map<std::string_view, int> k_builtin = {
      {"General", 0},
      {"0", 1},
      {"0.00", 2},
      {"#,##0", 3},
      {"#,##0.00", 4},
      {"0%", 9},
      {"0.00%", 10},
      {"0.00E+00", 11},
      {"# ?/?", 12},
      {"# ?"
       "?/?"
       "?",
       13},
      {"mm-dd-yy", 14},
      {"d-mmm-yy", 15},
      {"d-mmm", 16},
      {"mmm-yy", 17},
      {"h:mm AM/PM", 18},
      {"h:mm:ss AM/PM", 19},
      {"h:mm", 20},
      {"h:mm:ss", 21},
      {"m/d/yy h:mm", 22},
      {"#,##0 ;(#,##0)", 37},
      {"#,##0 ;[Red](#,##0)", 38},
      {"#,##0.00;(#,##0.00)", 39},
      {"#,##0.00;[Red](#,##0.00)", 40},
      {"mm:ss", 45},
      {"[h]:mm:ss", 46},
      {"mmss.0", 47},
      {"##0.0E+0", 48},
      {"@", 49},
  };
  auto it = k_builtin.find(code);
  return it == k_builtin.end() ? -1 : it->second;
}

// Pools of distinct font, fill and border records, in first-use order.
class RecordPool {
 public:
  std::size_t add(std::string xml) {
    // Identical XML text returns the index of its first record; new text is appended at the next
    // index.
    auto [it, inserted] = m_index.emplace(xml, m_records.size());
    if (inserted) m_records.push_back(std::move(xml));
    return it->second;
  }
  const std::vector<std::string>& records() const { return m_records; }

 private:
  std::unordered_map<std::string, std::size_t> m_index;
  std::vector<std::string> m_records;
};

// The differential style of a conditional format. A solid fill takes its colour from the
// background element, as spreadsheet programs read it for differential styles.
std::string dxf_xml(const DiffStyle& style) {
  // A differential font carries only flags and colour, with no size or name.
  std::string out = "<dxf>";
  if (style.font) {
    std::string font;
    if (style.font->bold) font += "<b/>";
    if (style.font->italic) font += "<i/>";
    if (style.font->strike) font += "<strike/>";
    if (style.font->underline && *style.font->underline != "none") font += "<u/>";
    append_color(font, "color", style.font->color);
    out += "<font>" + font + "</font>";
  }
  if (style.fill && !fill_is_none(*style.fill)) {
    const Fill& fill = *style.fill;
    std::string pattern = fill_pattern(fill);
    out += "<fill><patternFill";
    if (pattern == "solid") {
      out += '>';
      // The foreground colour is preferred, falling back to the background colour.
      append_color(out, "bgColor", fill.fg_color.empty() ? fill.bg_color : fill.fg_color);
    } else {
      out += " patternType=\"" + pattern + "\">";
      append_color(out, "fgColor", fill.fg_color);
      append_color(out, "bgColor", fill.bg_color);
    }
    out += "</patternFill></fill>";
  }
  // A border is written only when at least one side has a line.
  if (style.border && style.border->has_any_side()) out += border_xml(*style.border);
  out += "</dxf>";
  return out;
}

// The styles part: one cell format per pooled style, in pool order (so a cell's style index is
// its format index), and one differential format per conditional format, in sheet order.
std::string styles_part(const Workbook& wb, std::vector<std::vector<std::size_t>>& dxf_ids) {
  RecordPool fonts, fills, borders;
  // These two fill records always take ids 0 and 1; a style with no fill matches record 0, because
  // fill_xml(Fill{}) gives the same text.
  fills.add(fill_xml(Fill{}));
  fills.add("<fill><patternFill patternType=\"gray125\"/></fill>");

  std::vector<std::pair<int, std::string>> custom_formats;
  std::unordered_map<std::string, int> custom_ids;
  std::string xfs;
  for (const CellStyle& s : wb.styles()) {
    // An empty number format is treated as "General".
    int format_id = builtin_number_format_id(s.number_format.empty() ? "General" : s.number_format);
    if (format_id < 0) {
      // Custom formats get ids 164 upward in first-use order: the first unknown code gets 164, the
      // next distinct one 165, and repeats reuse their id.
      auto [it, inserted] = custom_ids.emplace(s.number_format, 164 + static_cast<int>(custom_ids.size()));
      if (inserted) custom_formats.emplace_back(it->second, s.number_format);
      format_id = it->second;
    }
    // The default style comes first in the pool, so font and border id 0 are its records and a
    // non-zero id means the style differs from the default.
    std::size_t font = fonts.add(font_xml(s.font));
    std::size_t fill = fills.add(fill_xml(s.fill));
    std::size_t border = borders.add(border_xml(s.border));
    std::string alignment = alignment_xml(s.alignment);
    // One xf per pooled style in pool order, so a cell's style index addresses its xf directly.
    xfs += "<xf";
    append_int_attr(xfs, "numFmtId", format_id);
    append_int_attr(xfs, "fontId", static_cast<long long>(font));
    append_int_attr(xfs, "fillId", static_cast<long long>(fill));
    append_int_attr(xfs, "borderId", static_cast<long long>(border));
    xfs += " xfId=\"0\"";
    if (format_id != 0) xfs += " applyNumberFormat=\"1\"";
    if (font != 0) xfs += " applyFont=\"1\"";
    if (fill != 0) xfs += " applyFill=\"1\"";
    if (border != 0) xfs += " applyBorder=\"1\"";
    if (alignment.empty()) {
      xfs += "/>";
    } else {
      xfs += " applyAlignment=\"1\">" + alignment + "</xf>";
    }
  }

  std::string dxfs;
  std::size_t dxf_count = 0;
  // dxf_ids[s][k] is the global dxf index of sheet s's k-th conditional format; every format gets
  // one, even those the sheet writer later skips, so positions stay aligned.
  dxf_ids.clear();
  for (const auto& sheet : wb.sheets()) {
    std::vector<std::size_t>& ids = dxf_ids.emplace_back();
    for (const ConditionalFormat& cf : sheet->conditional_formats) {
      dxfs += dxf_xml(cf.style);
      ids.push_back(dxf_count++);
    }
  }

  std::string out(k_xml_declaration);
  out += "<styleSheet xmlns=\"";
  out += k_ns_main;
  out += "\">";
  if (!custom_formats.empty()) {
    out += "<numFmts count=\"" + std::to_string(custom_formats.size()) + "\">";
    for (const auto& [id, code] : custom_formats) {
      out += "<numFmt";
      append_int_attr(out, "numFmtId", id);
      append_attr(out, "formatCode", code);
      out += "/>";
    }
    out += "</numFmts>";
  }
  // Writes a counted container element around the pooled records.
  auto list = [&out](std::string_view element, const std::vector<std::string>& records) {
    out += "<" + std::string(element) + " count=\"" + std::to_string(records.size()) + "\">";
    for (const std::string& r : records) out += r;
    out += "</" + std::string(element) + ">";
  };
  list("fonts", fonts.records());
  list("fills", fills.records());
  list("borders", borders.records());
  out +=
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs>";
  // The count is the pool size, which open_cell also uses to bound the s attribute.
  out += "<cellXfs count=\"" + std::to_string(wb.styles().size()) + "\">" + xfs + "</cellXfs>";
  out += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>";
  out += "<dxfs count=\"" + std::to_string(dxf_count) + "\">" + dxfs + "</dxfs>";
  out +=
      "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" "
      "defaultPivotStyle=\"PivotStyleLight16\"/>";
  // The palette is written only when every entry is eight hex digits; one bad entry leaves out the
  // whole palette.
  bool palette_ok = !wb.indexed_colors.empty() &&
                    std::all_of(wb.indexed_colors.begin(), wb.indexed_colors.end(), [](const std::string& c) {
                      return c.size() == 8 && std::all_of(c.begin(), c.end(), is_hex_digit);
                    });
  if (palette_ok) {
    out += "<colors><indexedColors>";
    for (const std::string& c : wb.indexed_colors) out += "<rgbColor rgb=\"" + util::ascii_upper(c) + "\"/>";
    out += "</indexedColors></colors>";
  }
  out += "</styleSheet>";
  return out;
}

// ---- fixed parts --------------------------------------------------------------------------

// The standard office theme: the workbook's theme colours (fonts refer to them by number) and
// the body and heading fonts.
constexpr std::string_view k_theme_part = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme"><a:themeElements><a:clrScheme name="Office"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1><a:dk2><a:srgbClr val="1F497D"/></a:dk2><a:lt2><a:srgbClr val="EEECE1"/></a:lt2><a:accent1><a:srgbClr val="4F81BD"/></a:accent1><a:accent2><a:srgbClr val="C0504D"/></a:accent2><a:accent3><a:srgbClr val="9BBB59"/></a:accent3><a:accent4><a:srgbClr val="8064A2"/></a:accent4><a:accent5><a:srgbClr val="4BACC6"/></a:accent5><a:accent6><a:srgbClr val="F79646"/></a:accent6><a:hlink><a:srgbClr val="0000FF"/></a:hlink><a:folHlink><a:srgbClr val="800080"/></a:folHlink></a:clrScheme><a:fontScheme name="Office"><a:majorFont><a:latin typeface="Cambria"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont><a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="Office"><a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"><a:tint val="50000"/><a:satMod val="300000"/></a:schemeClr></a:solidFill><a:solidFill><a:schemeClr val="phClr"><a:shade val="80000"/><a:satMod val="200000"/></a:schemeClr></a:solidFill></a:fillStyleLst><a:lnStyleLst><a:ln w="9525" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"><a:shade val="95000"/><a:satMod val="105000"/></a:schemeClr></a:solidFill><a:prstDash val="solid"/></a:ln><a:ln w="25400" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln><a:ln w="38100" cap="flat" cmpd="sng" algn="ctr"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:prstDash val="solid"/></a:ln></a:lnStyleLst><a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst><a:outerShdw blurRad="40000" dist="23000" dir="5400000" rotWithShape="0"><a:srgbClr val="000000"><a:alpha val="35000"/></a:srgbClr></a:outerShdw></a:effectLst></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"><a:tint val="95000"/><a:satMod val="170000"/></a:schemeClr></a:solidFill><a:solidFill><a:schemeClr val="phClr"><a:shade val="90000"/><a:satMod val="150000"/></a:schemeClr></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>
)";

// Sheet part names sheet1 to sheetN match those write_package adds and those
// workbook_relationships_part points to.
std::string content_types_part(std::size_t sheet_count) {
  std::string out(k_xml_declaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" "
      "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/theme/theme1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
  for (std::size_t i = 1; i <= sheet_count; ++i) {
    out +=
        "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
        ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  }
  out += "</Types>";
  return out;
}

std::string root_relationships_part() {
  std::string out(k_xml_declaration);
  out +=
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/>"
      "<Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
      "Target=\"docProps/core.xml\"/>"
      "<Relationship Id=\"rId3\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" "
      "Target=\"docProps/app.xml\"/>"
      "</Relationships>";
  return out;
}

std::string app_part() {
  std::string out(k_xml_declaration);
  out +=
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>korvel</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>"
      "<LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc>"
      "<HyperlinksChanged>false</HyperlinksChanged></Properties>";
  return out;
}

std::string core_part() {
  // Creation and modification times are both the moment of writing, in UTC; gmtime_r is the POSIX
  // form.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string out(k_xml_declaration);
  out +=
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dc:creator>korvel</dc:creator>";
  out += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + std::string(stamp) + "</dcterms:created>";
  out += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + std::string(stamp) + "</dcterms:modified>";
  out += "</cp:coreProperties>";
  return out;
}

// Index of the sheet shown when the workbook opens: the model's active sheet when visible,
// else the first visible one.
std::size_t active_sheet_index(const Workbook& wb) {
  // Precondition: at least one sheet, which save checks before writing.
  const auto& sheets = wb.sheets();
  std::size_t active = wb.active_sheet < sheets.size() ? wb.active_sheet : 0;
  if (sheets[active]->state == SheetState::visible) return active;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i]->state == SheetState::visible) return i;
  }
  // When no sheet is visible the active one is returned, and workbook_part then writes it without
  // a hidden state.
  return active;
}

std::string workbook_part(const Workbook& wb, std::size_t active) {
  const auto& sheets = wb.sheets();
  // The first sheet that is visible or is the active one; example: sheets hidden, visible, hidden
  // with active 2 give 1.
  std::size_t first_visible = active;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (sheets[i]->state == SheetState::visible || i == active) {
      first_visible = i;
      break;
    }
  }
  std::string out(k_xml_declaration);
  out += "<workbook xmlns=\"";
  out += k_ns_main;
  out += "\" xmlns:r=\"";
  out += k_ns_relationships;
  out += "\"><workbookPr";
  if (wb.date1904) out += " date1904=\"1\"";
  out += " defaultThemeVersion=\"124226\"/>";
  out +=
      "<bookViews><workbookView xWindow=\"240\" yWindow=\"15\" windowWidth=\"16095\" windowHeight=\"9660\"";
  // Zero is the default for both attributes, so they are written only when non-zero.
  if (first_visible > 0) append_int_attr(out, "firstSheet", static_cast<long long>(first_visible));
  if (active > 0) append_int_attr(out, "activeTab", static_cast<long long>(active));
  out += "/></bookViews><sheets>";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    out += "<sheet";
    append_attr(out, "name", sheets[i]->name());
    // sheetId and r:id both come from the position, matching the worksheet relationships rId1 to
    // rIdN.
    append_int_attr(out, "sheetId", static_cast<long long>(i + 1));
    // The sheet shown first stays visible whatever the model says: a workbook needs one.
    if (i != active && sheets[i]->state == SheetState::hidden) out += " state=\"hidden\"";
    if (i != active && sheets[i]->state == SheetState::very_hidden) out += " state=\"veryHidden\"";
    append_attr(out, "r:id", "rId" + std::to_string(i + 1));
    out += "/>";
  }
  out += "</sheets><calcPr calcId=\"124519\" fullCalcOnLoad=\"1\"/></workbook>";
  return out;
}

std::string workbook_relationships_part(std::size_t sheet_count) {
  std::string out(k_xml_declaration);
  out += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  auto rel = [&out](std::size_t id, std::string_view type, const std::string& target) {
    out += "<Relationship Id=\"rId" + std::to_string(id) + "\" Type=\"";
    out += k_rel_type_base;
    out += type;
    out += "\" Target=\"" + target + "\"/>";
  };
  for (std::size_t i = 1; i <= sheet_count; ++i)
    rel(i, "worksheet", "worksheets/sheet" + std::to_string(i) + ".xml");
  // The shared parts take the ids after the sheets: with three sheets, theme is rId4, styles rId5
  // and shared strings rId6.
  rel(sheet_count + 1, "theme", "theme/theme1.xml");
  rel(sheet_count + 2, "styles", "styles.xml");
  rel(sheet_count + 3, "sharedStrings", "sharedStrings.xml");
  out += "</Relationships>";
  return out;
}

// ---- sheet names --------------------------------------------------------------------------

void check_sheet_names(const Workbook& wb) {
  // Keys are lower-cased names and values the names as first seen, so "Data" followed by "DATA" is
  // rejected naming 'Data'.
  std::unordered_map<std::string, std::string> seen;
  for (const auto& sheet : wb.sheets()) {
    const std::string& name = sheet->name();
    std::string problem;
    // The checks run in order and the first one that fails is reported; the first bad sheet
    // throws.
    if (name.empty()) {
      problem = "a sheet name cannot be empty";
    } else if (util::utf8_length(name) > 31) {
      problem = "a sheet name cannot be longer than 31 characters";
    } else if (name.find_first_of("[]:*?/\\") != std::string::npos) {
      problem = "a sheet name cannot contain any of the characters [ ] : * ? / \\";
    } else if (name.front() == '\'' || name.back() == '\'') {
      problem = "a sheet name cannot begin or end with an apostrophe";
    } else if (!util::is_valid_utf8(name)) {
      problem = "a sheet name must be valid UTF-8";
    } else if (auto [it, inserted] = seen.emplace(util::py_lower(name), name); !inserted) {
      problem = "the workbook already has a sheet named '" + it->second + "'";
    }
    if (!problem.empty()) throw WorkbookWriteError("invalid sheet name '" + name + "': " + problem);
  }
}

// ---- worksheets ---------------------------------------------------------------------------

// Hash of a text, eight bytes at a time.
std::uint32_t hash_text(std::string_view s) {
  // The length is mixed into the seed so texts differing only by trailing zero bytes hash apart.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    // memcpy reads eight bytes at a time without alignment requirements.
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  // The last 0 to 7 bytes go into a zeroed word, so a text of 8 bytes and an empty text both pass
  // through here.
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 29;
  // Folds 64 bits into the 32 stored in a slot.
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Shared string table: each distinct text once, in first-use order. An open-addressing table
// of indices: a workbook has hundreds of thousands of texts, and a node per text costs more
// than the lookup.
class SharedStrings {
 public:
  // The slot count stays a power of two so `hash & mask` picks a slot.
  SharedStrings() : m_slots(std::size_t{1} << 16) {}

  // Index of `text`, which must outlive the table (model texts do).
  std::uint32_t index_of(std::string_view text) {
    // Every call counts a use, whether the text is found or added.
    ++m_count;
    const std::uint32_t hash = hash_text(text);
    const std::size_t mask = m_slots.size() - 1;
    // Linear probing; the loop always ends because grow keeps the table at most half full.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = m_slots[i];
      if (slot.index_plus_one == 0) {
        auto index = static_cast<std::uint32_t>(m_texts.size());
        // Only a view is stored; the text itself is not copied.
        m_texts.push_back(text);
        slot = Slot{hash, index + 1};
        // Grows when more than half full: with 65536 slots, adding the 32769th text grows the
        // table to 131072.
        if (m_texts.size() * 2 > m_slots.size()) grow();
        return index;
      }
      // The hash is compared first so most collisions skip the string comparison.
      if (slot.hash == hash && m_texts[slot.index_plus_one - 1] == text) return slot.index_plus_one - 1;
    }
  }
  // Counts one more use of a text already in the table.
  void count_use() { ++m_count; }
  // Index of a text made here (numbers kept as text, dates).
  std::uint32_t index_of_owned(std::string text) { return index_of(m_owned.emplace_back(std::move(text))); }

  std::string part() const {
    std::size_t bytes = 0;
    for (std::string_view t : m_texts) bytes += t.size() + 16;
    std::string out(k_xml_declaration);
    out.reserve(bytes + 256);
    out += "<sst xmlns=\"";
    out += k_ns_main;
    out += "\"";
    // count is every use of a text; uniqueCount is the number of distinct texts, which are written
    // in index order.
    append_int_attr(out, "count", static_cast<long long>(m_count));
    append_int_attr(out, "uniqueCount", static_cast<long long>(m_texts.size()));
    out += '>';
    for (std::string_view t : m_texts) {
      out += has_outer_whitespace(t) ? "<si><t xml:space=\"preserve\">" : "<si><t>";
      append_escaped(out, t, XmlPlace::text);
      out += "</t></si>";
    }
    out += "</sst>";
    return out;
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    // Storing index + 1 lets 0 mark an empty slot while index 0 stays usable.
    std::uint32_t index_plus_one = 0;  // 0: empty
  };

  void grow() {
    // Slots are re-placed by their stored hashes without hashing any text again; m_texts is
    // untouched, so every index already handed out stays valid.
    std::vector<Slot> slots(m_slots.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (const Slot& slot : m_slots) {
      if (slot.index_plus_one == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots[i].index_plus_one != 0) i = (i + 1) & mask;
      slots[i] = slot;
    }
    m_slots = std::move(slots);
  }

  std::vector<Slot> m_slots;
  std::vector<std::string_view> m_texts;
  // A deque never moves existing elements on emplace_back, so views into it held by m_texts stay
  // valid.
  std::deque<std::string> m_owned;
  std::size_t m_count = 0;
};

// Written as text: "YYYY-MM-DD", plus " hh:mm:ss" when there is a time; microseconds are not
// written.
std::string datetime_text(const DateTime& d) {
  char buf[64];
  if (d.has_time) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  }
  return buf;
}

bool cell_is_written(const Cell& cell) {
  // A formula or a non-default style always writes the cell; an empty text without either writes
  // nothing.
  if (cell.formula) return true;
  if (cell.style != 0) return true;
  if (is_empty_value(cell.value)) return false;
  if (const auto* s = std::get_if<std::string>(&cell.value)) return !s->empty();
  return true;
}

class SheetWriter {
 public:
  SheetWriter(const Worksheet& sheet, SharedStrings& strings, std::size_t style_count)
      : m_sheet(sheet), m_strings(strings), m_style_count(style_count) {}

  // Single use: m_out is moved out at the end.
  std::string part(bool selected, const std::vector<std::size_t>& dxf_ids) {
    std::size_t cells = 0;
    for (const Row& row : m_sheet.rows()) cells += row.cells.size();
    // Most cell slots hold a cell; sparse sheets are not worth reserving for in full.
    m_out.reserve(
        std::min<std::size_t>(4096 + cells * 48 + m_sheet.rows().size() * 24, std::size_t{64} << 20));
    m_out += k_xml_declaration;
    m_out += "<worksheet xmlns=\"";
    m_out += k_ns_main;
    m_out += "\" xmlns:r=\"";
    m_out += k_ns_relationships;
    m_out += "\"><sheetPr><outlinePr summaryBelow=\"1\" summaryRight=\"1\"/></sheetPr>";
    // Offset of the placeholder that fill_dimension overwrites once the cells are known.
    const std::size_t dimension_slot = m_out.size();
    m_out += k_dimension_slot;
    // The calls follow the element order of a worksheet; fill_dimension needs the bounds
    // write_data records.
    write_views(selected);
    write_format();
    write_columns();
    write_data();
    write_conditional_formats(dxf_ids);
    write_validations();
    fill_dimension(dimension_slot);
    m_out +=
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"
        "</worksheet>";
    return std::move(m_out);
  }

 private:
  // The dimension element comes before the cells that decide it: a slot wide enough for any
  // range is kept and filled in afterwards, padded with white space.
  static constexpr std::string_view k_dimension_slot = "<dimension ref=\"A1:XFD1048576\"/>";

  void fill_dimension(std::size_t slot) {
    std::string element = "<dimension ref=\"";
    element += m_first_row == 0 ? "A1" : range_text({m_first_row, m_first_column, m_last_row, m_last_column});
    element += "\"/>";
    // Padding with spaces to the placeholder's length lets replace overwrite exactly those bytes;
    // example bounds rows 2 to 10, columns 1 to 3 give ref="A2:C10" followed by spaces, and a
    // sheet without cells gives "A1".
    element.resize(k_dimension_slot.size(), ' ');
    m_out.replace(slot, element.size(), element);
  }

  void write_views(bool selected) {
    m_out += "<sheetViews><sheetView";
    if (selected) m_out += " tabSelected=\"1\"";
    m_out += " workbookViewId=\"0\"";
    std::optional<std::pair<int, int>> pane;
    if (m_sheet.freeze_panes) pane = parse_cell_ref(*m_sheet.freeze_panes);
    // A missing or malformed reference, or A1, freezes nothing.
    if (!pane || (pane->first <= 1 && pane->second <= 1)) {
      m_out += "/></sheetViews>";
      return;
    }
    auto [row, column] = *pane;
    std::string top_left = cell_ref(row, column);
    // Example "B3": row 3, column 2 gives xSplit 1, ySplit 2 and pane bottomRight; "A2" gives only
    // ySplit 1 and bottomLeft.
    std::string_view active = row > 1 && column > 1 ? "bottomRight" : row > 1 ? "bottomLeft" : "topRight";
    m_out += "><pane";
    if (column > 1) append_int_attr(m_out, "xSplit", column - 1);
    if (row > 1) append_int_attr(m_out, "ySplit", row - 1);
    append_attr(m_out, "topLeftCell", top_left);
    append_attr(m_out, "activePane", active);
    m_out += " state=\"frozen\"/><selection";
    append_attr(m_out, "pane", active);
    append_attr(m_out, "activeCell", top_left);
    append_attr(m_out, "sqref", top_left);
    m_out += "/></sheetView></sheetViews>";
  }

  void write_format() {
    m_out += "<sheetFormatPr";
    if (m_sheet.default_column_width && std::isfinite(*m_sheet.default_column_width)) {
      append_attr(m_out, "defaultColWidth", measure_text(*m_sheet.default_column_width));
    }
    // A missing, non-finite or negative height becomes 15, and customHeight is written only when
    // the height differs from that.
    double height = m_sheet.default_row_height && std::isfinite(*m_sheet.default_row_height) &&
                            *m_sheet.default_row_height >= 0
                        ? *m_sheet.default_row_height
                        : k_default_row_height;
    append_attr(m_out, "defaultRowHeight", measure_text(height));
    if (height != k_default_row_height) m_out += " customHeight=\"1\"";
    m_out += "/>";
  }

  void write_columns() {
    bool open = false;
    for (const auto& [column, info] : m_sheet.columns()) {
      // Columns with neither a width nor the hidden flag write nothing.
      if (!info.width && !info.hidden) continue;
      // Columns outside 1 to 16384 are skipped.
      if (column < 1 || column > k_max_columns) continue;
      // A hidden column without a usable width gets 13.
      double width =
          info.width && std::isfinite(*info.width) && *info.width >= 0 ? *info.width : k_hidden_column_width;
      // <cols> is opened lazily, so a sheet without such columns writes no empty element.
      if (!open) m_out += "<cols>";
      open = true;
      m_out += "<col";
      append_int_attr(m_out, "min", column);
      append_int_attr(m_out, "max", column);
      append_attr(m_out, "width", measure_text(width));
      m_out += " customWidth=\"1\"";
      if (info.hidden) m_out += " hidden=\"1\"";
      m_out += "/>";
    }
    if (open) m_out += "</cols>";
  }

  const std::string& letters(std::size_t column) {
    while (m_letters.size() <= column) m_letters.push_back(column_letter(static_cast<int>(m_letters.size())));
    return m_letters[column];
  }

  void check_text(int row, int column, std::string_view text) const {
    // A text's byte length is never smaller than its character count, so utf8_length only runs for
    // long texts.
    if (text.size() > k_max_cell_text_length && util::utf8_length(text) > k_max_cell_text_length) {
      throw WorkbookWriteError("cannot write sheet '" + m_sheet.name() + "', row " + std::to_string(row) +
                               ", column " + column_letter(column) + " (cell " + cell_ref(row, column) +
                               "): text of " + std::to_string(util::utf8_length(text)) +
                               " characters is longer than a cell holds (32767)");
    }
  }

  // `<c r="B7"` with the style attribute.
  void open_cell(std::string_view row_digits, std::size_t column, std::uint32_t style) {
    m_out += "<c r=\"";
    m_out += letters(column);
    m_out += row_digits;
    m_out += '"';
    // An index outside the style pool is left out, so the cell takes the default style.
    if (style != 0 && style < m_style_count) {
      m_out += " s=\"";
      append_int(m_out, style);
      m_out += '"';
    }
  }

  void shared_string_cell(std::uint32_t index) {
    m_out += " t=\"s\"><v>";
    append_int(m_out, index);
    m_out += "</v></c>";
  }

  void number_cell(std::string_view text) {
    m_out += "><v>";
    m_out += text;
    m_out += "</v></c>";
  }

  void write_value(int row, int column, const CellValue& value) {
    // Case numbers are the positions of the alternatives in CellValue; index 0 is the empty value.
    switch (value.index()) {
      case 1: {  // text, always as text: "=1+2" stays what the user typed
        const std::string& s = std::get<std::string>(value);
        check_text(row, column, s);
        // A column often repeats the text of the row above (a table name, a type).
        if (static_cast<std::size_t>(column) >= m_last_texts.size()) m_last_texts.resize(column + 1);
        LastText& last = m_last_texts[column];
        // Compares contents: a repeat costs one string comparison instead of a hash lookup and
        // still counts the use for the count attribute.
        if (last.index != k_no_text && last.text == s) {
          m_strings.count_use();
        } else {
          last = {s, m_strings.index_of(s)};
        }
        shared_string_cell(last.index);
        return;
      }
      case 2: {
        std::int64_t i = std::get<std::int64_t>(value);
        // Beyond plus or minus 2^53 the integer goes in as shared text, built in the table's own
        // storage.
        if (i > k_exact_integer_limit || i < -k_exact_integer_limit) {
          shared_string_cell(m_strings.index_of_owned(std::to_string(i)));
          return;
        }
        char buf[24];
        auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, i);
        number_cell(std::string_view(buf, static_cast<std::size_t>(ptr - buf)));
        return;
      }
      case 3: {
        double d = std::get<double>(value);
        if (!std::isfinite(d)) {
          // A non-finite double is written as its text form instead of a number.
          shared_string_cell(m_strings.index_of_owned(util::python_float_repr(d)));
        } else {
          number_cell(number_text(d));
        }
        return;
      }
      case 4:
        m_out += std::get<bool>(value) ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
        return;
      case 5:
        shared_string_cell(m_strings.index_of_owned(datetime_text(std::get<DateTime>(value))));
        return;
      case 6: {
        const std::string& code = std::get<CellError>(value).code;
        // Error codes go through the shared string table as a view of the model's own text.
        shared_string_cell(m_strings.index_of(code));
        return;
      }
      default:
        // The empty value: a self-closing cell, which keeps a styled blank.
        m_out += "/>";
        return;
    }
  }

  // A formula with its cached result; without one the cached text is empty, never a stale 0.
  void write_formula(int row, int column, const Cell& cell) {
    const CellValue& cached = cell.value;
    std::string number;
    // Cached results that are not numbers or booleans (text, an error, a non-finite double, a date
    // or none) keep t="str"; the last three leave the text empty.
    std::string_view type = "str";
    std::string_view text;
    if (const auto* i = std::get_if<std::int64_t>(&cached)) {
      number = std::to_string(*i);
      type = "";
    } else if (const auto* d = std::get_if<double>(&cached); d && std::isfinite(*d)) {
      number = number_text(*d);
      type = "";
    } else if (const auto* b = std::get_if<bool>(&cached)) {
      number = *b ? "1" : "0";
      type = "b";
    } else if (const auto* s = std::get_if<std::string>(&cached)) {
      check_text(row, column, *s);
      text = *s;
    } else if (const auto* e = std::get_if<CellError>(&cached)) {
      text = e->code;
    }
    if (!type.empty()) {
      m_out += " t=\"";
      m_out += type;
      m_out += '"';
    }
    m_out += "><f>";
    // Plain text: underscores in formulas are left undecoded by readers, so they are not escaped.
    append_escaped(m_out, *cell.formula, XmlPlace::plain_text);
    m_out += "</f><v>";
    if (type == "str") {
      append_escaped(m_out, text, XmlPlace::plain_text);
    } else {
      m_out += number;
    }
    m_out += "</v></c>";
  }

  void write_data() {
    const auto& rows = m_sheet.rows();
    const std::size_t data_start = m_out.size();
    m_out += "<sheetData>";
    bool any = false;
    // The row number is converted once and its digits reused in every cell reference of the row.
    char digits[16];
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Row& row = rows[r];
      // A missing, non-finite or negative height writes no ht.
      const bool has_height = row.height && std::isfinite(*row.height) && *row.height >= 0;
      const int row_number = static_cast<int>(r + 1);
      auto [end, ec] = std::to_chars(digits, digits + sizeof digits, row_number);
      const std::string_view row_digits(digits, static_cast<std::size_t>(end - digits));
      const std::size_t row_start = m_out.size();
      m_out += "<row r=\"";
      m_out += row_digits;
      m_out += '"';
      if (has_height) {
        append_attr(m_out, "ht", measure_text(*row.height));
        m_out += " customHeight=\"1\"";
      }
      if (row.hidden) m_out += " hidden=\"1\"";
      m_out += '>';
      const std::size_t cells_start = m_out.size();
      int first = 0, last = 0;
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        const Cell& cell = row.cells[c];
        if (!cell_is_written(cell)) continue;
        const int column = static_cast<int>(c + 1);
        // Checked only for cells that are written; empty slots beyond the limit are ignored.
        if (column > k_max_columns) {
          throw WorkbookWriteError("cannot write cell " + m_sheet.name() + "!" + std::to_string(column) +
                                   ": beyond the last column");
        }
        if (first == 0) first = column;
        last = column;
        open_cell(row_digits, c + 1, cell.style);
        if (cell.formula) {
          write_formula(row_number, column, cell);
        } else if (const auto* s = std::get_if<std::string>(&cell.value); s && s->empty()) {
          m_out += "/>";
        } else {
          write_value(row_number, column, cell.value);
        }
      }
      // Checked after the cells, so only rows that hold cells are refused.
      if (first != 0 && row_number > k_max_rows) {
        throw WorkbookWriteError("cannot write row " + std::to_string(row_number) + " of sheet " +
                                 m_sheet.name() + ": beyond the last row (1048576)");
      }
      if (first != 0) {
        m_out += "</row>";
        if (m_first_row == 0) m_first_row = row_number;
        m_last_row = row_number;
        // Bounds grow only from rows with cells; rows kept for height or hidden alone do not
        // change the dimension.
        m_first_column = m_first_column == 0 ? first : std::min(m_first_column, first);
        m_last_column = std::max(m_last_column, last);
      } else if (has_height || row.hidden) {
        // Drops the '>' that closed the start tag so the row becomes self-closing, e.g. <row r="5"
        // hidden="1"/>.
        m_out.resize(cells_start - 1);
        m_out += "/>";
      } else {
        // A row with nothing to say is removed entirely, leaving a gap in the row numbers.
        m_out.resize(row_start);
        continue;
      }
      any = true;
    }
    if (any) {
      m_out += "</sheetData>";
    } else {
      // Without any row the opened element is removed and replaced by an empty one.
      m_out.resize(data_start);
      m_out += "<sheetData/>";
    }
  }

  void write_conditional_formats(const std::vector<std::size_t>& dxf_ids) {
    int priority = 0;
    const auto& formats = m_sheet.conditional_formats;
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const ConditionalFormat& cf = formats[i];
      // Formats without a formula write nothing and take no priority number.
      if (cf.formula.empty()) continue;
      // Each range gets its own rule, so the formula is relative to that range's first cell.
      for (const Range& r : parse_sqref(cf.sqref)) {
        // Numbered across all rules emitted for this sheet, so a first format with two ranges gets
        // 1 and 2; a positive model priority overrides the count.
        ++priority;
        m_out += "<conditionalFormatting";
        append_attr(m_out, "sqref", range_text(r));
        m_out += "><cfRule type=\"expression\"";
        // `i` counts every format, including skipped ones, matching the order styles_part used for
        // dxf_ids.
        append_int_attr(m_out, "dxfId", static_cast<long long>(dxf_ids[i]));
        append_int_attr(m_out, "priority", cf.priority > 0 ? cf.priority : priority);
        if (cf.stop_if_true) m_out += " stopIfTrue=\"1\"";
        m_out += "><formula>";
        append_escaped(m_out, cf.formula, XmlPlace::plain_text);
        m_out += "</formula></cfRule></conditionalFormatting>";
      }
    }
  }

  void write_validations() {
    std::string items;
    std::size_t count = 0;
    for (const DataValidation& dv : m_sheet.data_validations) {
      // Only list validations with a source are written; any other type is skipped.
      if (dv.type != "list" || dv.formula1.empty()) continue;
      std::vector<Range> ranges = parse_sqref(dv.sqref);
      if (ranges.empty()) continue;
      std::string sqref;
      // The ranges are written back normalised and malformed ones are dropped; when none remain,
      // the validation was skipped above.
      for (const Range& r : ranges) {
        if (!sqref.empty()) sqref += ' ';
        sqref += range_text(r);
      }
      ++count;
      items += "<dataValidation type=\"list\"";
      if (dv.error_style && one_of(*dv.error_style, {"stop", "warning", "information"})) {
        append_attr(items, "errorStyle", *dv.error_style);
      }
      if (dv.allow_blank) items += " allowBlank=\"1\"";
      // The attribute hides the in-cell drop-down when set.
      if (!dv.show_dropdown) items += " showDropDown=\"1\"";
      if (dv.show_input) items += " showInputMessage=\"1\"";
      if (dv.show_error) items += " showErrorMessage=\"1\"";
      if (!dv.error_title.empty()) append_attr(items, "errorTitle", dv.error_title);
      if (!dv.error.empty()) append_attr(items, "error", dv.error);
      if (!dv.prompt_title.empty()) append_attr(items, "promptTitle", dv.prompt_title);
      if (!dv.prompt.empty()) append_attr(items, "prompt", dv.prompt);
      append_attr(items, "sqref", sqref);
      items += "><formula1>";
      append_escaped(items, dv.formula1, XmlPlace::plain_text);
      items += "</formula1></dataValidation>";
    }
    // Items are collected first because the count attribute precedes them.
    if (count == 0) return;
    m_out += "<dataValidations";
    append_int_attr(m_out, "count", static_cast<long long>(count));
    m_out += '>';
    m_out += items;
    m_out += "</dataValidations>";
  }

  const Worksheet& m_sheet;
  SharedStrings& m_strings;
  std::size_t m_style_count;
  // Marks a column slot that has not yet held a text.
  static constexpr std::uint32_t k_no_text = 0xFFFFFFFF;
  struct LastText {
    std::string_view text;
    std::uint32_t index = k_no_text;
  };

  std::vector<std::string> m_letters;
  std::vector<LastText> m_last_texts;  // by column: the text last written there and its index
  std::string m_out;
  // Zero means no row with cells has been written yet.
  int m_first_row = 0, m_last_row = 0, m_first_column = 0, m_last_column = 0;
};

// ---- the package --------------------------------------------------------------------------

// Removes the file on scope exit unless released.
class TempFile {
 public:
  explicit TempFile(fs::path path) : m_path(std::move(path)) {}
  ~TempFile() {
    if (!m_path.empty()) {
      std::error_code ec;
      // Errors are ignored so the destructor never throws.
      fs::remove(m_path, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const fs::path& path() const { return m_path; }
  // Stops the destructor from removing the file.
  void release() { m_path.clear(); }

 private:
  fs::path m_path;
};

// Sheets with this many cell slots are written after the small ones (see write_package).
constexpr std::size_t k_large_sheet_cells = 4096;

// Writes the package of `wb` to `file`. `disposable`, when given, is `wb` itself: its sheets
// are released once every part has been built, while compression finishes.
void write_package(const Workbook& wb, const fs::path& file, Workbook* disposable) {
  const std::size_t sheet_count = wb.sheets().size();
  const std::size_t active = active_sheet_index(wb);
  std::vector<std::vector<std::size_t>> dxf_ids;
  // Built before the sheets because each sheet needs its entries of dxf_ids.
  std::string styles = styles_part(wb, dxf_ids);

  ZipWriter zip(file);
  zip.add("[Content_Types].xml", content_types_part(sheet_count));
  zip.add("_rels/.rels", root_relationships_part());
  zip.add("docProps/app.xml", app_part());
  zip.add("docProps/core.xml", core_part());
  zip.add("xl/workbook.xml", workbook_part(wb, active));
  zip.add("xl/_rels/workbook.xml.rels", workbook_relationships_part(sheet_count));
  zip.add("xl/styles.xml", std::move(styles));
  zip.add("xl/theme/theme1.xml", std::string(k_theme_part));
  // Small sheets first, then the large ones largest first: each large part is deflated on a
  // worker while the next one is built, and the largest has the most time to finish.
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (cells, sheet index)
  for (std::size_t i = 0; i < sheet_count; ++i) {
    std::size_t cells = 0;
    for (const Row& row : wb.sheets()[i]->rows()) cells += row.cells.size();
    order.emplace_back(cells, i);
  }
  // Small sheets sort before large ones and keep model order (the sort is stable); large sheets
  // sort by cell count, largest first.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    bool a_large = a.first >= k_large_sheet_cells, b_large = b.first >= k_large_sheet_cells;
    if (a_large != b_large) return !a_large;
    return a_large && a.first > b.first;
  });
  // One table for all sheets, so a text used on several sheets is stored once.
  SharedStrings strings;
  for (const auto& [cells, i] : order) {
    // The pool size lets open_cell drop style indices outside the pool.
    SheetWriter sheet(*wb.sheets()[i], strings, wb.styles().size());
    zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheet.part(i == active, dxf_ids[i]));
  }
  // Built after every sheet has added its texts, and before the sheets are cleared, because the
  // table holds views into the model's texts.
  zip.add("xl/sharedStrings.xml", strings.part());
  // Frees the model's sheets while the zip is finished; nothing built after this point reads them.
  if (disposable) disposable->sheets().clear();
  zip.finish();
}

}  // namespace

namespace {

void save(const Workbook& workbook, const fs::path& path, Workbook* disposable) {
  // Both checks run before any file is touched, so invalid input leaves the target as it was.
  if (workbook.sheets().empty()) throw WorkbookWriteError("a workbook needs at least one sheet");
  check_sheet_names(workbook);
  // A link keeps pointing where it did: the workbook it names is the one replaced.
  fs::path target = util::resolve_final_link(path.empty() ? path : util::absolute_path(path));
  util::remove_stale_staging(target);
  // The package is written under a staging name next to the target; TempFile removes it if
  // anything below throws.
  TempFile written(util::staging_sibling(target));
  try {
    write_package(workbook, written.path(), disposable);
  } catch (const ZipError& e) {
    throw WorkbookWriteError("cannot write workbook " + target.string() + ": " + e.what());
  }
  std::error_code ec;
  // The target is replaced only after the whole package has been written; on failure the staging
  // file is removed by TempFile.
  fs::rename(written.path(), target, ec);
  if (ec) throw WorkbookWriteError("cannot replace " + target.string() + ": " + ec.message());
  // After the rename the staging name no longer exists, so there is nothing left to remove.
  written.release();
}

}  // namespace

// The workbook is only read and stays intact.
void save_workbook(const Workbook& workbook, const fs::path& path) { save(workbook, path, nullptr); }

// Handing over the workbook lets write_package release its sheets early; on failure they are
// cleared as well, so the workbook ends without sheets either way.
void save_workbook(Workbook&& workbook, const fs::path& path) {
  try {
    save(workbook, path, &workbook);
  } catch (...) {
    workbook.sheets().clear();
    throw;
  }
}

}  // namespace korvel::xlsx
