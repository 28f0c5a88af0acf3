/*
 * Implements the in-memory model: conversions between column letters, cell references and 1-based
 * indices; worksheets stored as a vector of rows, each a vector of cells at index column - 1; and
 * a workbook that owns its sheets and a deduplicated style pool. Lookups through find and row
 * never grow storage, while at and row_at grow rows and cells on demand, so code that only reads
 * should use find. Column inserts and deletes shift both the cell vectors and the per-column info
 * map together. Styles are interned by a text key, so equal styles share one index, and index 0
 * stays the default style.
 */
#include "korvel/xlsx/workbook.hpp"

#include <algorithm>
#include <stdexcept>

#include "korvel/util/python_text.hpp"

namespace korvel::xlsx {

// Bijective base 26: subtracting 1 before each mod and divide leaves no zero digit. Example 28:
// rem = 27 % 26 = 1 gives 'B', column becomes 27 / 26 = 1, then rem 0 gives 'A', so "AB". A column
// of 0 or less gives "".
std::string column_letter(int column) {
  std::string out;
  while (column > 0) {
    int rem = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return out;
}

int column_index(std::string_view letters) {
  // At most three letters are accepted; together with the 16384 cap this keeps the value within
  // the last column.
  if (letters.empty() || letters.size() > 3) return 0;
  int value = 0;
  for (char c : letters) {
    // Lower case is folded to upper case, so "aa" reads as 1 * 26 + 1 = 27.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') return 0;
    value = value * 26 + (c - 'A' + 1);
  }
  return value <= 16384 ? value : 0;
}

// Returns (row, column). Example "$B$7": the first '$' is skipped, "B" gives column 2, the second
// '$' is skipped, and the digits give row 7, so {7, 2}.
std::optional<std::pair<int, int>> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters_start = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) ++i;
  int column = column_index(ref.substr(letters_start, i - letters_start));
  if (column == 0) return std::nullopt;
  if (i < ref.size() && ref[i] == '$') ++i;
  // A reference with letters but no digits, such as "B", is rejected here.
  if (i >= ref.size()) return std::nullopt;
  long row = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
    row = row * 10 + (ref[i] - '0');
    // Checked after every digit, so a long run of digits is rejected before `row` can overflow.
    if (row > 1048576) return std::nullopt;
  }
  // Catches "B0" and runs of zeros.
  if (row < 1) return std::nullopt;
  return std::make_pair(static_cast<int>(row), column);
}

// Does not validate; a column below 1 yields the digits alone.
std::string cell_ref(int row, int column) { return column_letter(column) + std::to_string(row); }

// ---- Worksheet ----------------------------------------------------------------------------

const Cell* Worksheet::find(int row, int column) const {
  // Out-of-range positions give nullptr rather than growing storage; an in-range slot is returned
  // even when it holds a default, empty Cell.
  if (row < 1 || column < 1 || static_cast<std::size_t>(row) > m_rows.size()) return nullptr;
  const auto& cells = m_rows[static_cast<std::size_t>(row - 1)].cells;
  if (static_cast<std::size_t>(column) > cells.size()) return nullptr;
  return &cells[static_cast<std::size_t>(column - 1)];
}

Cell* Worksheet::find(int row, int column) {
  // Reuses the const lookup; casting the constness away is sound because `this` is non-const here.
  return const_cast<Cell*>(static_cast<const Worksheet*>(this)->find(row, column));
}

Row* Worksheet::row(int row) {
  if (row < 1 || static_cast<std::size_t>(row) > m_rows.size()) return nullptr;
  return &m_rows[static_cast<std::size_t>(row - 1)];
}

Row& Worksheet::row_at(int row) {
  if (row < 1) throw std::out_of_range("row must be at least 1");
  // Grows m_rows with empty rows up to `row`; like any vector resize, this can invalidate
  // references and pointers obtained earlier from find, row or at.
  if (static_cast<std::size_t>(row) > m_rows.size()) m_rows.resize(static_cast<std::size_t>(row));
  return m_rows[static_cast<std::size_t>(row - 1)];
}

Cell& Worksheet::at(int row, int column) {
  // Checked before row_at so a bad column throws without first growing the rows.
  if (column < 1) throw std::out_of_range("column must be at least 1");
  Row& r = row_at(row);
  if (static_cast<std::size_t>(column) > r.cells.size()) r.cells.resize(static_cast<std::size_t>(column));
  return r.cells[static_cast<std::size_t>(column - 1)];
}

void Worksheet::clear_cell(int row, int column) {
  // Resets the slot to a default Cell without shrinking the row, so max_row and max_column then
  // skip it.
  if (Cell* c = find(row, column)) *c = Cell{};
}

namespace {
// Only a monostate counts as empty, so a cell holding "" is set here.
bool cell_is_set(const Cell& c) { return !is_empty_value(c.value) || c.formula || c.style != 0; }
}  // namespace

int Worksheet::max_row() const {
  // Scans from the last row down and stops at the first set cell, so trailing slots created by
  // at() with nothing in them do not count.
  for (std::size_t r = m_rows.size(); r > 0; --r) {
    for (const Cell& c : m_rows[r - 1].cells) {
      if (cell_is_set(c)) return static_cast<int>(r);
    }
  }
  return 0;
}

int Worksheet::max_column() const {
  int best = 0;
  for (const Row& row : m_rows) {
    // Only columns beyond the best found so far are tried, so each row stops as soon as it cannot
    // raise the result.
    for (std::size_t c = row.cells.size(); c > static_cast<std::size_t>(best); --c) {
      if (cell_is_set(row.cells[c - 1])) {
        best = static_cast<int>(c);
        break;
      }
    }
  }
  return best;
}

void Worksheet::delete_columns(int first, int count) {
  if (first < 1 || count < 1) return;
  for (Row& row : m_rows) {
    auto& cells = row.cells;
    // A row ending before `first` has nothing to remove.
    if (static_cast<std::size_t>(first) > cells.size()) continue;
    auto begin = cells.begin() + (first - 1);
    // The erased span is clipped at the row's end, so deleting past the last cell is harmless.
    auto end = static_cast<std::size_t>(first - 1 + count) >= cells.size() ? cells.end() : begin + count;
    cells.erase(begin, end);
  }
  std::map<int, ColumnInfo> shifted;
  // Info for the deleted columns is dropped and later columns move left by `count`; example
  // delete_columns(2, 2): info of columns 2 and 3 goes, column 5 becomes 3.
  for (auto& [col, info] : m_columns) {
    if (col < first)
      shifted[col] = info;
    else if (col >= first + count)
      shifted[col - count] = info;
  }
  m_columns = std::move(shifted);
}

void Worksheet::insert_columns(int before, int count) {
  if (before < 1 || count < 1) return;
  for (Row& row : m_rows) {
    auto& cells = row.cells;
    // A row ending before `before` has no cells to shift, so it is left as it is rather than
    // padded.
    if (static_cast<std::size_t>(before) > cells.size()) continue;
    cells.insert(cells.begin() + (before - 1), static_cast<std::size_t>(count), Cell{});
  }
  std::map<int, ColumnInfo> shifted;
  // Columns at or after `before` move right by `count`, matching the cell shift above.
  for (auto& [col, info] : m_columns) shifted[col < before ? col : col + count] = info;
  m_columns = std::move(shifted);
}

void Worksheet::delete_rows(int first, int count) {
  // Rows below shift up; column info is untouched, and the erased span is clipped at the last row.
  if (first < 1 || count < 1 || static_cast<std::size_t>(first) > m_rows.size()) return;
  auto begin = m_rows.begin() + (first - 1);
  auto end = static_cast<std::size_t>(first - 1 + count) >= m_rows.size() ? m_rows.end() : begin + count;
  m_rows.erase(begin, end);
}

// ---- Workbook -----------------------------------------------------------------------------

namespace {
// Every field is in the key, including ones the colour's kind does not use, so such colours are
// told apart too.
std::string color_key(const Color& c) {
  return std::to_string(static_cast<int>(c.kind)) + ":" + c.rgb + ":" + std::to_string(c.theme) + ":" +
         util::python_float_repr(c.tint) + ":" + std::to_string(c.indexed);
}

// Absent gives "0" and a present text gives "1" followed by the text, so an absent value and ""
// ("1") get different keys.
std::string opt(const std::optional<std::string>& s) { return s ? "1" + *s : "0"; }

// Every field of the style contributes: sections are separated by "#" and fields within a section
// by "|".
std::string style_key(const CellStyle& s) {
  std::string k;
  const Font& f = s.font;
  k += opt(f.name) + "|" + (f.size ? util::python_float_repr(*f.size) : "-") + "|" + (f.bold ? "b" : "") +
       (f.italic ? "i" : "") + (f.strike ? "s" : "") + "|" + opt(f.underline) + "|" + color_key(f.color);
  k += "#" + opt(s.fill.pattern_type) + "|" + color_key(s.fill.fg_color) + "|" + color_key(s.fill.bg_color);
  for (const BorderSide* side : {&s.border.left, &s.border.right, &s.border.top, &s.border.bottom}) {
    k += "#" + opt(side->style) + "|" + color_key(side->color);
  }
  k += "#" + opt(s.alignment.horizontal) + "|" + opt(s.alignment.vertical) + "|" +
       (s.alignment.wrap_text ? "w" : "") + "|" + std::to_string(s.alignment.text_rotation);
  k += "#" + s.number_format;
  return k;
}
}  // namespace

Workbook::Workbook() {
  // The pool starts with the default style at index 0, and its key is indexed so interning an
  // equal style returns 0.
  m_styles.emplace_back();
  m_style_index.emplace(style_key(m_styles.front()), 0);
}

Worksheet& Workbook::add_sheet(std::string name) {
  // Names are not checked here; duplicates and invalid names are rejected only when the workbook
  // is saved.
  m_sheets.push_back(std::make_unique<Worksheet>(std::move(name)));
  return *m_sheets.back();
}

Worksheet* Workbook::sheet(std::string_view name) {
  for (auto& s : m_sheets) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

const Worksheet* Workbook::sheet(std::string_view name) const {
  for (const auto& s : m_sheets) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

std::vector<std::string> Workbook::sheet_names() const {
  std::vector<std::string> out;
  out.reserve(m_sheets.size());
  for (const auto& s : m_sheets) out.push_back(s->name());
  return out;
}

void Workbook::remove_sheet(std::string_view name) {
  // Removes every sheet with that name; active_sheet falls back to 0 only when it no longer points
  // inside the list.
  m_sheets.erase(std::remove_if(m_sheets.begin(), m_sheets.end(),
                                [&](const std::unique_ptr<Worksheet>& s) { return s->name() == name; }),
                 m_sheets.end());
  if (active_sheet >= m_sheets.size()) active_sheet = 0;
}

void Workbook::move_sheet(std::string_view name, std::size_t index) {
  auto it = std::find_if(m_sheets.begin(), m_sheets.end(),
                         [&](const std::unique_ptr<Worksheet>& s) { return s->name() == name; });
  // An unknown name does nothing.
  if (it == m_sheets.end()) return;
  std::unique_ptr<Worksheet> moved = std::move(*it);
  m_sheets.erase(it);
  // The index is clamped after the removal, so any index past the end moves the sheet to the end.
  index = std::min(index, m_sheets.size());
  m_sheets.insert(m_sheets.begin() + static_cast<std::ptrdiff_t>(index), std::move(moved));
}

void Workbook::reset_default_style(const CellStyle& style) {
  // Once other styles are interned, their indices may already be stored in cells, so the default
  // can only change while it is alone.
  if (m_styles.size() != 1) throw std::logic_error("the default style can only be replaced first");
  m_styles.front() = style;
  // The index is rebuilt so the old default's key no longer maps to 0.
  m_style_index.clear();
  m_style_index.emplace(style_key(style), 0);
}

std::uint32_t Workbook::intern_style(const CellStyle& style) {
  std::string key = style_key(style);
  auto it = m_style_index.find(key);
  // An equal style returns its existing index; example: on a fresh workbook, interning a bold
  // style gives 1, and interning it again gives 1 again.
  if (it != m_style_index.end()) return it->second;
  auto index = static_cast<std::uint32_t>(m_styles.size());
  m_styles.push_back(style);
  m_style_index.emplace(std::move(key), index);
  return index;
}

}  // namespace korvel::xlsx
