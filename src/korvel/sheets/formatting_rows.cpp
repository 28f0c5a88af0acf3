/*
 * Rewrites a captured formatting record so that its row numbers follow the rows the stored data is
 * written back to. "cell_styles" references and "row_heights" keys are each rebuilt into a fresh
 * object through the row map, and that object replaces the old one. Entries whose row the map does
 * not hold are dropped. Row height keys that are not plain integers are carried over unchanged.
 */
#include "korvel/sheets/formatting_rows.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

namespace {

std::optional<int> mapped(const std::map<int, int>& row_map, int row) {
  auto it = row_map.find(row);
  if (it == row_map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void move_formatting_rows(util::JsonObject& formatting, const std::map<int, int>& row_map) {
  if (util::Json* styles = formatting.find("cell_styles"); styles && styles->is_object()) {
    util::JsonObject moved;
    for (auto& member : styles->as_object().members()) {
      // A key that does not parse as a cell reference is dropped rather than carried over;
      // ref->first is the row and ref->second the column.
      auto ref = xlsx::parse_cell_ref(member.key);
      if (!ref) continue;
      std::optional<int> row = mapped(row_map, ref->first);
      if (!row) continue;
      moved.set(xlsx::cell_ref(*row, ref->second), std::move(member.value));
    }
    *styles = util::Json(std::move(moved));
  }
  if (util::Json* heights = formatting.find("row_heights"); heights && heights->is_object()) {
    util::JsonObject moved;
    for (auto& member : heights->as_object().members()) {
      // The key is trimmed before parsing, so " 7 " is read as row 7. from_chars must consume the
      // whole trimmed key, so "7a" is kept under its original key.
      std::string key = util::py_strip(member.key);
      int row = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), row);
      // Keys that are not row numbers are left for replay to skip, as before.
      if (ec != std::errc() || end != key.data() + key.size()) {
        moved.set(member.key, std::move(member.value));
        continue;
      }
      std::optional<int> target = mapped(row_map, row);
      if (!target) continue;
      moved.set(std::to_string(*target), std::move(member.value));
    }
    *heights = util::Json(std::move(moved));
  }
}

}  // namespace korvel::sheets
