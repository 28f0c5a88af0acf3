#pragma once

// Replays the formatting record a sync stored in a sheet file's metadata onto a freshly filled
// worksheet, and gives sheets the template does not know the template's header and data styles.

#include <optional>
#include <string>
#include <vector>

#include "korvel/util/json.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

// Applies "column_widths", "row_heights", "cell_styles" and "freeze_panes" of `formatting`;
// nothing for an empty or absent record. Unusable entries are skipped one by one (debug log).
// `known_columns` and `header_row` are accepted for symmetry with capture and not used.
void apply_formatting(xlsx::Workbook& workbook, xlsx::Worksheet& ws, const util::Json& formatting,
                      const std::optional<std::vector<std::string>>& known_columns = std::nullopt,
                      int header_row = 1);

// The template's default column width, header style (when `has_header`) and data style on a
// sheet the template does not know; nothing when `styles` is null.
void apply_default_styles(xlsx::Workbook& workbook, xlsx::Worksheet& ws, const util::Json& styles,
                          int header_row = 1, bool has_header = true);

}  // namespace korvel::sheets
