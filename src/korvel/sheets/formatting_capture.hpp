#pragma once

// Capture of the user formatting of a worksheet: the record stored under "formatting" in a
// sheet file's metadata. Only what differs from the template (known sheets) or from the
// sheet's own prevailing style is recorded.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

// ARGB text of an entry of the standard indexed palette (0..63); std::nullopt outside it.
std::optional<std::string> standard_indexed_color(int index);

// A colour as the formatting record writes it: "FFRRGGBB", "theme{n}", the palette entry of an
// indexed colour (the workbook's own palette first), or null.
util::Json color_text(const xlsx::Workbook& wb, const xlsx::Color& color);

// The style record of a cell style: {"font": ..., "fill": ..., "alignment": ...}.
util::JsonObject style_record(const xlsx::Workbook& wb, const xlsx::CellStyle& style);
// The style's signature: its record as JSON with sorted keys.
std::string style_signature(const util::JsonObject& record);

struct CaptureOptions {
  // Configured headers of a known sheet; absent for any other sheet.
  std::optional<std::vector<std::string>> known_columns;
  int header_row = 1;
  // First row, last row, first column, last column; computed from the sheet when absent.
  std::optional<xlsx::Worksheet::Bounds> data_bounds;
  // Template width per column letter for this sheet (known sheets), when known.
  std::optional<std::map<std::string, double>> default_column_widths;
  std::set<std::string> default_header_style_keys;
  bool has_header = true;
};

// The formatting record: "column_widths", "row_heights", "cell_styles", "freeze_panes".
util::JsonObject extract_formatting(const xlsx::Workbook& wb, const xlsx::Worksheet& ws,
                                    const CaptureOptions& options);

// Signatures of untouched template header cells, built from "styles.json" the way the template
// generator styles a header cell (with and without the required-header font colour). Empty
// without styles.
std::set<std::string> build_default_header_style_keys(const util::Json* styles,
                                                      const std::vector<std::string>& required_headers);

// Whether all four members of a record are empty or null.
bool is_empty_formatting(const util::JsonObject& formatting);

}  // namespace korvel::sheets
