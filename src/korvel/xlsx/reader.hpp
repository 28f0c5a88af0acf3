#pragma once

// Builds the in-memory workbook model from an .xlsx file. Only what the workbook model holds is
// read: sheets in order with names and states, cell values (text, integers and floats apart,
// booleans, errors, dates), formulas (shared formulas expanded per cell), cell styles (font,
// fill, border, alignment, number format), column widths, custom row heights, frozen panes.

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvel/xlsx/workbook.hpp"
#include "korvel/xlsx/zip_archive.hpp"

namespace korvel::xlsx {

// The file is not a workbook this reader can read (bad package, XML or content). When the
// stylesheet is at fault the text contains "could not read stylesheet".
class WorkbookReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ReadMode {
  values,               // cell values and formulas; every cell keeps the default style
  formulas_and_styles,  // the same plus resolved cell styles
  // As formulas_and_styles, but a formula is only marked present (its text reads as ""): for
  // readers that never look at formula texts, which are most of a template's bytes.
  formula_presence_and_styles,
};

struct ReaderLimits {
  InflateLimits inflate;
  // Cell and row slots the model may allocate for all sheets together (cells are stored densely
  // per row, so a crafted sheet with far-apart cells would otherwise allocate without bound).
  std::size_t max_cell_slots = 16'000'000;
  // Rows of the usual shape are scanned straight from the text; false sends every part through
  // the XML parser (the two readings give the same model).
  bool scan_sheet_data = true;
  // While a large worksheet is inflated, the time spent waiting maps in heap pages for its
  // cells: for a process whose heap keeps what is freed (util::tune_heap_for_bulk_work).
  bool warm_heap = false;
};

// A formula cell holds its cached result in `value` (empty when the file has none) and its text
// without "=" in `formula`. Parts may be in UTF-8, UTF-16, UTF-32 or Latin-1. Text that XML refuses
// (undefined entities, malformed references, characters outside XML's range, an element inside a
// <t>, <v> or <f>) fails the read with a WorkbookReadError naming the part and the offset, rather
// than being stored cut short or as written. Throws WorkbookReadError or ZipError.
Workbook read_workbook(const std::filesystem::path& path, ReadMode mode = ReadMode::formulas_and_styles,
                       const ReaderLimits& limits = {});

// Moves the relative references of `formula` (text without "=") by the given offsets, as a
// spreadsheet does when it copies a formula: "$" anchors stay, text in quotes is left alone.
std::string translate_formula(std::string_view formula, int row_offset, int column_offset);

// Decodes the "_xHHHH_" escapes of spreadsheet XML text.
std::string decode_ooxml_escapes(std::string_view text);

// The text form of a cell value: text as it is, integers as digits, floats as Python writes
// them ("7.0", "1e-05"), booleans as "True"/"False", errors by their code, dates as
// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS[.ffffff]"; "" for an empty cell.
std::string cell_text_form(const CellValue& value);

// Whether a number format code shows a date or time.
bool is_date_format(std::string_view format_code);

}  // namespace korvel::xlsx
