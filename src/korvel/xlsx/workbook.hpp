#pragma once

// In-memory workbook shared by the template generator, the filler, formatting replay and
// capture, the writer (serialises it to the package parts) and the reader (builds it from a file).
// Rows and columns are 1-based everywhere, as in the spreadsheet.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::xlsx {

// ---- references ---------------------------------------------------------------------------

// 1 -> "A", 27 -> "AA". Columns from 1 to 16384.
std::string column_letter(int column);
// "A" -> 1, "aa" -> 27; 0 when the text is not a column letter run.
int column_index(std::string_view letters);
// "B7" -> {7, 2}; std::nullopt when malformed. "$B$7" is accepted.
std::optional<std::pair<int, int>> parse_cell_ref(std::string_view ref);
// {7, 2} -> "B7".
std::string cell_ref(int row, int column);

// ---- styles -------------------------------------------------------------------------------

struct Color {
  enum class Kind { none, rgb, theme, indexed, automatic };
  Kind kind = Kind::none;
  std::string rgb;  // eight hex digits, upper case ("FFC00000"), for Kind::rgb
  int theme = 0;    // for Kind::theme
  double tint = 0;  // for Kind::theme / rgb when given
  int indexed = 0;  // for Kind::indexed

  static Color from_rgb(std::string argb) {
    Color c;
    c.kind = Kind::rgb;
    c.rgb = std::move(argb);
    return c;
  }
  static Color from_theme(int theme, double tint = 0) {
    Color c;
    c.kind = Kind::theme;
    c.theme = theme;
    c.tint = tint;
    return c;
  }
  bool empty() const { return kind == Kind::none; }
  bool operator==(const Color&) const = default;
};

struct Font {
  std::optional<std::string> name;
  std::optional<double> size;
  bool bold = false;
  bool italic = false;
  std::optional<std::string> underline;  // "single", "double", ...; absent when none
  bool strike = false;
  Color color;
  bool operator==(const Font&) const = default;
};

struct Fill {
  std::optional<std::string> pattern_type;  // absent / "none" means no fill; "solid", ...
  Color fg_color;
  Color bg_color;
  bool operator==(const Fill&) const = default;
};

struct BorderSide {
  std::optional<std::string> style;  // "thin", "medium", ...; absent when no line
  Color color;
  bool operator==(const BorderSide&) const = default;
};

struct Border {
  BorderSide left, right, top, bottom;
  bool has_any_side() const { return left.style || right.style || top.style || bottom.style; }
  bool operator==(const Border&) const = default;
};

struct Alignment {
  std::optional<std::string> horizontal;  // "center", "left", ...
  std::optional<std::string> vertical;    // "center", "top", ...
  bool wrap_text = false;
  int text_rotation = 0;
  bool operator==(const Alignment&) const = default;
};

struct CellStyle {
  Font font;
  Fill fill;
  Border border;
  Alignment alignment;
  std::string number_format = "General";
  bool operator==(const CellStyle&) const = default;
};

// Differential style of a conditional format.
struct DiffStyle {
  std::optional<Font> font;
  std::optional<Fill> fill;
  std::optional<Border> border;
  bool operator==(const DiffStyle&) const = default;
};

// ---- cells --------------------------------------------------------------------------------

struct DateTime {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_time = false;  // false for a pure date format
  bool operator==(const DateTime&) const = default;
};

struct CellError {
  std::string code;  // "#N/A", "#REF!", ...
  bool operator==(const CellError&) const = default;
};

// Python-like value kinds: integers and floats stay apart ("7" vs "7.0").
using CellValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime, CellError>;

inline bool is_empty_value(const CellValue& value) { return std::holds_alternative<std::monostate>(value); }

// A cell's formula, or none. Almost every cell has none, so the text is kept behind a pointer:
// a cell is 32 bytes smaller than with std::optional<std::string>, which counts on sheets of
// tens of thousands of rows. Reads like an optional text.
class FormulaText {
 public:
  FormulaText() = default;
  FormulaText(std::nullopt_t) {}
  FormulaText(std::string text) : m_text(new std::string(std::move(text))) {}
  FormulaText(const char* text) : FormulaText(std::string(text)) {}
  FormulaText(const FormulaText& other)
      : m_text(other.owns() ? new std::string(*other.m_text) : other.m_text) {}
  FormulaText(FormulaText&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
  ~FormulaText() { reset(); }
  FormulaText& operator=(const FormulaText& other) {
    if (this != &other) {
      reset();
      m_text = other.owns() ? new std::string(*other.m_text) : other.m_text;
    }
    return *this;
  }
  FormulaText& operator=(FormulaText&& other) noexcept {
    if (this != &other) {
      reset();
      m_text = other.m_text;
      other.m_text = nullptr;
    }
    return *this;
  }
  FormulaText& operator=(std::string text) {
    reset();
    m_text = new std::string(std::move(text));
    return *this;
  }
  FormulaText& operator=(const char* text) { return *this = std::string(text); }
  FormulaText& operator=(std::optional<std::string> text) {
    if (text) {
      *this = std::move(*text);
    } else {
      reset();
    }
    return *this;
  }
  FormulaText& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  // A formula known only to be there: its text reads as "" and takes no allocation, which
  // counts when a reader marks a hundred thousand formula cells.
  static FormulaText present() {
    FormulaText f;
    f.m_text = &s_present_text;
    return f;
  }

  explicit operator bool() const { return m_text != nullptr; }
  bool has_value() const { return m_text != nullptr; }
  const std::string& operator*() const { return *m_text; }
  std::string& operator*() {
    if (m_text == &s_present_text) m_text = new std::string();
    return *m_text;
  }
  const std::string* operator->() const { return m_text; }
  void reset() {
    if (owns()) delete m_text;
    m_text = nullptr;
  }

  friend bool operator==(const FormulaText& a, const FormulaText& b) {
    return a.m_text && b.m_text ? *a.m_text == *b.m_text : !a.m_text && !b.m_text;
  }
  friend bool operator==(const FormulaText& a, const std::optional<std::string>& b) {
    return a.m_text && b ? *a.m_text == *b : !a.m_text && !b;
  }

 private:
  bool owns() const { return m_text != nullptr && m_text != &s_present_text; }

  inline static std::string s_present_text;  // never written: writes go to a copy of it
  std::string* m_text = nullptr;
};

struct Cell {
  CellValue value;          // for a formula cell: its cached result (empty when none)
  FormulaText formula;      // without the leading "="
  std::uint32_t style = 0;  // index into Workbook::styles (0 = default)
  bool has_formula() const { return formula.has_value(); }
};

struct Row {
  std::vector<Cell> cells;  // index = column - 1
  std::optional<double> height;
  bool hidden = false;
};

struct ColumnInfo {
  std::optional<double> width;  // in character units as stored in the file
  bool hidden = false;
};

struct DataValidation {
  std::string sqref;  // "B2:B1000" (several ranges separated by spaces)
  std::string type = "list";
  std::string formula1;  // list source: a range text or a quoted comma list
  bool allow_blank = true;
  bool show_dropdown = true;
  bool show_error = true;
  bool show_input = false;                 // showInputMessage
  std::optional<std::string> error_style;  // "stop", "warning", "information"; absent: not written
  std::string error_title, error, prompt_title, prompt;
};

struct ConditionalFormat {
  std::string sqref;    // "A2:F1000"
  std::string formula;  // without "="
  DiffStyle style;
  bool stop_if_true = false;
  int priority = 0;
};

enum class SheetState { visible, hidden, very_hidden };

class Workbook;

class Worksheet {
 public:
  explicit Worksheet(std::string name) : m_name(std::move(name)) {}

  const std::string& name() const { return m_name; }
  void set_name(std::string name) { m_name = std::move(name); }

  // Existing cell or nullptr.
  const Cell* find(int row, int column) const;
  Cell* find(int row, int column);
  // Creates the cell (and its row) when missing.
  Cell& at(int row, int column);
  void clear_cell(int row, int column);

  // Last row / column holding a cell entry (value, formula or style); 0 when empty.
  int max_row() const;
  int max_column() const;
  // Rows and columns spanned by a set of cells.
  struct Bounds {
    int min_row, max_row, min_column, max_column;
  };

  const std::vector<Row>& rows() const { return m_rows; }
  std::vector<Row>& rows() { return m_rows; }
  Row* row(int row);  // nullptr when missing
  Row& row_at(int row);

  // Column operations shift cells, widths and hidden flags like a spreadsheet does.
  void delete_columns(int first, int count = 1);
  void insert_columns(int before, int count = 1);
  void delete_rows(int first, int count = 1);

  std::map<int, ColumnInfo>& columns() { return m_columns; }
  const std::map<int, ColumnInfo>& columns() const { return m_columns; }
  ColumnInfo& column(int column) { return m_columns[column]; }

  std::optional<double> default_column_width;
  std::optional<double> default_row_height;
  std::optional<std::string> freeze_panes;  // top-left cell of the scrolling area, e.g. "A2"
  SheetState state = SheetState::visible;
  std::vector<DataValidation> data_validations;
  std::vector<ConditionalFormat> conditional_formats;

 private:
  std::string m_name;
  std::vector<Row> m_rows;  // index = row - 1
  std::map<int, ColumnInfo> m_columns;
};

class Workbook {
 public:
  Workbook();

  Worksheet& add_sheet(std::string name);
  Worksheet* sheet(std::string_view name);
  const Worksheet* sheet(std::string_view name) const;
  std::vector<std::unique_ptr<Worksheet>>& sheets() { return m_sheets; }
  const std::vector<std::unique_ptr<Worksheet>>& sheets() const { return m_sheets; }
  std::vector<std::string> sheet_names() const;
  void remove_sheet(std::string_view name);
  // Moves the named sheet to `index` (0-based) keeping the others' relative order.
  void move_sheet(std::string_view name, std::size_t index);

  // Style pool: deduplicated; index 0 is the default style.
  std::uint32_t intern_style(const CellStyle& style);
  const CellStyle& style(std::uint32_t index) const { return m_styles.at(index); }
  const std::vector<CellStyle>& styles() const { return m_styles; }
  const CellStyle& cell_style(const Cell& cell) const { return style(cell.style); }
  // Replaces the default style (index 0), as a file's first cell format defines it. Only valid
  // before any other style is interned.
  void reset_default_style(const CellStyle& style);

  bool date1904 = false;
  std::size_t active_sheet = 0;
  // The workbook's own indexed-colour palette (ARGB texts), when it replaces the standard one.
  std::vector<std::string> indexed_colors;

 private:
  std::vector<std::unique_ptr<Worksheet>> m_sheets;
  std::vector<CellStyle> m_styles;
  std::map<std::string, std::uint32_t> m_style_index;  // serialised style -> index
};

}  // namespace korvel::xlsx
