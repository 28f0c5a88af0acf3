#pragma once

// Serialises the in-memory workbook to an .xlsx file: the package parts are written as XML
// directly from the model and deflated into the ZIP container.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvel/xlsx/workbook.hpp"

namespace korvel::xlsx {

// The workbook could not be written (invalid sheet name, text longer than a cell holds, I/O).
class WorkbookWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Widest text a cell can hold, in characters.
inline constexpr std::size_t k_max_cell_text_length = 32767;

// Writes `workbook` to `path`: sheets in their order, cells (values, formulas with their cached
// results, styles), column widths exactly as stored (also the default width), hidden columns
// and sheets, row heights, frozen panes, list validations and formula conditional formats.
// Text is always written as text, even when it begins with "=". A formula without a cached
// result carries an empty cached text, so no reader sees a stale 0. The file is prepared beside
// `path` and renamed into place; on failure `path` is untouched. Throws WorkbookWriteError.
void save_workbook(const Workbook& workbook, const std::filesystem::path& path);

// The same for a workbook that is not needed afterwards: its sheets are released while the
// last parts are still being compressed, and it is left without sheets, also on failure.
void save_workbook(Workbook&& workbook, const std::filesystem::path& path);

}  // namespace korvel::xlsx
