/*
 * Reads an .xlsx package into a Workbook by following its relationships: the root relationships
 * give the workbook part, whose own relationships give the styles, shared strings and worksheets.
 * Each XML part is converted to UTF-8 and checked before pugixml parses it, and any part that
 * declares a document type is refused. Styles are parsed first into XfInfo entries, which hold a
 * style pool index and date flags; cells use them to turn serial numbers into DateTime values. A
 * worksheet's <sheetData> is fed to SheetDataBuilder either by the text scanner, in two halves on
 * two threads when large, or from the pugixml tree, and any WorkbookReadError on the scanning path
 * makes the part be read again through the tree alone. The largest worksheet is inflated in the
 * background while the rest is read, and every sheet draws on one shared cell-slot budget.
 */
#include "korvel/xlsx/reader.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <vector>

#include "korvel/util/json.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/sheet_data_scanner.hpp"
#include "korvel/xlsx/xml_text.hpp"

namespace korvel::xlsx {

namespace {

// Row and column bounds of a worksheet. Row numbers, cell columns, freeze panes, column
// definitions and translated references are all checked against them.
constexpr int k_max_rows = 1048576;
constexpr int k_max_columns = 16384;

// ---- XML helpers ----------------------------------------------------------------------------

// Element name without its namespace prefix: files use "x:", "main:" or none at all.
std::string_view local_name(const char* name) {
  // Only the first colon counts: "x:c" gives "c", and a name with no prefix is returned whole.
  const char* colon = std::strchr(name, ':');
  return colon ? std::string_view(colon + 1) : std::string_view(name);
}
std::string_view local_name(const pugi::xml_node& node) { return local_name(node.name()); }

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  // Returns the first element child with that local name. If there is none it returns an empty
  // node, on which pugixml accessors give empty values, so callers can chain lookups without
  // checks.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// Namespaced attribute by local name, such as "r:id" whatever its prefix.
pugi::xml_attribute prefixed_attribute(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    // Only prefixed attributes match, so a plain "id" attribute is never taken for "r:id".
    if (std::strchr(a.name(), ':') && local_name(a.name()) == name) return a;
  }
  return {};
}

// The document is parsed in place inside `buffer`, so node names and values, and the views taken
// from them, point into the buffer and are valid only while this part lives.
struct XmlPart {
  std::string buffer;
  pugi::xml_document doc;
};

std::string invalid_xml(const std::string& name, const std::string& problem, std::size_t offset) {
  return "Invalid XML in '" + name + "': " + problem + " at offset " + std::to_string(offset);
}

// The text of a part in UTF-8, whatever encoding it was written in: the scanner and the checks
// below read UTF-8 only.
std::string part_text(std::string data, const std::string& name) {
  // The conversion rewrites `data` in place. A fault is reported with its offset in the part,
  // under the part's name.
  if (std::optional<XmlTextFault> fault = convert_xml_to_utf8(data)) {
    throw WorkbookReadError(invalid_xml(name, fault->problem, fault->offset));
  }
  return data;
}

// Whitespace-only text is kept wherever it stands, so that the text of an element is exactly its
// text and CDATA pieces joined.
constexpr unsigned k_parse_options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;

// Parses a part whose buffer holds UTF-8 (see part_text). What the parser would take without
// complaint but XML refuses (undefined entities, malformed references, characters outside XML's
// range) is refused first.
void parse_xml(XmlPart& part, const std::string& name) {
  // The whole text is checked before parsing, because pugixml accepts some input that XML forbids.
  if (std::optional<XmlTextFault> fault = find_xml_document_fault(part.buffer)) {
    // An entity declared in a document type is undefined here: the document type is the fault.
    if (std::string_view(part.buffer).substr(0, fault->offset).find("<!DOCTYPE") != std::string_view::npos) {
      throw WorkbookReadError("XML part '" + name + "' declares a document type, which is not allowed");
    }
    throw WorkbookReadError(invalid_xml(name, fault->problem, fault->offset));
  }
  // The encoding is fixed to UTF-8 because part_text has already converted the text, and in-place
  // parsing writes into part.buffer.
  pugi::xml_parse_result result = part.doc.load_buffer_inplace(part.buffer.data(), part.buffer.size(),
                                                               k_parse_options, pugi::encoding_utf8);
  if (!result)
    throw WorkbookReadError(invalid_xml(name, result.description(), static_cast<std::size_t>(result.offset)));
  // Entity declarations are never expanded: a part that declares a document type is refused.
  for (pugi::xml_node n = part.doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) {
      throw WorkbookReadError("XML part '" + name + "' declares a document type, which is not allowed");
    }
  }
  // A part holding only a declaration or comments parses without error but has nothing to read.
  if (!part.doc.document_element()) throw WorkbookReadError("XML part '" + name + "' has no root element");
}

// The character data of a text element (<t>, <v>, <f>): its text and CDATA pieces joined, in
// `buffer` when there are several. An element inside it is markup no spreadsheet writes there:
// an error rather than a text cut short at it.
std::string_view element_text(const pugi::xml_node& node, const std::string& part_name, std::string& buffer) {
  const pugi::xml_node first = node.first_child();
  if (!first) return {};
  const bool character_data = first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata;
  // The common case of a single text or CDATA child returns a view into the parsed buffer without
  // copying.
  if (character_data && !first.next_sibling()) return first.value();
  // Several pieces are joined into the caller's `buffer`, so the returned view stays valid only
  // until that buffer is used again.
  buffer.clear();
  for (pugi::xml_node c = first; c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      buffer += c.value();
    } else if (c.type() == pugi::node_element) {
      // The reported offset is one byte before the offset pugixml gives for the element, clamped
      // at 0.
      const std::ptrdiff_t name_offset = c.offset_debug();
      throw WorkbookReadError(invalid_xml(
          part_name,
          "element <" + std::string(c.name()) + "> inside the text of <" + std::string(node.name()) + ">",
          name_offset > 0 ? static_cast<std::size_t>(name_offset - 1) : 0));
    }
  }
  return buffer;
}

bool bool_attr(const std::optional<std::string_view>& value, bool fallback) {
  if (!value) return fallback;
  // Any other text, such as "yes" or "2", falls back to the default instead of failing.
  if (*value == "1" || *value == "true" || *value == "on") return true;
  if (*value == "0" || *value == "false" || *value == "off") return false;
  return fallback;
}

bool parse_bool_attr(const pugi::xml_attribute& a, bool fallback) {
  return bool_attr(a ? std::optional<std::string_view>(a.value()) : std::nullopt, fallback);
}

// Whether py_strip would leave the text as it is: its first and last bytes are ASCII and not
// whitespace (a non-ASCII space ends in a byte of 0x80 or above).
bool has_no_outer_space(std::string_view text) {
  auto plain = [](unsigned char c) {
    // Space, the controls from \t to \r and 0x1C to 0x1F are the ASCII characters py_isspace
    // accepts. Every byte of 0x80 or above is also rejected, so text ending in a multi-byte
    // character goes through the full strip.
    return c < 0x80 && c != ' ' && !(c >= '\t' && c <= '\r') && !(c >= 0x1c && c <= 0x1f);
  };
  // Empty text takes the strip path too, which returns it empty.
  return !text.empty() && plain(static_cast<unsigned char>(text.front())) &&
         plain(static_cast<unsigned char>(text.back()));
}

std::optional<long long> parse_int(std::string_view text) {
  // Plain texts (nearly all) skip the Unicode-aware strip.
  std::string_view t = has_no_outer_space(text) ? text : util::py_strip_view(text);
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  // from_chars does not take a leading '+', so it is skipped here. A lone "+" leaves begin == end,
  // which the check below rejects.
  if (begin != end && *begin == '+') ++begin;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // ptr != end rejects trailing text such as "12px". A value out of range sets ec, so
  // "99999999999999999999" gives nullopt rather than a clamped number.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  std::string_view t = has_no_outer_space(text) ? text : util::py_strip_view(text);
  // The empty check comes before the '+' test, which reads *begin.
  if (t.empty()) return std::nullopt;
  const char* begin = t.data();
  const char* end = t.data() + t.size();
  if (*begin == '+') ++begin;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// ---- package relationships ----------------------------------------------------------------

std::string part_dir(std::string_view part) {
  // The folder keeps its trailing slash: "xl/workbook.xml" gives "xl/", and a part at the root
  // gives "".
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The package itself, passed as "", gives
// "_rels/.rels".
std::string rels_path_for(std::string_view part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
  std::string file = std::string(slash == std::string_view::npos ? part : part.substr(slash + 1));
  return dir + "_rels/" + file + ".rels";
}

// Target of a relationship as a package part name: absolute targets start at the package root,
// others are relative to the source part's folder; "." and ".." are resolved.
std::string resolve_target(std::string_view source_dir, std::string_view target) {
  // A target with a leading '/' drops only that slash. Any other target is appended to the source
  // folder.
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : std::string(source_dir) + std::string(target);
  std::vector<std::string> parts;
  // Empty segments and "." are dropped, and ".." removes the previous segment. "xl/worksheets/"
  // with "../media/a.png" resolves to "xl/media/a.png", and a ".." at the root is ignored.
  for (const std::string& p : util::split(joined, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  return util::join(parts, "/");
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

std::map<std::string, Relationship> read_relationships(ZipArchive& zip, std::string_view source_part) {
  std::map<std::string, Relationship> out;
  std::string path = rels_path_for(source_part);
  XmlPart part;
  std::optional<std::string> data = zip.read(path);
  // A part with no relationships part yields an empty map, not an error.
  if (!data) return out;
  part.buffer = part_text(std::move(*data), path);
  parse_xml(part, path);
  std::string dir = part_dir(source_part);
  for (pugi::xml_node rel = part.doc.document_element().first_child(); rel; rel = rel.next_sibling()) {
    if (rel.type() != pugi::node_element || local_name(rel) != "Relationship") continue;
    // External targets point outside the package, so they are left out of the map.
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    // Relationships are keyed by Id, and a repeated Id keeps the last one.
    out[rel.attribute("Id").value()] =
        Relationship{rel.attribute("Type").value(), resolve_target(dir, rel.attribute("Target").value())};
  }
  return out;
}

// Compares only the end of the type URI, so callers match a relationship by its last path segment,
// such as "/worksheet".
bool type_is(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() &&
         type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- text -----------------------------------------------------------------------------------

// Text of a string item (<si> or <is>): a plain <t>, or the runs of rich text; phonetic runs are
// not part of the text.
std::string string_item_text(const pugi::xml_node& item, const std::string& part_name) {
  std::string out, buffer;
  // Only direct <t> children and the <t> of each <r> run are collected, in document order. Any
  // other child, such as a phonetic run, is skipped.
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = local_name(c);
    if (n == "t") {
      out += element_text(c, part_name, buffer);
    } else if (n == "r") {
      if (pugi::xml_node t = child(c, "t")) out += element_text(t, part_name, buffer);
    }
  }
  // Escapes are decoded after the runs are joined, so an escape split across two runs is still
  // decoded.
  return decode_ooxml_escapes(out);
}

// ---- colours and styles ---------------------------------------------------------------------

class StyleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty text counts as hex. The callers only pass 4, 6 or 8 characters.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Color parse_color(const pugi::xml_node& node) {
  Color c;
  if (!node) return c;
  // The tint is read whatever kind the colour turns out to be, and text that is not a number gives
  // 0.
  if (pugi::xml_attribute tint = node.attribute("tint")) c.tint = parse_double(tint.value()).value_or(0);
  // The kinds are tried in a fixed order: rgb, then theme, then indexed, then auto. The first one
  // present decides.
  if (pugi::xml_attribute rgb = node.attribute("rgb")) {
    std::string v = rgb.value();
    if (!((v.size() == 8 || v.size() == 6) && is_hex(v))) {
      throw StyleError("Colors must be aRGB hex values, got '" + v + "'");
    }
    // A six-digit value gets a "00" alpha prefix, so "ff0000" is stored as "00FF0000".
    if (v.size() == 6) v = "00" + v;
    c.kind = Color::Kind::rgb;
    c.rgb = util::ascii_upper(v);
    return c;
  }
  if (pugi::xml_attribute theme = node.attribute("theme")) {
    c.kind = Color::Kind::theme;
    c.theme = static_cast<int>(parse_int(theme.value()).value_or(0));
    return c;
  }
  if (pugi::xml_attribute indexed = node.attribute("indexed")) {
    c.kind = Color::Kind::indexed;
    c.indexed = static_cast<int>(parse_int(indexed.value()).value_or(0));
    return c;
  }
  // With none of the attributes, or auto false, the colour keeps its default kind.
  if (parse_bool_attr(node.attribute("auto"), false)) c.kind = Color::Kind::automatic;
  return c;
}

bool valid_border_style(std::string_view s) {
  static const char* const k_styles[] = {"none",
                                         "thin",
                                         "medium",
                                         "dashed",
                                         "dotted",
                                         "thick",
                                         "double",
                                         "hair",
                                         "mediumDashed",
                                         "dashDot",
                                         "mediumDashDot",
                                         "dashDotDot",
                                         "mediumDashDotDot",
                                         "slantDashDot"};
  for (const char* k : k_styles) {
    if (s == k) return true;
  }
  return false;
}

// A font property element such as <b/>, <b val="0"/>.
bool flag_element(const pugi::xml_node& font, std::string_view name) {
  // An absent element means off. A present one without val means on, so <b/> is bold and <b
  // val="0"/> is not.
  pugi::xml_node n = child(font, name);
  if (!n) return false;
  return parse_bool_attr(n.attribute("val"), true);
}

Font parse_font(const pugi::xml_node& node) {
  Font f;
  if (pugi::xml_node n = child(node, "name")) f.name = n.attribute("val").value();
  if (pugi::xml_node n = child(node, "sz")) f.size = parse_double(n.attribute("val").value());
  f.bold = flag_element(node, "b");
  f.italic = flag_element(node, "i");
  f.strike = flag_element(node, "strike");
  if (pugi::xml_node u = child(node, "u")) {
    pugi::xml_attribute val = u.attribute("val");
    // <u/> without val means a single underline. "none" leaves underline unset, just as an absent
    // <u> does.
    std::string v = val ? val.value() : "single";
    if (v != "none") f.underline = v;
  }
  f.color = parse_color(child(node, "color"));
  return f;
}

Fill parse_fill(const pugi::xml_node& node) {
  Fill f;
  pugi::xml_node pattern = child(node, "patternFill");
  if (!pattern) return f;
  // A pattern fill without a pattern type shows nothing, like the "none" pattern.
  pugi::xml_attribute t = pattern.attribute("patternType");
  f.pattern_type = t ? t.value() : "none";
  f.fg_color = parse_color(child(pattern, "fgColor"));
  f.bg_color = parse_color(child(pattern, "bgColor"));
  return f;
}

BorderSide parse_border_side(const pugi::xml_node& node) {
  BorderSide side;
  if (!node) return side;
  if (pugi::xml_attribute style = node.attribute("style")) {
    std::string v = style.value();
    // StyleError is not a WorkbookReadError. read_workbook wraps it into one that names the
    // stylesheet.
    if (!valid_border_style(v)) throw StyleError("Value must be one of the border styles, got '" + v + "'");
    if (v != "none") side.style = v;
  }
  side.color = parse_color(child(node, "color"));
  return side;
}

Border parse_border(const pugi::xml_node& node) {
  Border b;
  pugi::xml_node left = child(node, "left"), right = child(node, "right");
  // When <left> or <right> is missing, <start> or <end> is used in its place.
  b.left = parse_border_side(left ? left : child(node, "start"));
  b.right = parse_border_side(right ? right : child(node, "end"));
  b.top = parse_border_side(child(node, "top"));
  b.bottom = parse_border_side(child(node, "bottom"));
  // The diagonal side is parsed only so that an invalid style throws. Its value is discarded.
  parse_border_side(child(node, "diagonal"));  // validated like the others
  return b;
}

const std::map<int, std::string>& builtin_number_formats() {
  // Ids missing from this table, such as 5 to 8, get no format code from it. Only a numFmts entry
  // in the stylesheet can supply one.
  static const std::map<int, std::string> formats = {
      {0, "General"},
      {1, "0"},
      {2, "0.00"},
      {3, "#,##0"},
      {4, "#,##0.00"},
      {9, "0%"},
      {10, "0.00%"},
      {11, "0.00E+00"},
      {12, "# ?/?"},
      {13,
       "# ?"
       "?/?"
       "?"},
      {14, "mm-dd-yy"},
      {15, "d-mmm-yy"},
      {16, "d-mmm"},
      {17, "mmm-yy"},
      {18, "h:mm AM/PM"},
      {19, "h:mm:ss AM/PM"},
      {20, "h:mm"},
      {21, "h:mm:ss"},
      {22, "m/d/yy h:mm"},
      {37, "#,##0 ;(#,##0)"},
      {38, "#,##0 ;[Red](#,##0)"},
      {39, "#,##0.00;(#,##0.00)"},
      {40, "#,##0.00;[Red](#,##0.00)"},
      {45, "mm:ss"},
      {46, "[h]:mm:ss"},
      {47, "mmss.0"},
      {48, "##0.0E+0"},
      {49, "@"},
  };
  return formats;
}

// The part of a format code that shows letters, without literals, escapes and [..] sections
// other than elapsed-time ones.
std::string strip_format_literals(std::string_view code) {
  // Collects the characters that can be date or time letters, so callers can test whether a format
  // shows a date. "[h]:mm" gives "h:mm", and "0.00\"days\"" gives "0.00".
  std::string out;
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    if (c == '"') {
      in_quotes = true;
    } else if (c == ';') {
      // Only the first, positive section is inspected: "0;[Red]-0" gives "0".
      break;  // only the first section decides
    } else if (c == '\\' || c == '_' || c == '*') {
      // Skips the character after a backslash, an underscore or an asterisk, so "\d" and "_)"
      // contribute nothing. Each of these can end the text one past its last character, which the
      // loop condition handles.
      ++i;  // escaped character, padding or fill character
    } else if (c == '[') {
      std::size_t end = code.find(']', i);
      // An unclosed '[' ends the scan. The text before it is kept.
      if (end == std::string_view::npos) break;
      std::string inner = util::ascii_lower(code.substr(i + 1, end - i - 1));
      // Only an elapsed-time section made of a single repeated letter, such as [h], [mm] or [SS],
      // keeps its letters. Colour and locale sections like "[Red]" or "[$-409]" are dropped.
      if (!inner.empty() && (inner.find_first_not_of('h') == std::string::npos ||
                             inner.find_first_not_of('m') == std::string::npos ||
                             inner.find_first_not_of('s') == std::string::npos)) {
        out += inner;
      }
      i = end;
    } else {
      out += c;
    }
  }
  return out;
}

// Per cell format: the index into the workbook's style pool (0 is the default style), and whether
// numbers shown with it read as dates and carry a time.
struct XfInfo {
  std::uint32_t pool = 0;
  bool is_date = false;
  bool has_time = false;
};

// `xfs` is indexed by a cell's s attribute. `palette` lists the indexedColors overrides in order.
struct Styles {
  std::vector<XfInfo> xfs;
  std::vector<std::string> palette;
};

Styles parse_styles(XmlPart& part, Workbook& wb, ReadMode mode) {
  Styles out;
  pugi::xml_node root = part.doc.document_element();
  // Starts from the built-in codes. The stylesheet's own numFmts are written over them, so a
  // custom entry with a built-in id replaces it.
  std::map<int, std::string> formats = builtin_number_formats();
  if (pugi::xml_node nf = child(root, "numFmts")) {
    for (pugi::xml_node n = nf.first_child(); n; n = n.next_sibling()) {
      if (n.type() != pugi::node_element || local_name(n) != "numFmt") continue;
      // An entry whose numFmtId is not a number is skipped.
      if (auto id = parse_int(n.attribute("numFmtId").value()))
        formats[static_cast<int>(*id)] = n.attribute("formatCode").value();
    }
  }
  std::vector<Font> fonts;
  std::vector<Fill> fills;
  std::vector<Border> borders;
  // Visits each element of `list` with the given local name. A missing list is an empty node, so
  // the loop never runs.
  auto each = [](const pugi::xml_node& list, std::string_view name, auto&& fn) {
    for (pugi::xml_node n = list.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element && local_name(n) == name) fn(n);
    }
  };
  each(child(root, "fonts"), "font", [&](const pugi::xml_node& n) { fonts.push_back(parse_font(n)); });
  each(child(root, "fills"), "fill", [&](const pugi::xml_node& n) { fills.push_back(parse_fill(n)); });
  each(child(root, "borders"), "border",
       [&](const pugi::xml_node& n) { borders.push_back(parse_border(n)); });
  if (pugi::xml_node colors = child(root, "colors")) {
    each(child(colors, "indexedColors"), "rgbColor", [&](const pugi::xml_node& n) {
      // Unlike parse_color, palette entries are not checked to be hex. A six-digit value still
      // gets the "00" prefix.
      std::string v = n.attribute("rgb").value();
      if (v.size() == 6) v = "00" + v;
      out.palette.push_back(util::ascii_upper(v));
    });
  }
  each(child(root, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    // Gives the index when the attribute is a non-negative number, else nullopt. An out-of-range
    // index is caught at each use below.
    auto index_of = [&](const char* attr) -> std::optional<std::size_t> {
      auto v = parse_int(xf.attribute(attr).value());
      if (!v || *v < 0) return std::nullopt;
      return static_cast<std::size_t>(*v);
    };
    XfInfo info;
    CellStyle style;
    // A missing or non-numeric numFmtId counts as 0, the built-in "General".
    int fmt_id = static_cast<int>(parse_int(xf.attribute("numFmtId").value()).value_or(0));
    auto fmt = formats.find(fmt_id);
    if (fmt != formats.end()) style.number_format = fmt->second;
    std::string letters = util::ascii_lower(strip_format_literals(style.number_format));
    // The date flags are worked out in every mode, because plain values need them too. "mm-dd-yy"
    // is a date without time, and "h:mm" is a date with time.
    info.is_date = letters.find_first_of("dmyhs") != std::string::npos && style.number_format != "General";
    info.has_time = info.is_date && letters.find_first_of("hs") != std::string::npos;
    // Values mode keeps pool 0 for every format, and the workbook's style pool is left untouched.
    if (mode != ReadMode::values) {
      if (auto i = index_of("fontId"); i && *i < fonts.size()) style.font = fonts[*i];
      if (auto i = index_of("fillId"); i && *i < fills.size()) style.fill = fills[*i];
      if (auto i = index_of("borderId"); i && *i < borders.size()) style.border = borders[*i];
      if (pugi::xml_node al = child(xf, "alignment")) {
        if (pugi::xml_attribute h = al.attribute("horizontal")) style.alignment.horizontal = h.value();
        if (pugi::xml_attribute v = al.attribute("vertical")) style.alignment.vertical = v.value();
        style.alignment.wrap_text = parse_bool_attr(al.attribute("wrapText"), false);
        style.alignment.text_rotation =
            static_cast<int>(parse_int(al.attribute("textRotation").value()).value_or(0));
      }
      // The first cell format is the workbook's default: cells without a format use it.
      if (out.xfs.empty()) {
        // Because the first format becomes the default and keeps pool 0, a cell using it with no
        // value and no formula is not stored at all.
        wb.reset_default_style(style);
        info.pool = 0;
      } else {
        info.pool = wb.intern_style(style);
      }
    }
    out.xfs.push_back(info);
  });
  return out;
}

// ---- dates ----------------------------------------------------------------------------------

// Days since 1970-01-01 -> civil date (Howard Hinnant's algorithm).
void civil_from_days(long long z, int& y, int& m, int& d) {
  // Day 0 gives year 1970, month 1, day 1. The shift makes the count start in March of year 0, and
  // `era` is a 400-year cycle of 146097 days.
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long yy = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

long long days_from_civil(int y, int m, int d) {
  // Counting January and February as months of the year before puts the leap day at the end of the
  // counted year. This is the inverse of civil_from_days.
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<DateTime> serial_to_datetime(double serial, bool date1904, bool has_time) {
  // Negative, infinite and NaN serials are not dates, and the number is kept as it is.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  double day_part = std::floor(serial);
  // The fraction of a day is rounded to whole milliseconds, so 0.5 gives 43200000, which is
  // 12:00:00.
  auto ms = static_cast<long long>(std::llround((serial - day_part) * 86400000.0));
  auto days = static_cast<long long>(day_part);
  // Serials below 60 in the 1900 system are moved one day later, so serial 1 lands on the first of
  // January and serials 59 and 60 both give the 28th of February.
  if (!date1904 && serial < 60) days += 1;
  long long epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  // If the fraction rounds up to a full day, it is carried into the day count here and wrapped to
  // midnight on the next line.
  days += epoch + ms / 86400000;
  ms %= 86400000;
  DateTime dt;
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<int>(ms / 3600000);
  dt.minute = static_cast<int>(ms / 60000 % 60);
  dt.second = static_cast<int>(ms / 1000 % 60);
  dt.microsecond = static_cast<int>(ms % 1000 * 1000);
  // A value shows a time if its format has hour or second letters, or if it has a time part of its
  // own.
  dt.has_time = has_time || ms != 0;
  // Serials that land past the year 9999 are not turned into dates.
  if (dt.year > 9999) return std::nullopt;
  return dt;
}

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  std::string t = util::py_strip(text);
  DateTime dt;
  int n = 0;
  // %n records how many characters the date took. Text after the date is ignored unless it starts
  // with 'T' or a space.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &dt.year, &dt.month, &dt.day, &n) != 3) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(static_cast<std::size_t>(n));
  if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
    double seconds = 0;
    std::string time(rest.substr(1));
    // Hour and minute are required, and seconds are optional. Anything after them, such as a zone
    // suffix, is ignored.
    if (std::sscanf(time.c_str(), "%2d:%2d:%lf", &dt.hour, &dt.minute, &seconds) < 2) return std::nullopt;
    dt.second = static_cast<int>(seconds);
    // Fractional seconds become microseconds, rounded to the nearest one.
    dt.microsecond = static_cast<int>(std::llround((seconds - dt.second) * 1e6));
    dt.has_time = true;
  }
  // Only the month and day ranges are checked. The day is not checked against the length of its
  // month.
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31) return std::nullopt;
  return dt;
}

// ---- worksheets -----------------------------------------------------------------------------

struct SharedFormula {
  // The defining text of a shared formula and the cell it was defined in. Other cells sharing it
  // translate the text by their distance from that cell.
  std::string text;
  int row = 0, column = 0;
};

// Settings shared by every sheet. shared_strings and styles refer to values owned by
// read_workbook. max_cell_slots is what remains of the workbook-wide budget when this sheet
// starts, and part_name is used in error messages.
struct SheetContext {
  const std::vector<std::string>& shared_strings;
  const Styles& styles;
  bool date1904 = false;
  ReadMode mode = ReadMode::formulas_and_styles;
  std::size_t max_cell_slots = 0;
  std::string part_name;
};

CellValue number_value(std::string_view text, const XfInfo* xf, const SheetContext& ctx) {
  // Text without '.', 'e' or 'E' is tried as an integer first: "42" becomes the integer 42, while
  // "4.2" and "1e3" become doubles. An integer too large for long long falls through to double.
  bool is_float = text.find_first_of(".eE") != std::string_view::npos;
  if (!is_float) {
    if (auto i = parse_int(text)) {
      // Under a date format, the integer is read as a serial. A serial out of range leaves the
      // number as it is.
      if (xf && xf->is_date) {
        if (auto dt = serial_to_datetime(static_cast<double>(*i), ctx.date1904, xf->has_time)) return *dt;
      }
      return static_cast<std::int64_t>(*i);
    }
  }
  std::optional<double> d = parse_double(text);
  if (!d) {
    std::string t = util::ascii_lower(util::py_strip(text));
    // Spelled-out infinities and NaN that parse_double rejects are still read as numbers. Any
    // other unreadable text throws.
    if (t == "inf" || t == "infinity")
      d = HUGE_VAL;
    else if (t == "-inf" || t == "-infinity")
      d = -HUGE_VAL;
    else if (t == "nan")
      d = std::nan("");
    else
      throw WorkbookReadError("Invalid number '" + std::string(text) + "' in '" + ctx.part_name + "'");
  }
  if (xf && xf->is_date) {
    if (auto dt = serial_to_datetime(*d, ctx.date1904, xf->has_time)) return *dt;
  }
  return *d;
}

bool is_constant_boolean_formula(std::string_view formula, bool& value) {
  std::string_view trimmed = util::py_strip_view(formula);
  // Only "TRUE()" (6 characters) and "FALSE()" (7) can match, so the length test rules out every
  // other formula before it is copied and upper-cased. Case and surrounding whitespace do not
  // matter.
  if (trimmed.size() != 6 && trimmed.size() != 7) return false;
  std::string f = util::ascii_upper(trimmed);
  if (f == "TRUE()")
    value = true;
  else if (f == "FALSE()")
    value = false;
  else
    return false;
  return true;
}

// Tells a missing attribute (nullopt) apart from an empty one.
std::optional<std::string_view> attribute_value(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  return a ? std::optional<std::string_view>(a.value()) : std::nullopt;
}

// Places the rows and cells of <sheetData> in the worksheet, from the XML parser's tree or
// straight from the scanner.
// The second part of a sheet read apart cannot be placed without what came before it: a row
// without a number, or a shared formula defined earlier.
struct SplitAbandoned {};

// Calls must come in order: begin_sheet_data, then row() for each row followed by cell() for each
// of its cells, then end_sheet_data. A row is finished, with its size check and remembered width,
// when the next row starts or when the sheet data ends. m_slots counts every row slot and every
// cell slot placed, including padding, against ctx.max_cell_slots.
class SheetDataBuilder final : public SheetDataSink {
 public:
  // A `continuation` builder reads rows from the middle of a <sheetData> into a worksheet of its
  // own, to be adopted by the builder of the first part.
  SheetDataBuilder(Worksheet& ws, const SheetContext& ctx, bool continuation = false)
      : m_ws(ws), m_ctx(ctx), m_continuation(continuation) {}

  // Takes the rows of the `later` part, read into `later_ws`; false (nothing taken) when they
  // do not all come after this part's rows. Throws as reading them in order would.
  bool adopt(SheetDataBuilder& later, Worksheet& later_ws) {
    // A later part that placed no row has nothing to hand over.
    if (later.m_min_row == 0) return true;
    // If the later part's rows overlap or come before this part's rows, nothing is taken and the
    // caller reads the rest in order instead.
    if (m_max_row >= later.m_min_row) return false;
    std::vector<Row>& rows = m_ws.rows();
    std::vector<Row>& more = later_ws.rows();
    // Slots below later.m_min_row in the later worksheet are empty and are not copied, so this
    // part's rows stay in place.
    if (more.size() > rows.size()) rows.resize(more.size());
    for (std::size_t i = static_cast<std::size_t>(later.m_min_row - 1); i < more.size(); ++i)
      rows[i] = std::move(more[i]);
    // Counted as one reading would: every row slot and every cell slot.
    m_slots = rows.size();
    for (const Row& r : rows) m_slots += r.cells.size();
    // Adopting can break the budget even though both halves stayed under it, because each half
    // counted only its own slots.
    if (m_slots > m_ctx.max_cell_slots)
      throw WorkbookReadError("Sheet '" + m_ws.name() + "' is too large to read");
    // Shared formulas defined in the later part replace any earlier definitions with the same
    // index.
    for (auto& [si, formula] : later.m_shared) m_shared[si] = std::move(formula);
    m_row_number = later.m_row_number;
    m_max_row = std::max(m_max_row, later.m_max_row);
    return true;
  }

  // Each <sheetData> numbers its rows afresh; shared formulas and the slot count carry on.
  void begin_sheet_data() {
    // m_shared and m_slots are kept, so a shared formula defined in an earlier <sheetData> still
    // applies to the next one.
    m_row_number = 0;
    m_previous_width = 0;
    m_in_row = false;
  }
  void end_sheet_data() { finish_row(); }

  void row(const RawRow& raw) override {
    finish_row();
    if (raw.r) {
      auto n = parse_int(*raw.r);
      // A row number that is present must lie between 1 and k_max_rows. Text that is not a number
      // counts as invalid.
      if (!n || *n < 1 || *n > k_max_rows)
        throw WorkbookReadError("Invalid row number in '" + m_ctx.part_name + "'");
      m_row_number = static_cast<int>(*n);
    } else {
      // A continuation builder cannot number a row without r before it has met a numbered row: the
      // number depends on rows in the first part.
      if (m_continuation && m_row_number == 0) throw SplitAbandoned{};
      // A row without r follows the previous row, so the first unnumbered row of a <sheetData> is
      // row 1.
      ++m_row_number;
    }
    if (m_row_number > k_max_rows) throw WorkbookReadError("Too many rows in '" + m_ctx.part_name + "'");
    m_max_row = std::max(m_max_row, m_row_number);
    // m_min_row and m_max_row record the rows met, which adopt needs to check ordering.
    if (m_min_row == 0 || m_row_number < m_min_row) m_min_row = m_row_number;
    m_in_row = true;
    m_column = 0;
    std::optional<double> height;
    // A height counts only when customHeight is on. A plain row allocates nothing until a cell is
    // placed in it.
    if (bool_attr(raw.custom_height, false) && raw.ht) height = parse_double(*raw.ht);
    bool row_hidden = bool_attr(raw.hidden, false);
    if (height || row_hidden) {
      Row& r = touch_row();
      r.height = height;
      r.hidden = row_hidden;
    }
  }

  void cell(const RawCell& raw) override {
    // The scanner passes an inline string's <is> as raw text, which is parsed as a small part of
    // its own to get its runs.
    if (raw.has_is && raw.type == std::string_view("inlineStr")) {
      XmlPart item;
      item.buffer = raw.is_xml;
      parse_xml(item, m_ctx.part_name);
      std::string text = string_item_text(item.doc.document_element(), m_ctx.part_name);
      place(raw, &text);
    } else {
      place(raw, nullptr);
    }
  }

  // A cell from the XML parser's tree.
  void cell(const pugi::xml_node& c) {
    RawCell raw;
    // The attributes in one pass, the first of each name counting.
    for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
      const char* n = a.name();
      // Only one-letter attribute names matter here (r, s and t). Longer and prefixed names are
      // skipped without a string compare.
      if (n[0] == '\0' || n[1] != '\0') continue;
      if (n[0] == 'r' && !raw.ref)
        raw.ref = a.value();
      else if (n[0] == 's' && !raw.style)
        raw.style = a.value();
      else if (n[0] == 't' && !raw.type)
        raw.type = a.value();
    }
    pugi::xml_node f, v, is;
    for (pugi::xml_node part_node = c.first_child(); part_node; part_node = part_node.next_sibling()) {
      if (part_node.type() != pugi::node_element) continue;
      std::string_view n = local_name(part_node);
      // For <v>, <f> and <is>, a later child of the same name replaces an earlier one.
      if (n == "v")
        v = part_node;
      else if (n == "f")
        f = part_node;
      else if (n == "is")
        is = part_node;
    }
    if (v) {
      raw.has_v = true;
      // <v> and <f> use separate buffers because raw.v and raw.f_text can both point into a buffer
      // at the same time.
      raw.v = element_text(v, m_ctx.part_name, m_v_text);
    }
    if (f) {
      raw.has_f = true;
      // A missing attribute reads as "", which place treats as an ordinary formula with no shared
      // index.
      raw.f_type = f.attribute("t").value();
      raw.f_si = f.attribute("si").value();
      raw.f_text = element_text(f, m_ctx.part_name, m_f_text);
    }
    if (is && raw.type == std::string_view("inlineStr")) {
      raw.has_is = true;
      std::string text = string_item_text(is, m_ctx.part_name);
      place(raw, &text);
    } else {
      place(raw, nullptr);
    }
  }

 private:
  Row& touch_row() {
    // row_at can add row slots up to m_row_number. The growth is counted against the budget.
    std::size_t before = m_ws.rows().size();
    Row& r = m_ws.row_at(m_row_number);
    m_slots += m_ws.rows().size() - before;
    return r;
  }

  void finish_row() {
    if (!m_in_row) return;
    m_in_row = false;
    // The budget is checked once per row rather than once per cell, apart from the check in place.
    if (m_slots > m_ctx.max_cell_slots)
      throw WorkbookReadError("Sheet '" + m_ws.name() + "' is too large to read");
    // A row with no stored cells, height or hidden flag may have no slot. The last remembered
    // width then stays.
    if (static_cast<std::size_t>(m_row_number) <= m_ws.rows().size()) {
      // Capped so that a wide row cannot make every later row reserve more than it uses.
      m_previous_width =
          std::min<std::size_t>(m_ws.rows()[static_cast<std::size_t>(m_row_number - 1)].cells.size(), 256);
    }
  }

  void place(const RawCell& raw, std::string* inline_text) {
    const SheetContext& ctx = m_ctx;
    int& column = m_column;
    const int row_number = m_row_number;
    if (raw.ref) {
      // Only the column is taken from the reference. The cell goes into the current row whatever
      // row its reference names.
      auto ref = parse_cell_ref(*raw.ref);
      if (!ref)
        throw WorkbookReadError("Invalid cell reference '" + std::string(*raw.ref) + "' in '" +
                                ctx.part_name + "'");
      column = ref->second;
    } else {
      // A cell without r follows the previous cell. m_column is reset for each row, so the first
      // such cell lands in column 1.
      ++column;
    }
    if (column > k_max_columns) throw WorkbookReadError("Too many columns in '" + ctx.part_name + "'");
    // Cells without a valid s attribute use the first format, the workbook's default. With no
    // formats at all, xf is null and no date reading happens.
    const XfInfo* xf = ctx.styles.xfs.empty() ? nullptr : &ctx.styles.xfs.front();
    if (raw.style) {
      auto idx = parse_int(*raw.style);
      if (idx && *idx >= 0 && static_cast<std::size_t>(*idx) < ctx.styles.xfs.size()) {
        xf = &ctx.styles.xfs[static_cast<std::size_t>(*idx)];
      }
    }
    std::string_view type = raw.type.value_or(std::string_view());

    CellValue value;
    if (type == "inlineStr") {
      // An inlineStr cell whose <is> is missing keeps an empty value.
      if (inline_text) value = std::move(*inline_text);
    } else if (raw.has_v) {
      std::string_view text = raw.v;
      if (type == "s") {
        auto idx = parse_int(text);
        if (!idx || *idx < 0 || static_cast<std::size_t>(*idx) >= ctx.shared_strings.size()) {
          throw WorkbookReadError("Invalid shared string index '" + std::string(text) + "' in '" +
                                  ctx.part_name + "'");
        }
        value = ctx.shared_strings[static_cast<std::size_t>(*idx)];
      } else if (type == "str") {
        value = std::string(text);
      } else if (type == "b") {
        std::string t = util::ascii_lower(util::py_strip(text));
        // Only "1" and "true", after trimming and in any case, read as true. Every other text is
        // false.
        value = (t == "1" || t == "true");
      } else if (type == "e") {
        value = CellError{std::string(text)};
      } else if (type == "d") {
        // ISO text that does not parse is kept as a string rather than rejected.
        if (auto dt = parse_iso_datetime(text))
          value = *dt;
        else
          value = std::string(text);
      } else if (has_no_outer_space(text) || !util::is_blank(text)) {
        value = number_value(text, xf, ctx);
      }
    }

    // Whether the cell has a formula, and its text unless only its presence is read. TRUE()
    // and FALSE() become booleans either way: a shared formula moved to another cell stays
    // TRUE() or FALSE(), so its defining text tells.
    const bool keep_text = ctx.mode != ReadMode::formula_presence_and_styles;
    bool has_formula = false;
    std::string formula;
    std::string_view constant_source;
    if (raw.has_f) {
      std::string_view ftype = raw.f_type;
      std::string_view text = raw.f_text;
      if (ftype == "shared") {
        std::string si(raw.f_si);
        // The defining cell carries the text. Followers have a blank <f> and only the si index,
        // and they get the definition translated by their offset from it: "A1+1" defined at row 2,
        // column 2 becomes "A3+1" at row 4, column 2.
        if (!util::is_blank(text)) {
          m_shared[si] = SharedFormula{std::string(text), row_number, column};
          has_formula = true;
          constant_source = text;
          if (keep_text) formula = std::string(text);
        } else if (auto it = m_shared.find(si); it != m_shared.end()) {
          has_formula = true;
          constant_source = it->second.text;
          if (keep_text) {
            formula =
                translate_formula(it->second.text, row_number - it->second.row, column - it->second.column);
          }
        } else if (m_continuation) {
          // In a continuation part, an unknown index may be defined in the first part, so the
          // split is abandoned. Elsewhere the cell is read as having no formula.
          throw SplitAbandoned{};
        }
      } else if (ftype != "dataTable" && !text.empty()) {
        has_formula = true;
        constant_source = text;
        if (keep_text) formula = std::string(text);
      }
      bool constant = false;
      if (has_formula && is_constant_boolean_formula(constant_source, constant)) {
        has_formula = false;
        // TRUE() and FALSE() are stored as a plain boolean. A boolean value already read from <v>
        // is kept.
        if (!std::holds_alternative<bool>(value)) value = constant;
      }
    }

    std::uint32_t style = (ctx.mode != ReadMode::values && xf) ? xf->pool : 0;
    // A cell with nothing to store is dropped before its row is touched, so blank cells cost no
    // slots.
    if (is_empty_value(value) && !has_formula && style == 0) return;
    Row& r = touch_row();
    if (static_cast<std::size_t>(column) > r.cells.size()) {
      // The padding up to the column counts against the budget: writing column 5 of an empty row
      // adds 5 slots.
      m_slots += static_cast<std::size_t>(column) - r.cells.size();
      if (m_slots > ctx.max_cell_slots) {
        throw WorkbookReadError("Sheet '" + m_ws.name() + "' is too large to read");
      }
      // Reserving the previous row's width (at most 256) saves repeated reallocation in rows of
      // similar shape.
      if (r.cells.capacity() < m_previous_width) r.cells.reserve(m_previous_width);
    }
    if (static_cast<std::size_t>(column) > r.cells.size()) r.cells.resize(static_cast<std::size_t>(column));
    Cell& cell = r.cells[static_cast<std::size_t>(column - 1)];
    cell.value = std::move(value);
    if (!has_formula) {
      cell.formula = std::nullopt;
    } else if (keep_text) {
      cell.formula = std::move(formula);
    } else {
      cell.formula = FormulaText::present();
    }
    cell.style = style;
  }

  Worksheet& m_ws;
  const SheetContext& m_ctx;
  std::string m_v_text, m_f_text;  // texts of <v> and <f> that come in several pieces
  // Shared formulas by their si text. They are kept across <sheetData> elements and merged by
  // adopt.
  std::unordered_map<std::string, SharedFormula> m_shared;
  // Row slots plus cell slots placed so far, compared against m_ctx.max_cell_slots.
  std::size_t m_slots = 0;
  // Cell count of the last finished row, used to reserve cells in the next row.
  std::size_t m_previous_width = 0;
  // Current row number, 1-based. It is 0 before the first row of each <sheetData>.
  int m_row_number = 0;
  // Column of the last cell placed in the current row. It is 0 before the row's first cell.
  int m_column = 0;
  bool m_in_row = false;
  bool m_continuation = false;
  int m_min_row = 0, m_max_row = 0;  // row numbers met, 0 before any
};

// The name of the attribute that marks where the scanner took <sheetData> out of the text.
constexpr const char* k_scanned_marker = "korvel_scanned_sheet_data";

// Reads the parsed worksheet; `builder` may already hold the rows of a <sheetData> the scanner
// read (left in the tree as an empty element carrying the marker). False when that element is
// not where the XML parser would have read it: the caller then reads the part again.
bool read_sheet(XmlPart& part, Worksheet& ws, const SheetContext& ctx, SheetDataBuilder& builder) {
  // Only sheetViews, sheetFormatPr, cols and sheetData are read. Other sections are skipped.
  pugi::xml_node root = part.doc.document_element();
  // Counts the columns visited by all <col> ranges in this part, against a fixed ceiling.
  std::size_t column_work = 0;
  bool scanned_seen = false;

  for (pugi::xml_node section = root.first_child(); section; section = section.next_sibling()) {
    if (section.type() != pugi::node_element) continue;
    std::string_view name = local_name(section);
    if (name == "sheetViews") {
      pugi::xml_node view = child(section, "sheetView");
      pugi::xml_node pane = view ? child(view, "pane") : pugi::xml_node();
      std::string_view state = pane ? pane.attribute("state").value() : "";
      if (pane && (state == "frozen" || state == "frozenSplit")) {
        std::string top_left = pane.attribute("topLeftCell").value();
        // A valid topLeftCell is stored upper-cased. Otherwise the split counts give it: xSplit 2
        // and ySplit 1 give "C2".
        if (parse_cell_ref(top_left)) {
          ws.freeze_panes = util::ascii_upper(top_left);
        } else {
          auto x = parse_double(pane.attribute("xSplit").value()).value_or(0);
          auto y = parse_double(pane.attribute("ySplit").value()).value_or(0);
          int col = static_cast<int>(x) + 1, row = static_cast<int>(y) + 1;
          if ((x > 0 || y > 0) && col <= k_max_columns && row <= k_max_rows)
            ws.freeze_panes = cell_ref(row, col);
        }
      }
    } else if (name == "sheetFormatPr") {
      if (auto w = parse_double(section.attribute("defaultColWidth").value())) ws.default_column_width = *w;
      if (auto h = parse_double(section.attribute("defaultRowHeight").value())) ws.default_row_height = *h;
    } else if (name == "cols") {
      for (pugi::xml_node col = section.first_child(); col; col = col.next_sibling()) {
        if (col.type() != pugi::node_element || local_name(col) != "col") continue;
        // A missing min becomes 0, which the clamp raises to 1. A missing max takes the value of
        // min.
        long long first = parse_int(col.attribute("min").value()).value_or(0);
        long long last = parse_int(col.attribute("max").value()).value_or(first);
        first = std::max(1LL, first);
        last = std::min<long long>(k_max_columns, last);
        std::optional<double> width = parse_double(col.attribute("width").value());
        pugi::xml_attribute custom = col.attribute("customWidth");
        // A width counts unless customWidth is explicitly off. A <col> with no width and not
        // hidden changes nothing.
        bool explicit_width = width && parse_bool_attr(custom, true);
        bool hidden = parse_bool_attr(col.attribute("hidden"), false);
        if (!explicit_width && !hidden) continue;
        for (long long c = first; c <= last; ++c) {
          // 4 * 16384 * 16 is 1048576 column visits per part, so many overlapping full-width
          // ranges cannot run without bound.
          if (++column_work > 4 * static_cast<std::size_t>(k_max_columns) * 16) {
            throw WorkbookReadError("Too many column definitions in '" + ctx.part_name + "'");
          }
          ColumnInfo& info = ws.column(static_cast<int>(c));
          if (explicit_width) info.width = *width;
          if (hidden) info.hidden = true;
        }
      }
    } else if (name == "sheetData") {
      // The marker stands where the scanner removed the rows, which are already in `builder`.
      if (section.attribute(k_scanned_marker)) {
        scanned_seen = true;
        continue;
      }
      // Any <sheetData> in the tree restarts row numbering. This happens on the tree-only path, or
      // for a further <sheetData> after the scanned one.
      builder.begin_sheet_data();
      for (pugi::xml_node row = section.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element || local_name(row) != "row") continue;
        builder.row(RawRow{attribute_value(row, "r"), attribute_value(row, "customHeight"),
                           attribute_value(row, "ht"), attribute_value(row, "hidden")});
        for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
          if (c.type() != pugi::node_element || local_name(c) != "c") continue;
          builder.cell(c);
        }
      }
      builder.end_sheet_data();
    }
  }
  // The tree-only path has no marker and gets false, which read_sheet_part ignores there.
  return scanned_seen;
}

// Reads a worksheet part. The rows of its <sheetData> are scanned straight from the text when
// they have the usual shape, and the rest goes through the XML parser; any doubt, or an error
// met while scanning, sends the whole part through the XML parser, which then decides.
// Scans the <sheetData> at `span` into `builder`: a large one in two parts at once, the second
// on another thread, when the second part can be read apart (else it is read after the first).
// The offset past the element, or std::nullopt when the scanner gives up.
std::optional<std::size_t> scan_rows(const std::string& buffer, const SheetDataSpan& span, Worksheet& ws,
                                     const SheetContext& ctx, SheetDataBuilder& builder) {
  // Only buffers of at least 2 MiB (1 << 21 bytes) are considered for splitting. find_row_split
  // gives the offset where the second part starts.
  constexpr std::size_t k_split_bytes = std::size_t{1} << 21;
  std::optional<std::size_t> split =
      buffer.size() >= k_split_bytes ? find_row_split(buffer, span) : std::nullopt;
  if (!split) return scan_sheet_data(buffer, span, builder);

  // The second part is built into a worksheet of its own, so the two threads never share rows or
  // counters.
  Worksheet later_ws(ws.name());
  SheetDataBuilder later(later_ws, ctx, /*continuation=*/true);
  later.begin_sheet_data();
  std::optional<std::size_t> later_end;
  bool later_read = false;
  util::ParallelPiece worker([&] {
    try {
      // nullopt means the scanner gave up on the second part. Its rows are then read again by the
      // first builder.
      later_end = scan_sheet_data_rest(buffer, *split, span.qname, later);
      if (later_end) later.end_sheet_data();
      // later_read becomes true only after end_sheet_data has run without throwing.
      later_read = later_end.has_value();
    } catch (...) {
      // Whatever stopped it (a row it cannot number, a bad value) is met again, in order, below.
    }
  });
  // A failure here leaves through the worker's destructor, which waits for it.
  std::optional<ScanStop> first = scan_sheet_data_until(buffer, span, *split, builder);
  // The worker's results must not be read before it has ended.
  worker.wait();
  if (!first) return std::nullopt;
  // The first scan reached the end of the element by itself, and whatever the worker read is
  // discarded.
  if (first->finished) return first->offset;
  // The second part is used only when the first scan stopped exactly at the split and the second
  // scan succeeded. end_sheet_data then finishes the first part's last row before the rows are
  // merged.
  if (first->offset == *split && later_read) {
    builder.end_sheet_data();
    if (builder.adopt(later, later_ws)) return later_end;
  }
  // Any other case reads on from where the first scan stopped, on this thread with the first
  // builder, as if there had been no split.
  return scan_sheet_data_rest(buffer, first->offset, span.qname, builder);
}

void read_sheet_part(std::string data, Worksheet& ws, const SheetContext& ctx, bool scan) {
  std::string buffer = part_text(std::move(data), ctx.part_name);
  if (scan) {
    // When no <sheetData> is found, the whole part goes through the tree.
    if (std::optional<SheetDataSpan> span = find_sheet_data(buffer)) {
      bool scanned = false;
      try {
        SheetDataBuilder builder(ws, ctx);
        builder.begin_sheet_data();
        if (std::optional<std::size_t> end = scan_rows(buffer, *span, ws, ctx, builder)) {
          builder.end_sheet_data();
          XmlPart rest;
          // Builds the part again with the rows taken out: the text before the element, an empty
          // element carrying the marker, then the text after it. The tree then holds everything
          // except the rows.
          rest.buffer.reserve(span->begin + (buffer.size() - *end) + 64);
          rest.buffer.append(buffer, 0, span->begin);
          rest.buffer += '<';
          rest.buffer += span->qname;
          rest.buffer += ' ';
          rest.buffer += k_scanned_marker;
          rest.buffer += "=\"\"/>";
          rest.buffer.append(buffer, *end, std::string::npos);
          parse_xml(rest, ctx.part_name);
          // read_sheet reports whether the marker was met. If it was not, the scanned element was
          // not one the tree reading would have taken as sheet data.
          scanned = read_sheet(rest, ws, ctx, builder);
        }
      } catch (const WorkbookReadError&) {
        scanned = false;
      }
      if (scanned) return;
      // Start again from a clean sheet.
      const SheetState state = ws.state;
      ws = Worksheet(ws.name());
      ws.state = state;
    }
  }
  XmlPart part;
  part.buffer = std::move(buffer);
  parse_xml(part, ctx.part_name);
  SheetDataBuilder builder(ws, ctx);
  // Errors on this path are final: they leave read_workbook.
  read_sheet(part, ws, ctx, builder);
}

// While the large worksheet is still being inflated, maps in fresh heap pages for the cells
// about to be built from it (a few times its size, at most 30 MiB: larger blocks would not come
// from the heap), a megabyte at a time: the scan that follows then takes pages already mapped
// instead of a page fault each (see ReaderLimits::warm_heap).
void warm_heap_while_waiting(const util::ParallelValue<std::optional<std::string>>& pending,
                             std::uint64_t part_size) {
  constexpr std::size_t k_step = std::size_t{1} << 20;
  // Example: a 4 MiB part gives a 12 MiB budget, touched in 12 steps of 1 MiB.
  const auto budget =
      static_cast<std::size_t>(std::min<std::uint64_t>(3 * part_size, std::uint64_t{30} << 20));
  // If the inflation has already finished, there is nothing to wait for.
  if (pending.done()) return;
  auto* block = static_cast<char*>(std::malloc(budget));
  if (!block) return;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t done = 0; done < budget; done += k_step) {
    const std::size_t end = std::min(budget, done + k_step);
    // Writing one byte per page is enough to make each page mapped.
    for (std::size_t at = done; at < end; at += page) block[at] = 0;
    // Warming stops as soon as the inflated text is ready, to avoid delaying the sheet.
    if (pending.done()) break;
  }
  std::free(block);
}

XmlPart load_part(ZipArchive& zip, const std::string& name, bool required) {
  XmlPart part;
  std::optional<std::string> data = zip.read(name);
  // A missing optional part gives an empty XmlPart, whose document has no element.
  if (!data) {
    if (required) throw WorkbookReadError("There is no item named '" + name + "' in the archive");
    return part;
  }
  part.buffer = part_text(std::move(*data), name);
  parse_xml(part, name);
  return part;
}

}  // namespace

std::string decode_ooxml_escapes(std::string_view text) {
  // Text without "_x" cannot hold an escape and is returned as a plain copy.
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An escape is "_x", four hex digits, then "_": "_x000D_" becomes a carriage return, and
    // "_x0041_" becomes "A". The hex digits may be in either case, and any other "_x" text is
    // copied as it is.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' &&
        is_hex(text.substr(i + 2, 4))) {
      unsigned code = 0;
      std::from_chars(text.data() + i + 2, text.data() + i + 6, code, 16);
      util::append_utf8(out, static_cast<char32_t>(code));
      i += 7;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string cell_text_form(const CellValue& value) {
  struct {
    // An empty cell gives "". Booleans give "True" or "False", and doubles use python_float_repr.
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return util::python_float_repr(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const CellError& e) const { return e.code; }
    std::string operator()(const DateTime& d) const {
      char buf[64];
      // A date without time prints as year-month-day. With a time, a space and the time follow,
      // and microseconds appear only when they are not zero.
      if (!d.has_time) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
      } else if (d.microsecond != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", d.year, d.month, d.day, d.hour,
                      d.minute, d.second, d.microsecond);
      } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                      d.minute, d.second);
      }
      return buf;
    }
  } visitor;
  return std::visit(visitor, value);
}

bool is_date_format(std::string_view format_code) {
  // Uses the same rule parse_styles uses for XfInfo::is_date.
  if (format_code == "General") return false;
  std::string letters = util::ascii_lower(strip_format_literals(format_code));
  return letters.find_first_of("dmyhs") != std::string::npos;
}

std::string translate_formula(std::string_view formula, int row_offset, int column_offset) {
  // Example with row and column offsets of 1: "SUM(A1:B2)*$C$1" becomes "SUM(B2:C3)*$C$1". SUM is
  // kept because '(' follows, each relative part moves by one, and the absolute $C$1 stays.
  if (row_offset == 0 && column_offset == 0) return std::string(formula);
  auto is_word = [](char c) {
    // '.', '$' and every byte of 0x80 or above count as word characters, so names holding them
    // stay one word and are never split into a reference.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  struct Ref {
    bool col_abs = false, row_abs = false;
    int column = 0, row = 0;
  };
  // "$A$1", "A1", "$A", "1" forms; `want` says which parts must be present.
  auto parse_part = [](std::string_view s, bool want_col, bool want_row) -> std::optional<Ref> {
    Ref r;
    std::size_t i = 0;
    if (want_col) {
      if (i < s.size() && s[i] == '$') {
        r.col_abs = true;
        ++i;
      }
      std::size_t start = i;
      while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
      // A column takes one to three letters that column_index accepts. A row takes one to seven
      // digits and must not be 0.
      if (i - start < 1 || i - start > 3) return std::nullopt;
      r.column = column_index(s.substr(start, i - start));
      if (r.column == 0) return std::nullopt;
    }
    if (want_row) {
      if (i < s.size() && s[i] == '$') {
        r.row_abs = true;
        ++i;
      }
      std::size_t start = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i == start || i - start > 7) return std::nullopt;
      r.row = std::stoi(std::string(s.substr(start, i - start)));
      if (r.row < 1) return std::nullopt;
    }
    // The whole word must be consumed, so "A1B" or "AB" on a row-and-column parse is not a
    // reference.
    if (i != s.size()) return std::nullopt;
    return r;
  };
  auto shift = [&](const Ref& r, bool with_col, bool with_row) -> std::string {
    std::string out;
    if (with_col) {
      int c = r.col_abs ? r.column : r.column + column_offset;
      // A part shifted out of range turns the whole reference into "#REF!".
      if (c < 1 || c > k_max_columns) return "#REF!";
      out += (r.col_abs ? "$" : "") + column_letter(c);
    }
    if (with_row) {
      int rr = r.row_abs ? r.row : r.row + row_offset;
      if (rr < 1 || rr > k_max_rows) return "#REF!";
      out += (r.row_abs ? "$" : "") + std::to_string(rr);
    }
    return out;
  };

  std::string out;
  std::size_t i = 0;
  while (i < formula.size()) {
    char c = formula[i];
    // Quoted strings and quoted sheet names are copied unchanged. A doubled quote stays inside
    // them, and an unclosed one runs to the end of the formula.
    if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < formula.size()) {
        if (formula[j] == c) {
          if (j + 1 < formula.size() && formula[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, formula.size());
      out.append(formula.substr(i, j - i));
      i = j;
      continue;
    }
    if (!is_word(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < formula.size() && is_word(formula[j])) ++j;
    std::string_view word = formula.substr(i, j - i);
    char next = j < formula.size() ? formula[j] : '\0';
    // A word followed by '(' is a function name and one followed by '!' is a sheet name, so both
    // are copied. The reference after "Sheet1!" is the next word, and it is shifted like any
    // other.
    if (next == '(' || next == '!') {
      out.append(word);
      i = j;
      continue;
    }
    // "A:C" moved by one column gives "B:D", and "2:5" moved by one row gives "3:6". "A1:B2"
    // matches neither form, so each end is shifted as its own word.
    if (next == ':') {
      // Whole-column ("A:C") and whole-row ("2:5") ranges.
      std::size_t k = j + 1;
      while (k < formula.size() && is_word(formula[k])) ++k;
      std::string_view second = formula.substr(j + 1, k - j - 1);
      auto c1 = parse_part(word, true, false), c2 = parse_part(second, true, false);
      if (c1 && c2) {
        out += shift(*c1, true, false) + ":" + shift(*c2, true, false);
        i = k;
        continue;
      }
      auto r1 = parse_part(word, false, true), r2 = parse_part(second, false, true);
      if (r1 && r2) {
        out += shift(*r1, false, true) + ":" + shift(*r2, false, true);
        i = k;
        continue;
      }
    }
    if (auto ref = parse_part(word, true, true)) {
      out += shift(*ref, true, true);
    } else {
      // Words that do not parse as references, such as TRUE, are copied unchanged.
      out.append(word);
    }
    i = j;
  }
  return out;
}

Workbook read_workbook(const std::filesystem::path& path, ReadMode mode, const ReaderLimits& limits) {
  ZipArchive zip = ZipArchive::open(path, limits.inflate);
  Workbook wb;

  std::string workbook_part = "xl/workbook.xml";
  // The root relationships name the workbook part. Without one of type officeDocument, the usual
  // path is assumed.
  for (const auto& [id, rel] : read_relationships(zip, "")) {
    if (type_is(rel.type, "/officeDocument")) {
      workbook_part = rel.target;
      break;
    }
  }
  // zip.find gives the name under which the archive holds the part. That name is the one used for
  // reading.
  if (!zip.find(workbook_part)) throw WorkbookReadError("File is not a workbook: no workbook part");

  std::map<std::string, Relationship> rels = read_relationships(zip, workbook_part);
  std::string wb_dir = part_dir(workbook_part);
  // Default locations beside the workbook part. They apply when the workbook's relationships give
  // none.
  std::string styles_part = wb_dir + "styles.xml", strings_part = wb_dir + "sharedStrings.xml";
  for (const auto& [id, rel] : rels) {
    if (type_is(rel.type, "/styles"))
      styles_part = rel.target;
    else if (type_is(rel.type, "/sharedStrings"))
      strings_part = rel.target;
  }

  struct SheetEntry {
    std::string name, part;
    SheetState state = SheetState::visible;
  };
  std::vector<SheetEntry> entries;
  {
    XmlPart part = load_part(zip, *zip.find(workbook_part), true);
    pugi::xml_node root = part.doc.document_element();
    if (pugi::xml_node pr = child(root, "workbookPr"))
      wb.date1904 = parse_bool_attr(pr.attribute("date1904"), false);
    if (pugi::xml_node views = child(root, "bookViews")) {
      if (pugi::xml_node view = child(views, "workbookView")) {
        // A negative activeTab becomes 0. One past the last sheet is reset once the sheets are
        // read.
        wb.active_sheet = static_cast<std::size_t>(
            std::max(0LL, parse_int(view.attribute("activeTab").value()).value_or(0)));
      }
    }
    pugi::xml_node sheets = child(root, "sheets");
    for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
      SheetEntry e;
      e.name = s.attribute("name").value();
      std::string_view state = s.attribute("state").value();
      if (state == "hidden")
        e.state = SheetState::hidden;
      else if (state == "veryHidden")
        e.state = SheetState::very_hidden;
      // The relationship id is read from the prefixed id attribute, whatever its prefix.
      pugi::xml_attribute rid = prefixed_attribute(s, "id");
      auto rel = rid ? rels.find(rid.value()) : rels.end();
      if (rel != rels.end()) {
        if (!type_is(rel->second.type, "/worksheet")) continue;  // chart and dialog sheets hold no cells
        e.part = rel->second.target;
      } else {
        // Without a usable relationship, the path is built from sheetId: sheetId "3" gives
        // "worksheets/sheet3.xml" in the workbook folder.
        e.part = wb_dir + "worksheets/sheet" + std::string(s.attribute("sheetId").value()) + ".xml";
      }
      entries.push_back(std::move(e));
    }
  }

  // The largest worksheet is inflated on another thread while the smaller parts are read; its
  // errors surface at its turn.
  constexpr std::uint64_t k_early_bytes = std::uint64_t{1} << 20;
  // entries.size() stands for "no sheet read early". Only a part of at least 1 MiB qualifies, and
  // among equal sizes the later sheet wins because of >=.
  std::size_t early_index = entries.size();
  std::uint64_t early_size = k_early_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The size is read from the archive directory, so nothing is inflated to choose.
    const std::uint64_t size = zip.declared_size(entries[i].part);
    if (size >= early_size) {
      early_size = size;
      early_index = i;
    }
  }
  util::ParallelValue<std::optional<std::string>> early;
  if (early_index < entries.size()) {
    if (std::optional<std::string> name = zip.find(entries[early_index].part)) {
      // The lambda captures the archive by reference, so `zip` must outlive `early`. It does,
      // since both are locals of this function.
      early =
          util::ParallelValue<std::optional<std::string>>([&zip, name = *name] { return zip.read(name); });
    }
  }

  Styles styles;
  // Without a stylesheet, `styles` stays empty: every cell gets style 0, and no number is read as
  // a date.
  if (zip.find(styles_part)) {
    try {
      XmlPart part = load_part(zip, *zip.find(styles_part), true);
      styles = parse_styles(part, wb, mode);
    } catch (const ZipError&) {
      throw;
    } catch (const std::exception& e) {
      throw WorkbookReadError("Unable to read workbook: could not read stylesheet from " + path.string() +
                              ": " + e.what());
    }
  }
  wb.indexed_colors = styles.palette;

  std::vector<std::string> shared_strings;
  if (std::optional<std::string> strings_name = zip.find(strings_part)) {
    XmlPart part = load_part(zip, *strings_name, true);
    pugi::xml_node root = part.doc.document_element();
    for (pugi::xml_node si = root.first_child(); si; si = si.next_sibling()) {
      // Only <si> elements are taken, so a cell's shared string index is the position among them.
      if (si.type() == pugi::node_element && local_name(si) == "si") {
        shared_strings.push_back(string_item_text(si, *strings_name));
      }
    }
  }

  // One context serves every sheet. Only part_name and max_cell_slots change from one sheet to the
  // next.
  SheetContext ctx{shared_strings, styles, wb.date1904, mode, limits.max_cell_slots, {}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SheetEntry& e = entries[i];
    Worksheet& ws = wb.add_sheet(e.name);
    // The state is set before reading, because read_sheet_part keeps it when it starts a sheet
    // again.
    ws.state = e.state;
    std::optional<std::string> name = zip.find(e.part);
    if (!name) throw WorkbookReadError("There is no item named '" + e.part + "' in the archive");
    ctx.part_name = *name;
    if (i == early_index && early.started() && limits.warm_heap) warm_heap_while_waiting(early, early_size);
    // The early sheet takes the inflated text from the background read. Every other sheet is
    // inflated here.
    std::optional<std::string> data = i == early_index && early.started() ? early.get() : zip.read(*name);
    read_sheet_part(std::move(*data), ws, ctx, limits.scan_sheet_data);
    // The slots of every sheet count against one limit: many wide sheets (or many sheets that
    // name one part) must not multiply it.
    std::size_t slots = ws.rows().size();
    for (const Row& row : ws.rows()) slots += row.cells.size();
    // This sheet's slots are taken from the shared budget, clamped so the unsigned count stops at
    // 0 instead of wrapping.
    ctx.max_cell_slots -= std::min(slots, ctx.max_cell_slots);
  }
  // An activeTab past the last sheet read falls back to the first sheet.
  if (wb.active_sheet >= wb.sheets().size()) wb.active_sheet = 0;
  return wb;
}

}  // namespace korvel::xlsx
