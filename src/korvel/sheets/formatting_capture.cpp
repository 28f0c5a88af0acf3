#include "korvel/sheets/formatting_capture.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>

#include "korvel/util/parallel.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/reader.hpp"

namespace korvel::sheets {

namespace {

using util::Json;
using util::JsonObject;

// Font colour the template gives required headers.
constexpr std::string_view k_required_header_font_color = "FFC00000";

constexpr std::array<const char*, 64> k_standard_palette = {
    "00000000", "00FFFFFF", "00FF0000", "0000FF00", "000000FF", "00FFFF00", "00FF00FF", "0000FFFF",
    "00000000", "00FFFFFF", "00FF0000", "0000FF00", "000000FF", "00FFFF00", "00FF00FF", "0000FFFF",
    "00800000", "00008000", "00000080", "00808000", "00800080", "00008080", "00C0C0C0", "00808080",
    "009999FF", "00993366", "00FFFFCC", "00CCFFFF", "00660066", "00FF8080", "000066CC", "00CCCCFF",
    "00000080", "00FF00FF", "00FFFF00", "0000FFFF", "00800080", "00800000", "00008080", "000000FF",
    "0000CCFF", "00CCFFFF", "00CCFFCC", "00FFFF99", "0099CCFF", "00FF99CC", "00CC99FF", "00FFCC99",
    "003366FF", "0033CCCC", "0099CC00", "00FFCC00", "00FF9900", "00FF6600", "00666699", "00969696",
    "00003366", "00339966", "00003300", "00333300", "00993300", "00993366", "00333399", "00333333",
};

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

// Colour normalisation of the template configuration: a few names, "#" prefixes, six digits.
std::string config_color(std::string_view value) {
  std::string lower = util::ascii_lower(value);
  if (lower == "lightgray" || lower == "lightgrey") return "FFD3D3D3";
  if (lower == "gray" || lower == "grey") return "FF808080";
  if (lower == "white") return "FFFFFFFF";
  if (lower == "black") return "FF000000";
  std::string v(value);
  if (!v.empty() && v[0] == '#') v.erase(0, 1);
  if (util::utf8_length(v) == 8) return util::py_upper(v);
  if (util::utf8_length(v) == 6) return "FF" + util::py_upper(v);
  return "FF000000";
}

xlsx::Color color_from_config(const Json* value, std::string_view fallback) {
  std::string text = value && value->is_string() ? value->as_string() : std::string(fallback);
  if (util::starts_with(text, "theme")) {
    std::string digits = text.substr(5);
    int theme = 0;
    try {
      theme = std::stoi(digits);
    } catch (const std::exception&) {
      theme = 0;
    }
    return xlsx::Color::from_theme(theme);
  }
  return xlsx::Color::from_rgb(config_color(text));
}

const JsonObject* find_by_id(const Json* list, std::int64_t id) {
  if (!list || !list->is_array()) return nullptr;
  for (const Json& item : list->as_array()) {
    if (!item.is_object()) continue;
    const Json* item_id = item.get("id");
    if (item_id && item_id->is_int() && item_id->as_int() == id) return &item.as_object();
  }
  return nullptr;
}

std::int64_t id_or(const Json* obj, std::string_view key, std::int64_t fallback) {
  const Json* v = obj ? obj->get(key) : nullptr;
  return v && v->is_int() ? v->as_int() : fallback;
}

// A font or fill entry by id, falling back to id 0; nullptr gives the unstyled default.
const JsonObject* entry_with_fallback(const Json* list, std::int64_t id) {
  if (const JsonObject* e = find_by_id(list, id)) return e;
  return find_by_id(list, 0);
}

xlsx::Font font_from_config(const JsonObject* entry) {
  xlsx::Font f;
  if (!entry) return f;
  const Json* name = entry->find("name");
  f.name = name && name->is_string() ? name->as_string() : "Arial";
  const Json* size = entry->find("sz");
  f.size = size && size->is_number() && !size->is_bool() ? size->as_double() : 10.0;
  const Json* bold = entry->find("bold");
  f.bold = bold && bold->is_bool() ? bold->as_bool() : false;
  f.color = color_from_config(entry->find("color"), "FF000000");
  return f;
}

xlsx::Fill fill_from_config(const JsonObject* entry) {
  xlsx::Fill f;
  if (!entry) return f;
  const Json* pattern = entry->find("patternType");
  std::string p = pattern && pattern->is_string() ? pattern->as_string() : "none";
  if (p == "none") return f;
  f.pattern_type = p;
  f.fg_color = color_from_config(entry->find("fgColor"), "00000000");
  f.bg_color = f.fg_color;
  return f;
}

bool text_present(const xlsx::CellValue& v) {
  if (xlsx::is_empty_value(v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) return !util::is_blank(*s);
  return true;
}

// Present value in a workbook opened with formulas: a formula counts as a value.
bool cell_has_value(const xlsx::Cell& c) { return c.formula.has_value() || text_present(c.value); }

bool cell_has_style(const xlsx::Cell& c) { return c.style != 0; }

using Bounds = xlsx::Worksheet::Bounds;

// A large sheet is looked at in two halves of rows at once, the results joined in row order.
constexpr int k_parallel_rows = 16384;

template <class Part>
void in_halves(int from, int to, Part&& part) {
  util::for_two_halves(from, to, k_parallel_rows, part);
}

// Whether a header of a known sheet is not one of its configured columns: the user then owns
// the sheet's layout (row heights, frozen panes) as on any other sheet.
bool has_unknown_header(const xlsx::Worksheet& ws, const CaptureOptions& options) {
  std::set<std::string> known_set(options.known_columns->begin(), options.known_columns->end());
  for (int c = 1; c <= ws.max_column(); ++c) {
    const xlsx::Cell* cell = ws.find(options.header_row, c);
    std::string header = cell ? util::py_strip(xlsx::cell_text_form(cell->value)) : std::string();
    if (!known_set.count(header)) return true;
  }
  return false;
}

// The distinct style records of the workbook's pooled styles, numbered, and each pooled
// style's number. Computed once, before any half of the rows starts.
struct Signatures {
  std::vector<JsonObject> records;
  std::vector<int> of_style;

  explicit Signatures(const xlsx::Workbook& wb) : of_style(wb.styles().size(), -1) {
    std::unordered_map<std::string, int> ids;
    for (std::size_t style = 0; style < wb.styles().size(); ++style) {
      JsonObject record = style_record(wb, wb.style(static_cast<std::uint32_t>(style)));
      auto [it, inserted] = ids.emplace(style_signature(record), static_cast<int>(records.size()));
      if (inserted) records.push_back(std::move(record));
      of_style[style] = it->second;
    }
  }
  int of(const xlsx::Cell& cell) const { return of_style.at(cell.style); }
};

// How often each signature is met, and in which order signatures were first met.
struct Tally {
  std::vector<int> counts, first_seen;  // by signature; first_seen in meeting order
  int order = 0;
  void start(std::size_t signatures) {
    counts.assign(signatures, 0);
    first_seen.assign(signatures, -1);
  }
  void count(int id) {
    if (counts[static_cast<std::size_t>(id)]++ == 0) first_seen[static_cast<std::size_t>(id)] = order++;
  }
};

// The prevailing signature of two halves' tallies joined in row order: the most frequent, ties to
// the first met; -1 when nothing was counted. `second` may be unused (never started).
int prevailing_of(const Tally& first, const Tally& second) {
  std::vector<int> counts = first.counts, first_seen = first.first_seen;
  if (!second.counts.empty()) {
    for (std::size_t id = 0; id < counts.size(); ++id) {
      if (second.counts[id] == 0) continue;
      if (counts[id] == 0) first_seen[id] = first.order + second.first_seen[id];
      counts[id] += second.counts[id];
    }
  }
  int best = -1;
  for (std::size_t id = 0; id < counts.size(); ++id) {
    if (counts[id] == 0) continue;
    if (best < 0 || counts[id] > counts[static_cast<std::size_t>(best)] ||
        (counts[id] == counts[static_cast<std::size_t>(best)] &&
         first_seen[id] < first_seen[static_cast<std::size_t>(best)])) {
      best = static_cast<int>(id);
    }
  }
  return best;
}

// The cells that count (those with a value), their bounds and the prevailing signatures of the
// header row and of the data cells; a prevailing cell style is not recorded per cell.
struct SheetDefaults {
  std::optional<Bounds> bounds;
  int header = -1;
  int data = -1;
};

void extend(std::optional<Bounds>& bounds, int row, int column) {
  if (!bounds) {
    bounds = Bounds{row, row, column, column};
    return;
  }
  bounds->max_row = row;
  bounds->min_column = std::min(bounds->min_column, column);
  bounds->max_column = std::max(bounds->max_column, column);
}

// The later half's bounds joined to the earlier half's.
void join(std::optional<Bounds>& bounds, const std::optional<Bounds>& later) {
  if (!later) return;
  if (!bounds) {
    bounds = later;
    return;
  }
  bounds->max_row = later->max_row;
  bounds->min_column = std::min(bounds->min_column, later->min_column);
  bounds->max_column = std::max(bounds->max_column, later->max_column);
}

// Without given bounds, they are those of the cells with a value, so every cell that counts lies
// within them: one pass over the rows finds the bounds and tallies the styles.
SheetDefaults scan_sheet(const xlsx::Worksheet& ws, const Signatures& signatures,
                         const CaptureOptions& options) {
  const int skip_row = options.has_header ? options.header_row : 0;
  struct Part {
    std::optional<Bounds> bounds;
    Tally header, data;
  };
  Part parts[2];
  in_halves(1, static_cast<int>(ws.rows().size()), [&](int from, int to, int half) {
    Part& part = parts[half];
    part.header.start(signatures.records.size());
    part.data.start(signatures.records.size());
    for (int r = from; r <= to; ++r) {
      const std::vector<xlsx::Cell>& cells = ws.rows()[static_cast<std::size_t>(r - 1)].cells;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        const xlsx::Cell& cell = cells[c];
        if (!cell_has_value(cell)) continue;
        extend(part.bounds, r, static_cast<int>(c + 1));
        (r == skip_row ? part.header : part.data).count(signatures.of(cell));
      }
    }
  });
  SheetDefaults defaults;
  defaults.bounds = parts[0].bounds;
  join(defaults.bounds, parts[1].bounds);
  if (defaults.bounds) {
    if (options.has_header) defaults.header = prevailing_of(parts[0].header, parts[1].header);
    defaults.data = prevailing_of(parts[0].data, parts[1].data);
  }
  return defaults;
}

// The prevailing signature among the cells with a value in a block of the sheet, row `skip` left out.
int prevailing_in(const xlsx::Worksheet& ws, const Signatures& signatures, const Bounds& block, int skip) {
  Tally tallies[2];
  in_halves(block.min_row, block.max_row, [&](int from, int to, int half) {
    Tally& t = tallies[half];
    t.start(signatures.records.size());
    for (int r = from; r <= to; ++r) {
      if (r == skip) continue;
      for (int c = block.min_column; c <= block.max_column; ++c) {
        const xlsx::Cell* cell = ws.find(r, c);
        if (cell && cell_has_value(*cell)) t.count(signatures.of(*cell));
      }
    }
  });
  return prevailing_of(tallies[0], tallies[1]);
}

SheetDefaults sheet_defaults(const xlsx::Worksheet& ws, const Signatures& signatures,
                             const CaptureOptions& options) {
  if (!options.data_bounds) return scan_sheet(ws, signatures, options);
  SheetDefaults defaults;
  defaults.bounds = options.data_bounds;
  const Bounds& b = *defaults.bounds;
  const int skip_row = options.has_header ? options.header_row : 0;
  if (options.has_header) {
    defaults.header = prevailing_in(
        ws, signatures, Bounds{options.header_row, options.header_row, b.min_column, b.max_column}, 0);
  }
  defaults.data = prevailing_in(ws, signatures, b, skip_row);
  return defaults;
}

// Widths that differ from the sheet's default (and, on a known sheet, from the template's),
// within the bounds.
JsonObject column_widths(const xlsx::Worksheet& ws, const CaptureOptions& options,
                         const std::optional<Bounds>& bounds) {
  const bool known = options.known_columns.has_value();
  JsonObject widths;
  for (const auto& [column, info] : ws.columns()) {
    if (!info.width) continue;
    double width = *info.width;
    if (ws.default_column_width && width == *ws.default_column_width) continue;
    std::string letter = xlsx::column_letter(column);
    if (known && options.default_column_widths) {
      auto it = options.default_column_widths->find(letter);
      double template_width = it != options.default_column_widths->end() ? it->second : 13.0;
      if (width == template_width) continue;
    }
    if (bounds && (column < bounds->min_column || column > bounds->max_column)) continue;
    widths.members().push_back({std::move(letter), Json(width)});  // one entry per column
  }
  return widths;
}

// Heights other than the default 15 points, within the bounds.
JsonObject row_heights(const xlsx::Worksheet& ws, const std::optional<Bounds>& bounds) {
  JsonObject heights;
  for (std::size_t i = 0; i < ws.rows().size(); ++i) {
    const xlsx::Row& row = ws.rows()[i];
    int r = static_cast<int>(i + 1);
    if (!row.height || *row.height == 15.0) continue;
    if (bounds && (r < bounds->min_row || r > bounds->max_row)) continue;
    heights.members().push_back({std::to_string(r), Json(*row.height)});  // one entry per row
  }
  return heights;
}

// Per signature, whether it is one the template itself gives a header cell of a known sheet.
std::vector<char> template_header_signatures(const Signatures& signatures, const CaptureOptions& options) {
  std::vector<char> template_header(signatures.records.size(), 0);
  if (!options.known_columns) return template_header;
  for (std::size_t id = 0; id < signatures.records.size(); ++id) {
    template_header[id] =
        options.default_header_style_keys.count(style_signature(signatures.records[id])) ? 1 : 0;
  }
  return template_header;
}

// The style record of every cell within the bounds whose style is not the prevailing one of its
// row kind (nor, for a header of a known sheet, one the template writes), in row order.
JsonObject cell_styles(const xlsx::Worksheet& ws, const Signatures& signatures, const SheetDefaults& defaults,
                       const CaptureOptions& options) {
  const bool known = options.known_columns.has_value();
  const std::optional<Bounds>& bounds = defaults.bounds;
  const std::vector<char> template_header = template_header_signatures(signatures, options);
  std::vector<util::JsonMember> styled[2];
  int row_from = bounds ? bounds->min_row : 1, row_to = bounds ? bounds->max_row : ws.max_row();
  int col_from = bounds ? bounds->min_column : 1, col_to = bounds ? bounds->max_column : ws.max_column();
  in_halves(row_from, row_to, [&](int from, int to, int half) {
    for (int r = from; r <= to; ++r) {
      for (int c = col_from; c <= col_to; ++c) {
        const xlsx::Cell* cell = ws.find(r, c);
        if (!cell) continue;
        bool has_value = cell_has_value(*cell);
        if (!has_value && !cell_has_style(*cell) && xlsx::is_empty_value(cell->value)) continue;
        if (!known && bounds && !has_value) continue;
        int id = signatures.of(*cell);
        if (options.has_header && r == options.header_row) {
          if (known && template_header[static_cast<std::size_t>(id)]) continue;
          if (id == defaults.header) continue;
        } else if (id == defaults.data) {
          continue;
        }
        // Each cell is met once: appending keeps the map linear in the number of styled cells.
        styled[half].push_back(
            {xlsx::cell_ref(r, c), Json(signatures.records[static_cast<std::size_t>(id)])});
      }
    }
  });
  JsonObject out;
  out.members() = std::move(styled[0]);
  std::move(styled[1].begin(), styled[1].end(), std::back_inserter(out.members()));
  return out;
}

}  // namespace

std::optional<std::string> standard_indexed_color(int index) {
  if (index < 0 || index >= static_cast<int>(k_standard_palette.size())) return std::nullopt;
  return std::string(k_standard_palette[static_cast<std::size_t>(index)]);
}

Json color_text(const xlsx::Workbook& wb, const xlsx::Color& color) {
  switch (color.kind) {
    case xlsx::Color::Kind::rgb:
      return Json(color.rgb);
    case xlsx::Color::Kind::theme:
      return Json("theme" + std::to_string(color.theme));
    case xlsx::Color::Kind::indexed:
      if (color.indexed >= 0 && static_cast<std::size_t>(color.indexed) < wb.indexed_colors.size()) {
        return Json(wb.indexed_colors[static_cast<std::size_t>(color.indexed)]);
      }
      if (auto c = standard_indexed_color(color.indexed)) return Json(*c);
      return Json();
    default:
      return Json();
  }
}

JsonObject style_record(const xlsx::Workbook& wb, const xlsx::CellStyle& style) {
  const xlsx::Font& f = style.font;
  JsonObject font{
      {"name", opt_text(f.name)},
      {"size", f.size ? Json(*f.size) : Json()},
      {"bold", f.bold},
      {"italic", f.italic},
      {"underline", opt_text(f.underline)},
      {"strike", f.strike},
      {"color", color_text(wb, f.color)},
  };
  // A fill colour the file leaves out is the library default, transparent black.
  auto fill_color = [&](const xlsx::Color& c) {
    return c.kind == xlsx::Color::Kind::none ? Json("00000000") : color_text(wb, c);
  };
  JsonObject fill{
      {"patternType", opt_text(style.fill.pattern_type)},
      {"fgColor", fill_color(style.fill.fg_color)},
      {"bgColor", fill_color(style.fill.bg_color)},
  };
  JsonObject alignment{
      {"horizontal", opt_text(style.alignment.horizontal)},
      {"vertical", opt_text(style.alignment.vertical)},
      {"wrapText", style.alignment.wrap_text},
      {"textRotation", style.alignment.text_rotation},
  };
  return JsonObject{
      {"font", std::move(font)}, {"fill", std::move(fill)}, {"alignment", std::move(alignment)}};
}

std::string style_signature(const JsonObject& record) {
  util::JsonFormat format;
  format.sort_keys = true;
  return util::dump_json(Json(record), format);
}

bool is_empty_formatting(const JsonObject& formatting) {
  for (const auto& member : formatting) {
    const Json& v = member.value;
    if (v.is_null()) continue;
    if (v.is_object() && v.as_object().empty()) continue;
    if (v.is_string() && v.as_string().empty()) continue;
    if (v.is_array() && v.as_array().empty()) continue;
    return false;
  }
  return true;
}

JsonObject extract_formatting(const xlsx::Workbook& wb, const xlsx::Worksheet& ws,
                              const CaptureOptions& options) {
  // A known sheet keeps the template's layout unless the user added a column to it.
  const bool layout_is_user = !options.known_columns || has_unknown_header(ws, options);
  const Signatures signatures(wb);
  const SheetDefaults defaults = sheet_defaults(ws, signatures, options);

  JsonObject widths = column_widths(ws, options, defaults.bounds);
  JsonObject heights = layout_is_user ? row_heights(ws, defaults.bounds) : JsonObject();
  JsonObject styles = cell_styles(ws, signatures, defaults, options);
  Json panes;
  if (layout_is_user && ws.freeze_panes && !ws.freeze_panes->empty()) panes = *ws.freeze_panes;

  return JsonObject{{"column_widths", std::move(widths)},
                    {"row_heights", std::move(heights)},
                    {"cell_styles", std::move(styles)},
                    {"freeze_panes", std::move(panes)}};
}

std::set<std::string> build_default_header_style_keys(const Json* styles,
                                                      const std::vector<std::string>& required_headers) {
  std::set<std::string> keys;
  if (!styles || !styles->is_object()) return keys;
  const Json* cell_styles = styles->get("cell_styles");
  const Json* header = cell_styles ? cell_styles->get("header_row") : nullptr;
  xlsx::Workbook scratch;
  xlsx::CellStyle style;
  style.font = font_from_config(entry_with_fallback(styles->get("fonts"), id_or(header, "font_id", 1)));
  style.fill = fill_from_config(entry_with_fallback(styles->get("fills"), id_or(header, "fill_id", 2)));
  style.alignment.horizontal = "center";
  style.alignment.vertical = "center";
  keys.insert(style_signature(style_record(scratch, style)));
  if (!required_headers.empty()) {
    style.font.color = xlsx::Color::from_rgb(std::string(k_required_header_font_color));
    keys.insert(style_signature(style_record(scratch, style)));
  }
  return keys;
}

}  // namespace korvel::sheets
