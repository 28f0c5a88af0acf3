#pragma once

// Sync stores the rows of a sheet without the empty ones in between, and the writer puts them
// back on consecutive rows. A formatting record captured from the worksheet names the rows the
// user saw; this moves it to the rows the stored data will occupy, so that a style stays on
// the cell it was given to.

#include <map>

#include "korvel/util/json.hpp"

namespace korvel::sheets {

// Rewrites the row numbers of "cell_styles" references and "row_heights" keys by `row_map`
// (worksheet row -> row written back). Rows the map does not hold were dropped with their data:
// their entries go. Column widths and frozen panes are left as they are.
void move_formatting_rows(util::JsonObject& formatting, const std::map<int, int>& row_map);

}  // namespace korvel::sheets
