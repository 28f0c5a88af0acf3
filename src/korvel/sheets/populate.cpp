/*
 * Fills a workbook from the project's .jsonl sheet files. populate_all_sheets loads the template
 * config (sheet metadata, cell formulas and styles) and lists the data files in name order,
 * skipping ignored sheets. SheetFileReader parses those files ahead on a second thread while the
 * main loop fills them one at a time. A known sheet goes through fill_known_sheet, with its
 * columns placed by resolve_known_sheet_columns. Any other file becomes a user sheet, either
 * filled in place or added. Afterwards the sheets are reordered by their saved indexes, formula
 * definitions are clipped to the rows that hold data and reapplied, and for the "yandex" target
 * the cached values of qualified-name formula cells are set.
 */
#include "korvel/sheets/populate.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <numeric>

#include "korvel/sheets/formatting_replay.hpp"
#include "korvel/sheets/template_generator.hpp"
#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/layout_contract.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::sheets {

using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

// Names the error kind shown in a writer warning: the two template errors get fixed names, with a
// missing template member reported as "KeyError", and every other exception is named by
// util::error_type_name.
std::string writer_error_type(const std::exception& e) {
  if (dynamic_cast<const TemplateConfigError*>(&e)) return "TemplateConfigError";
  if (dynamic_cast<const TemplateMemberError*>(&e)) return "KeyError";
  return util::error_type_name(e);
}

// A stored value as a cell value; missing or "" is an empty cell.
xlsx::CellValue stored_value(const Json* v) {
  // A JSON null is an empty cell as well.
  if (!v || v->is_null()) return std::monostate{};
  if (v->is_string() && v->as_string().empty()) return std::monostate{};
  return json_to_cell_value(*v);
}

// The same, taking the text out of a row that is not needed afterwards.
xlsx::CellValue take_stored_value(Json* v) {
  if (v && v->is_string()) {
    if (v->as_string().empty()) return std::monostate{};
    // Moves the string out and leaves the row's text emptied. fill_known_sheet calls this only for
    // a column that is the only reader of its key (see sole_user).
    return xlsx::CellValue(std::move(v->as_string()));
  }
  return stored_value(v);
}

// Compares keys position by position, so the same keys in another order count as different. The
// only effect in resolve_known_sheet_columns is that such a row is scanned again.
bool same_keys(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  const auto& am = a.members();
  const auto& bm = b.members();
  for (std::size_t i = 0; i < am.size(); ++i) {
    if (am[i].key != bm[i].key) return false;
  }
  return true;
}

// Finds the member `key` of each row, trying first where it was in the row before: the rows of
// a sheet file nearly always list their keys in the same order.
class MemberFinder {
 public:
  explicit MemberFinder(std::string_view key) : m_key(key) {}
  Json* find(JsonObject& row) {
    auto& members = row.members();
    // On a hint hit, one comparison replaces the scan over the row's members.
    if (m_hint < members.size() && members[m_hint].key == m_key) return &members[m_hint].value;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key == m_key) {
        // The found position becomes the first guess for the next row.
        m_hint = i;
        return &members[i].value;
      }
    }
    return nullptr;
  }

 private:
  // A view only: the key's string must outlive the finder. fill_known_sheet points it at bindings
  // held in its local KnownSheetColumns.
  std::string_view m_key;
  std::size_t m_hint = 0;
};

void set_value(xlsx::Cell& cell, xlsx::CellValue value) {
  // Drops any formula first, so the cell is left holding only the given value.
  cell.formula.reset();
  cell.value = std::move(value);
}

// The entry's "header_row", or 1 when it is absent or not an integer.
int entry_header_row(const JsonObject& entry) {
  const Json* v = entry.find("header_row");
  if (v && v->is_int()) return static_cast<int>(v->as_int());
  return 1;
}

// One or two upper-case ASCII letters.
bool is_letter_key(std::string_view key) {
  if (key.empty() || key.size() > 2) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "sheet_index" of a sheet file's metadata.
std::optional<std::int64_t> saved_sheet_index(const JsonObject& meta) {
  // A missing key gives nullopt. A present one goes through normalize_sheet_index, whose result
  // can itself be empty.
  const Json* index = meta.find(storage::META_SHEET_INDEX_KEY);
  return index ? storage::normalize_sheet_index(*index) : std::nullopt;
}

// Row i of the file goes to worksheet row i, counting from 1 with no header row, and each key such
// as "B" names its column. Keys that are not one or two capital letters, or that column_index
// rejects, are skipped. Cells for keys a row lacks are left untouched.
void write_letter_rows(xlsx::Worksheet& ws, const std::vector<JsonObject>& rows) {
  int row = 0;
  for (const JsonObject& r : rows) {
    ++row;
    for (const auto& [key, value] : r) {
      int column = xlsx::column_index(key);
      if (column > 0 && is_letter_key(key)) set_value(ws.at(row, column), stored_value(&value));
    }
  }
}

}  // namespace

// Only the first row decides, and its verdict holds for the whole file. An empty file is never
// letter form. A first row with no keys counts as letter form, since all_of holds over nothing.
bool rows_in_letter_form(const std::vector<JsonObject>& rows) {
  if (rows.empty()) return false;
  const JsonObject& first = rows.front();
  return std::all_of(first.begin(), first.end(),
                     [](const util::JsonMember& m) { return is_letter_key(m.key); });
}

// Reports the warning twice: one bracketed line on stdout, flushed at once, and a log warning
// carrying the same fields in key=value form.
void print_writer_warning(std::string_view message, std::string_view operation, std::string_view entity,
                          std::string_view error_type, std::string_view error_text) {
  std::string line = "Warning: " + std::string(message) + " (operation=" + std::string(operation) +
                     ", entity=" + std::string(entity) + ", reason=" + std::string(error_type) + ": " +
                     std::string(error_text) + ")";
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  util::log_warning(std::string(message) + ". operation=" + std::string(operation) +
                    " entity=" + std::string(entity) + " reason=" + std::string(error_type) + ": " +
                    std::string(error_text));
}

// A header is unsafe when it is blank or starts with any of FORMULA_TRIGGER_PREFIXES.
// resolve_known_sheet_columns keeps such row keys out of the fallback columns.
bool is_safe_header(std::string_view header) {
  if (util::is_blank(header)) return false;
  for (std::string_view prefix : FORMULA_TRIGGER_PREFIXES) {
    if (util::starts_with(header, prefix)) return false;
  }
  return true;
}

// Exact names are checked first, then each pattern is matched from the start of the name. A
// pattern that does not compile is skipped and reported on stderr only once per process for each
// distinct pattern. The mutex guards that static set.
bool is_sheet_ignored(std::string_view sheet_name, const storage::KorvelToolConfig& config) {
  for (const std::string& name : config.ignored_sheets()) {
    if (name == sheet_name) return true;
  }
  static std::mutex mutex;
  static std::set<std::string> warned;
  for (const std::string& pattern : config.ignored_patterns()) {
    try {
      // Each pattern is compiled anew on every call.
      if (util::Regex(pattern).matches_start(sheet_name)) return true;
    } catch (const util::RegexError&) {
      std::lock_guard lock(mutex);
      if (warned.insert(pattern).second) {
        std::fputs(
            ("Warning: Invalid regex in ignored_patterns (ignored): " + util::python_repr(pattern) + "\n")
                .c_str(),
            stderr);
      }
    }
  }
  return false;
}

// Sorts the workbook's sheets by key: a sheet with a saved index sorts by that index, and one
// without by its current position. Example: for [A, B, C] with only C saved at 0, the keys are
// A(0,0,0), B(1,0,1) and C(0,1,2), giving A, C, B. In a tie, the unindexed sheet comes first and
// the current order decides the rest.
void reorder_sheets_by_index(xlsx::Workbook& wb,
                             const std::map<std::string, std::int64_t, std::less<>>& sheet_name_to_index) {
  if (sheet_name_to_index.empty()) return;
  auto& sheets = wb.sheets();
  struct Key {
    std::int64_t wanted;
    int has_index;
    std::size_t current;
  };
  std::vector<std::pair<Key, std::unique_ptr<xlsx::Worksheet>>> keyed;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    auto it = sheet_name_to_index.find(sheets[i]->name());
    Key key =
        it != sheet_name_to_index.end() ? Key{it->second, 1, i} : Key{static_cast<std::int64_t>(i), 0, i};
    keyed.emplace_back(key, std::move(sheets[i]));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.wanted, a.first.has_index, a.first.current) <
           std::tie(b.first.wanted, b.first.has_index, b.first.current);
  });
  // Every pointer taken out of sheets is moved back into it, so the vector keeps its size.
  for (std::size_t i = 0; i < keyed.size(); ++i) sheets[i] = std::move(keyed[i].second);
}

// Qualifies each tech.indexes row's column list with its table. The table is QualifiedTable or,
// when that is blank, Schema.Table. Each comma-separated part without a dot gets the table as
// prefix: table "s.t" and Columns "a, x.b" give "s.t.a, x.b". Empty parts are dropped. A row with
// no table or no Columns text keeps its Columns unchanged.
std::vector<JsonObject> migrate_tech_indexes_rows(std::vector<JsonObject> rows) {
  for (JsonObject& row : rows) {
    std::string table;
    if (const Json* q = row.find("QualifiedTable")) table = util::py_strip(util::value_text_form(*q));
    if (table.empty()) {
      std::string schema =
          row.find("Schema") ? util::py_strip(util::value_text_form(*row.find("Schema"))) : "";
      std::string name = row.find("Table") ? util::py_strip(util::value_text_form(*row.find("Table"))) : "";
      if (!schema.empty() && !name.empty()) table = schema + "." + name;
    }
    // The three table keys are removed even when no table was found.
    row.erase("QualifiedTable");
    row.erase("Schema");
    row.erase("Table");
    const Json* columns = row.find("Columns");
    std::string text = columns ? util::value_text_form(*columns) : "";
    if (table.empty() || text.empty()) continue;
    std::vector<std::string> parts;
    for (const std::string& raw : util::split(text, ',')) {
      std::string part = util::py_strip(raw);
      if (part.empty()) continue;
      parts.push_back(part.find('.') != std::string::npos ? part : table + "." + part);
    }
    row.set("Columns", Json(util::join(parts, ", ")));
  }
  return rows;
}

// Decides which storage key each column of a known sheet shows, and at which position. The
// fallback is the entry's headers in order, followed by any other row key that is safe and not a
// preserved key. A layout in the metadata is used instead when its contract version is known and
// parse_consistent_known_sheet_layout accepts it. A layout that is present but unusable is warned
// about, and the fallback is used.
KnownSheetColumns resolve_known_sheet_columns(const JsonObject& entry, const std::vector<JsonObject>& rows,
                                              const JsonObject& meta, const fs::path& data_path) {
  std::vector<std::string> canonical = entry_headers(entry);
  std::vector<std::string> row_headers;
  std::set<std::string, std::less<>> seen;
  const JsonObject* previous = nullptr;
  for (const JsonObject& row : rows) {
    // Rows of a sheet file nearly always share their keys; only a row with other keys can add one.
    if (previous && same_keys(*previous, row)) continue;
    previous = &row;
    for (const auto& member : row) {
      // Keys are collected in the order they are first seen, across rows whose key lists differ.
      if (seen.insert(member.key).second) row_headers.push_back(member.key);
    }
  }
  std::vector<KnownSheetColumnBinding> fallback;
  for (const std::string& h : canonical) fallback.push_back({h, h, std::nullopt});
  for (const std::string& h : row_headers) {
    if (std::find(canonical.begin(), canonical.end(), h) != canonical.end()) continue;
    if (storage::is_preserved_known_sheet_column_key(h) || !is_safe_header(h)) continue;
    fallback.push_back({h, h, std::nullopt});
  }

  std::vector<KnownSheetColumnBinding> bindings;
  const Json* layout = meta.find(storage::META_LAYOUT_KEY);
  if (!layout || !layout->is_object()) {
    bindings = std::move(fallback);
  } else {
    std::optional<storage::KnownSheetLayout> restored;
    const Json* version = layout->as_object().find(storage::LAYOUT_CONTRACT_VERSION_KEY);
    bool known_version = version && version->is_string() &&
                         (version->as_string() == storage::KNOWN_SHEET_LAYOUT_CONTRACT_VERSION ||
                          version->as_string() == storage::KNOWN_SHEET_LAYOUT_CONTRACT_VERSION_V2);
    if (known_version) {
      restored = storage::parse_consistent_known_sheet_layout(
          canonical, storage::get_known_sheet_column_classes(entry), *layout, rows);
    }
    if (!restored) {
      print_writer_warning(LAYOUT_RESTORE_WARNING, "xlsx.populate_sheet.restore_layout", data_path.string(),
                           "ValueError", "invalid known-sheet layout metadata");
      bindings = std::move(fallback);
    } else {
      for (const std::string& key : restored->visible_column_order) {
        auto preserved =
            std::find_if(restored->preserved_columns.begin(), restored->preserved_columns.end(),
                         [&](const storage::PreservedColumn& p) { return p.storage_key == key; });
        if (preserved != restored->preserved_columns.end()) {
          // A preserved column gets no displayed header and keeps its recorded position.
          bindings.push_back({key, "", static_cast<int>(preserved->position_hint)});
        } else {
          bindings.push_back({key, key, std::nullopt});
        }
      }
    }
  }

  KnownSheetColumns out;
  std::set<int> taken;
  int next_free = 1;
  // A binding with a hint takes that position; every other binding takes the lowest position not
  // yet taken. Example: [a, p with hint 2, b] gives a=1 and p=2, and b skips the taken 2 to get 3.
  for (const KnownSheetColumnBinding& b : bindings) {
    int position;
    if (b.position_hint) {
      position = *b.position_hint;
    } else {
      while (taken.count(next_free)) ++next_free;
      position = next_free++;
    }
    taken.insert(position);
    out.positions.push_back(position);
  }
  out.bindings = std::move(bindings);
  return out;
}

namespace {

// Fills the known sheet `ws` from the rows of its file at `data_path`, already read into `data`.
int fill_known_sheet(xlsx::Workbook& wb, xlsx::Worksheet* ws, const JsonObject* entry,
                     std::string_view sheet_name, const fs::path& data_path, storage::SheetData data,
                     const JsonObject& meta, const std::set<std::string>& formula_target_headers) {
  // Migrated before the columns are resolved, so the removed table keys never become columns of
  // this sheet.
  if (sheet_name == "tech.indexes") data.rows = migrate_tech_indexes_rows(std::move(data.rows));

  KnownSheetColumns columns = resolve_known_sheet_columns(*entry, data.rows, meta, data_path);
  // n is the highest position used. Positions between that no binding holds are gaps.
  const int n =
      columns.positions.empty() ? 0 : *std::max_element(columns.positions.begin(), columns.positions.end());
  const int header_row = entry_header_row(*entry);

  // Cells beyond the last column go; column widths, lists and conditional formats stay on
  // their letters.
  for (xlsx::Row& row : ws->rows()) {
    // row.cells holds column c at index c-1, so resizing to n keeps columns 1 to n.
    if (row.cells.size() > static_cast<std::size_t>(n)) row.cells.resize(static_cast<std::size_t>(n));
  }

  // Index 0 is unused. Each position points to its binding and each gap to null; a later binding
  // on the same position replaces an earlier one.
  std::vector<const KnownSheetColumnBinding*> by_column(static_cast<std::size_t>(n) + 1, nullptr);
  for (std::size_t i = 0; i < columns.bindings.size(); ++i) {
    by_column[static_cast<std::size_t>(columns.positions[i])] = &columns.bindings[i];
  }
  // A column counts as a formula column when either its storage key or its displayed header is a
  // formula target. Its data cells are not written here.
  std::vector<bool> is_formula(static_cast<std::size_t>(n) + 1, false);
  for (int c = 1; c <= n; ++c) {
    const KnownSheetColumnBinding* b = by_column[static_cast<std::size_t>(c)];
    is_formula[static_cast<std::size_t>(c)] = b && (formula_target_headers.count(b->storage_key) ||
                                                    formula_target_headers.count(b->display_header));
  }

  // Every header cell up to n is rewritten, with an empty value for gaps and preserved columns, so
  // template text there is replaced.
  for (int c = 1; c <= n; ++c) {
    const KnownSheetColumnBinding* b = by_column[static_cast<std::size_t>(c)];
    set_value(ws->at(header_row, c),
              b && !b->display_header.empty() ? xlsx::CellValue(b->display_header) : xlsx::CellValue());
  }

  std::vector<MemberFinder> finders;
  finders.reserve(static_cast<std::size_t>(n) + 1);
  // A value is taken out of its row unless another column shows the same key.
  std::vector<bool> sole_user(static_cast<std::size_t>(n) + 1, true);
  std::map<std::string_view, int> users;
  // There is one finder per column from 0 on, so finders can be indexed by column. Column 0 and
  // the gaps get an empty key.
  for (int c = 0; c <= n; ++c) {
    const KnownSheetColumnBinding* b = by_column[static_cast<std::size_t>(c)];
    finders.emplace_back(b ? std::string_view(b->storage_key) : std::string_view());
    if (b) ++users[b->storage_key];
  }
  for (int c = 1; c <= n; ++c) {
    const KnownSheetColumnBinding* b = by_column[static_cast<std::size_t>(c)];
    // A key shown in two columns is copied for each of them, since taking it out for the first
    // would leave the second empty.
    sole_user[static_cast<std::size_t>(c)] = !b || users[b->storage_key] == 1;
  }
  // The rows are made at once rather than one by one. (Reserving each row's cells as well
  // costs more memory than it saves time.)
  if (!data.rows.empty()) ws->row_at(header_row + static_cast<int>(data.rows.size()));
  int row_number = header_row;
  for (JsonObject& row : data.rows) {
    ++row_number;
    for (int c = 1; c <= n; ++c) {
      const KnownSheetColumnBinding* b = by_column[static_cast<std::size_t>(c)];
      if (!b) {
        // A gap column only clears a cell that already exists; no cell is created.
        if (xlsx::Cell* cell = ws->find(row_number, c)) set_value(*cell, std::monostate{});
        continue;
      }
      // The formula column's cell is left as it is.
      if (is_formula[static_cast<std::size_t>(c)]) continue;
      Json* stored = finders[static_cast<std::size_t>(c)].find(row);
      xlsx::CellValue value =
          sole_user[static_cast<std::size_t>(c)] ? take_stored_value(stored) : stored_value(stored);
      // An empty value clears an existing cell but never creates one, so unset cells are not
      // added.
      if (xlsx::is_empty_value(value)) {
        if (xlsx::Cell* cell = ws->find(row_number, c)) set_value(*cell, std::monostate{});
      } else {
        set_value(ws->at(row_number, c), std::move(value));
      }
    }
  }

  // Template rows below the last data row keep their row but lose their values and formulas in
  // columns 1 to n. With no data rows, this covers everything below the header.
  const int last_used = ws->max_row();
  for (int r = row_number + 1; r <= last_used; ++r) {
    xlsx::Row* row = ws->row(r);
    if (!row) continue;
    for (std::size_t c = 0; c < row->cells.size() && c < static_cast<std::size_t>(n); ++c) {
      set_value(row->cells[c], std::monostate{});
    }
  }

  // The entry's headers are passed along, but apply_formatting does not use them. The returned row
  // count is what populate_all_sheets uses to clip formulas.
  if (data.formatting) apply_formatting(wb, *ws, Json(*data.formatting), entry_headers(*entry), header_row);
  return static_cast<int>(data.rows.size());
}

}  // namespace

// Fills one known sheet from its file. It returns 0 without reading anything when the workbook has
// no such sheet or the metadata has no entry for the name.
int populate_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const fs::path& data_path,
                   const Json& sheet_meta, const fs::path& project_root, const fs::path& xlsx_path,
                   const std::set<std::string>& formula_target_headers) {
  (void)project_root;
  (void)xlsx_path;
  xlsx::Worksheet* ws = wb.sheet(sheet_name);
  const JsonObject* entry = find_sheet_entry_by_name(sheet_meta, sheet_name);
  if (!ws || !entry) return 0;
  return fill_known_sheet(wb, ws, entry, sheet_name, data_path, storage::read_sheet_data(data_path),
                          storage::read_sheet_meta(data_path), formula_target_headers);
}

namespace {

void apply_user_styles(xlsx::Workbook& wb, xlsx::Worksheet& ws, const Json& default_styles, bool has_header) {
  // Default styles on user sheets always take row 1 as the header row.
  if (!default_styles.is_null()) apply_default_styles(wb, ws, default_styles, 1, has_header);
}

// Writes the data rows from worksheet row 2 on, covering only the given headers. A header a row
// lacks leaves its cell as it is, while an empty value clears an existing cell. column_of must
// hold every header, since at() throws otherwise.
void write_header_rows(xlsx::Worksheet& ws, const std::vector<JsonObject>& rows,
                       const std::vector<std::string>& headers, const std::map<std::string, int>& column_of) {
  int row_number = 1;
  for (const JsonObject& row : rows) {
    ++row_number;
    for (const std::string& h : headers) {
      const Json* v = row.find(h);
      if (!v) continue;
      xlsx::CellValue value = stored_value(v);
      if (xlsx::is_empty_value(value)) {
        if (xlsx::Cell* cell = ws.find(row_number, column_of.at(h))) set_value(*cell, std::monostate{});
      } else {
        set_value(ws.at(row_number, column_of.at(h)), std::move(value));
      }
    }
  }
}

// A user sheet that already exists in the workbook, filled in place.
void fill_existing_user_sheet(xlsx::Workbook& wb, xlsx::Worksheet& ws, const storage::SheetData& data,
                              const Json& default_styles) {
  // An empty file leaves the sheet, its styles and its formatting untouched.
  if (data.rows.empty()) return;
  if (rows_in_letter_form(data.rows)) {
    write_letter_rows(ws, data.rows);
    apply_user_styles(wb, ws, default_styles, false);
  } else {
    std::vector<std::string> existing;
    // Reads the header texts of row 1 up to the last used column. Missing cells give "" so
    // positions stay aligned.
    for (int c = 1; c <= ws.max_column(); ++c) {
      const xlsx::Cell* cell = ws.find(1, c);
      existing.push_back(cell ? cell_text(cell->value) : std::string());
    }
    std::map<std::string, int> column_of;
    // emplace keeps the first column for a repeated header text, so all blank header cells map to
    // a single "" entry.
    for (std::size_t i = 0; i < existing.size(); ++i) column_of.emplace(existing[i], static_cast<int>(i + 1));
    std::vector<std::string> headers;
    // A first-row key without a header is appended after the last existing column and gets its
    // header cell. Keys that appear only in later rows are not written.
    int next = static_cast<int>(existing.size());
    for (const auto& member : data.rows.front()) {
      headers.push_back(member.key);
      if (!column_of.count(member.key)) {
        column_of[member.key] = ++next;
        set_value(ws.at(1, next), xlsx::CellValue(member.key));
      }
    }
    // Every row writes the columns whose header it has.
    std::vector<std::string> all_headers;
    // Taking the headers in map order is harmless, since each header goes to its own column.
    for (const auto& [h, c] : column_of) all_headers.push_back(h);
    write_header_rows(ws, data.rows, all_headers, column_of);
    apply_user_styles(wb, ws, default_styles, true);
  }
  if (data.formatting) apply_formatting(wb, ws, Json(*data.formatting));
}

}  // namespace

namespace {
void add_user_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const storage::SheetData& data,
                    const Json& default_styles);
}  // namespace

// Reads the file and adds it as a new sheet. The other path and metadata arguments are unused.
void create_user_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const fs::path& data_path,
                       const fs::path& project_root, const Json& sheet_meta, const fs::path& xlsx_path,
                       const Json& default_styles) {
  (void)project_root;
  (void)sheet_meta;
  (void)xlsx_path;
  add_user_sheet(wb, sheet_name, storage::read_sheet_data(data_path), default_styles);
}

namespace {

void add_user_sheet(xlsx::Workbook& wb, std::string_view sheet_name, const storage::SheetData& data,
                    const Json& default_styles) {
  // No sheet is added for an empty file.
  if (data.rows.empty()) return;
  xlsx::Worksheet& ws = wb.add_sheet(std::string(sheet_name));
  bool letter_form = rows_in_letter_form(data.rows);
  if (letter_form) {
    write_letter_rows(ws, data.rows);
  } else {
    std::vector<std::string> headers;
    std::map<std::string, int> column_of;
    // The first row's keys become the headers of row 1, in order. Keys that only later rows have
    // are not written.
    for (const auto& member : data.rows.front()) {
      headers.push_back(member.key);
      column_of[member.key] = static_cast<int>(headers.size());
      set_value(ws.at(1, static_cast<int>(headers.size())), xlsx::CellValue(member.key));
    }
    write_header_rows(ws, data.rows, headers, column_of);
  }
  apply_user_styles(wb, ws, default_styles, !letter_form);
  if (data.formatting) apply_formatting(wb, ws, Json(*data.formatting));
}

}  // namespace

// Clips each formula definition to the rows that received data. Definitions that are not objects,
// or whose sheet_id has no row count, are kept as they are, and a count of 0 drops them. Example:
// header row 1 and 10 rows give a last active row of 11. A definition with to_row 500 becomes rows
// 2 to 11, and one with from_row 20 is dropped.
Json limit_formulas_to_active_rows(const Json& cell_formulas, const Json& sheet_meta,
                                   const std::map<std::string, int, std::less<>>& row_counts) {
  JsonArray kept;
  const Json* formulas = cell_formulas.get("formulas");
  if (formulas && formulas->is_array()) {
    for (const Json& def_json : formulas->as_array()) {
      if (!def_json.is_object()) {
        kept.push_back(def_json);
        continue;
      }
      const JsonObject& def = def_json.as_object();
      const Json* sid = def.find("sheet_id");
      std::string sheet_id = sid && sid->is_string() ? util::py_strip(sid->as_string()) : "";
      auto count = row_counts.find(sheet_id);
      if (count == row_counts.end()) {
        kept.push_back(def_json);
        continue;
      }
      if (count->second == 0) continue;
      int header_row = get_sheet_header_row(sheet_meta, sheet_id);
      int last_active = header_row + count->second;
      const Json* to = def.find("to_row");
      int to_row =
          to && to->is_number() ? std::min(static_cast<int>(to->as_double()), last_active) : last_active;
      const Json* from = def.find("from_row");
      int from_row = from && from->is_number() ? static_cast<int>(from->as_double()) : header_row + 1;
      if (to_row < from_row) continue;
      JsonObject limited = def;
      limited.set("to_row", Json(to_row));
      if (!from) limited.set("from_row", Json(from_row));
      kept.push_back(Json(std::move(limited)));
    }
  }
  // The result keeps every other member of cell_formulas. Input that is not an object yields an
  // object holding only "formulas".
  Json out = cell_formulas.is_object() ? cell_formulas : Json(JsonObject{});
  out.as_object().set("formulas", Json(std::move(kept)));
  return out;
}

// For three fixed sheets, gives each formula cell of the result column a cached value,
// first.second. It is built from the trimmed texts of the two source columns on the same row, or
// "" when either is blank. Columns are found by trimmed header text on the entry's header row,
// with the first occurrence winning. A sheet lacking any of the three headers is skipped. Returns
// how many cells were set.
std::size_t set_qualified_cached_values(xlsx::Workbook& wb, const Json& sheet_meta) {
  struct Pair {
    std::string_view sheet, first, second, result;
  };
  static constexpr Pair k_pairs[] = {{"tables", "Schema", "Table", "QualifiedTable"},
                                     {"columns", "QualifiedTable", "Column", "QualifiedColumn"},
                                     {"tech.enums", "Schema", "EnumType", "QualifiedEnum"}};
  std::size_t count = 0;
  for (const Pair& p : k_pairs) {
    xlsx::Worksheet* ws = wb.sheet(p.sheet);
    const JsonObject* entry = find_sheet_entry_by_name(sheet_meta, p.sheet);
    if (!ws || !entry) continue;
    const int header_row = entry_header_row(*entry);
    std::map<std::string, int, std::less<>> columns;
    if (const xlsx::Row* row = ws->row(header_row)) {
      for (std::size_t c = 0; c < row->cells.size(); ++c) {
        std::string text = util::py_strip(cell_text(row->cells[c].value));
        if (!text.empty()) columns.emplace(std::move(text), static_cast<int>(c + 1));
      }
    }
    auto first = columns.find(p.first), second = columns.find(p.second), result = columns.find(p.result);
    if (first == columns.end() || second == columns.end() || result == columns.end()) continue;
    const int last = ws->max_row();
    for (int r = header_row + 1; r <= last; ++r) {
      xlsx::Cell* target = ws->find(r, result->second);
      if (!target || !target->formula) continue;
      const xlsx::Cell* a = ws->find(r, first->second);
      const xlsx::Cell* b = ws->find(r, second->second);
      std::string left = a ? util::py_strip(cell_text(a->value)) : "";
      std::string right = b ? util::py_strip(cell_text(b->value)) : "";
      // Only the cached value changes; the formula stays on the cell.
      target->value = left.empty() || right.empty() ? std::string() : left + "." + right;
      ++count;
    }
  }
  return count;
}

namespace {

// Reads and parses sheet files on a second thread ahead of the filling, which takes them in
// order and reads the file it needs itself when the worker has not got to it: the largest file
// is then parsed on one core while the others are parsed on the other. Parsed files waiting
// to be taken are limited by their size on disk. A file that is never taken is read for
// nothing, but its errors are never reported.
class SheetFileReader {
 public:
  // Sizes are read once up front. A size that cannot be read counts as 0, so that file never
  // weighs on the budget. With fewer than two files no worker starts, and take() always reads the
  // file itself.
  explicit SheetFileReader(std::vector<fs::path> files) : m_files(std::move(files)), m_slots(m_files.size()) {
    for (std::size_t i = 0; i < m_files.size(); ++i) {
      std::error_code ec;
      std::uintmax_t size = fs::file_size(m_files[i], ec);
      m_slots[i].bytes = ec ? 0 : size;
    }
    if (m_files.size() > 1) m_worker = util::ParallelPiece([this] { work(); });
  }
  SheetFileReader(const SheetFileReader&) = delete;
  SheetFileReader& operator=(const SheetFileReader&) = delete;
  ~SheetFileReader() {
    {
      std::lock_guard lock(m_mutex);
      // The stop flag wakes a worker that is waiting on the budget and makes it return before its
      // next file. A file it is already parsing is finished first.
      m_stop = true;
    }
    m_changed.notify_all();
    // m_worker, the last member, is joined first as the members go.
  }

  // The rows of file `i`, as storage::read_sheet_data gives them (or throws).
  storage::SheetData take(std::size_t i) {
    // A waiting slot is claimed and read on this thread outside the lock, so the worker will skip
    // it. Otherwise the call waits for the worker's result, removes its bytes from the budget, and
    // wakes the worker. Each index is to be taken at most once.
    std::unique_lock lock(m_mutex);
    Slot& slot = m_slots[i];
    if (slot.state == State::waiting) {
      slot.state = State::taken;
      lock.unlock();
      return storage::read_sheet_data(m_files[i]);
    }
    m_changed.wait(lock, [&] { return slot.state == State::done; });
    slot.state = State::taken;
    m_ready_bytes -= slot.bytes;
    m_changed.notify_all();
    // An error from the worker's read reaches the caller here, as if the read had been done on
    // this thread.
    if (slot.error) std::rethrow_exception(slot.error);
    return std::move(slot.data);
  }

 private:
  // At most this much on-disk size of parsed files (64 MiB) waits to be taken before the worker
  // pauses. The check comes before each file, so one large file can push the total past it.
  static constexpr std::uintmax_t k_ready_budget = std::uintmax_t{64} << 20;

  // waiting means no one has the file yet, parsing means the worker is reading it, done means it
  // is parsed and awaiting take(), and taken means it was handed out or read by the filling
  // thread.
  enum class State { waiting, parsing, done, taken };
  struct Slot {
    State state = State::waiting;
    std::uintmax_t bytes = 0;
    storage::SheetData data;
    std::exception_ptr error;
  };

  void work() {
    // The first file is left to the filling thread.
    for (std::size_t i = 1; i < m_files.size(); ++i) {
      std::unique_lock lock(m_mutex);
      // The worker waits while the ready bytes are at or above the budget; each take() lowers them
      // and notifies.
      m_changed.wait(lock, [&] { return m_stop || m_ready_bytes < k_ready_budget; });
      if (m_stop) return;
      Slot& slot = m_slots[i];
      // A slot the filling thread has already claimed is skipped.
      if (slot.state != State::waiting) continue;
      slot.state = State::parsing;
      lock.unlock();
      storage::SheetData data;
      std::exception_ptr error;
      try {
        data = storage::read_sheet_data(m_files[i]);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      // Data and error alike are stored under the lock and announced with notify_all, which take()
      // waits on.
      slot.data = std::move(data);
      slot.error = error;
      slot.state = State::done;
      m_ready_bytes += slot.bytes;
      m_changed.notify_all();
    }
  }

  std::vector<fs::path> m_files;
  std::vector<Slot> m_slots;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uintmax_t m_ready_bytes = 0;
  bool m_stop = false;
  // Declared after every member that work() touches, so it is destroyed and joined while those are
  // still alive.
  util::ParallelPiece m_worker;
};

}  // namespace

void populate_all_sheets(xlsx::Workbook& wb, const fs::path& xlsx_path, const fs::path& project_root,
                         const std::optional<fs::path>& template_config_dir,
                         const std::optional<std::string>& target) {
  const fs::path config_dir =
      template_config_dir ? *template_config_dir : storage::get_template_config_dir(project_root);
  Json sheet_meta = load_json(config_dir / storage::SHEET_META_FILE);

  Json cell_formulas;
  std::map<std::string, std::set<std::string>, std::less<>> formula_headers;
  const fs::path formulas_path = config_dir / storage::CELL_FORMULAS_FILE;
  // Cell formulas and styles are optional. A missing file leaves them null, and a file that fails
  // to load is reported and treated as missing; the formula headers are cleared together with the
  // formulas.
  if (fs::exists(formulas_path)) {
    try {
      cell_formulas = load_json(formulas_path);
      formula_headers = collect_formula_target_headers(cell_formulas);
    } catch (const std::exception& e) {
      cell_formulas = Json();
      formula_headers.clear();
      print_writer_warning("Failed to load cell formulas; continuing without formula-column metadata.",
                           "xlsx.populate_all_sheets.load_cell_formulas", formulas_path.string(),
                           writer_error_type(e), e.what());
    }
  }
  Json styles;
  const fs::path styles_path = config_dir / storage::STYLES_FILE;
  if (fs::exists(styles_path)) {
    try {
      styles = load_json(styles_path);
    } catch (const std::exception& e) {
      styles = Json();
      print_writer_warning("Failed to load styles; continuing without default style overlays.",
                           "xlsx.populate_all_sheets.load_styles", styles_path.string(), writer_error_type(e),
                           e.what());
    }
  }

  storage::ConfigLoadResult loaded = storage::load_config(project_root);
  storage::print_config_warnings(loaded.warnings);
  const storage::KorvelToolConfig& config = loaded.config;
  // An explicit, non-empty target takes precedence over the configured one.
  const std::string effective_target = target && !target->empty() ? *target : config.target();

  const fs::path data_dir = storage::get_data_dir(project_root);
  // Without a data directory, nothing is filled, reordered or reapplied.
  if (!fs::is_directory(data_dir)) return;
  // Either legacy file name aborts the run before any sheet is filled.
  for (const char* legacy : {"fields.jsonl", "fields.json"}) {
    if (fs::exists(data_dir / legacy)) {
      throw LegacyDataError(
          "Legacy data file 'fields.jsonl' is not supported. Rename it to 'columns.jsonl'.");
    }
  }

  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(data_dir)) {
    if (item.is_regular_file() && item.path().extension() == ".jsonl") files.push_back(item.path());
  }
  // Sorting gives a fixed fill order, which is also the order the reader parses in.
  std::sort(files.begin(), files.end());

  // The files to fill from, with the sheet each one fills (its entry when it is a known sheet).
  struct SheetFile {
    fs::path path;
    std::string sheet_id, name;
    const JsonObject* entry;
  };
  std::vector<SheetFile> wanted;
  for (const fs::path& file : files) {
    // The file's stem is the sheet id. A known sheet takes its name from the entry, and otherwise
    // the id serves as the name; ignoring is checked against that name.
    std::string sheet_id = file.stem().string();
    const JsonObject* entry = find_sheet_entry_by_id(sheet_meta, sheet_id);
    std::string name = sheet_id;
    if (entry) {
      const Json* name_json = entry->find("name");
      if (name_json && name_json->is_string()) name = name_json->as_string();
    }
    if (is_sheet_ignored(name, config)) continue;
    wanted.push_back({file, std::move(sheet_id), std::move(name), entry});
  }
  std::vector<fs::path> paths;
  for (const SheetFile& f : wanted) paths.push_back(f.path);
  // The reader starts parsing as soon as it is built, in the order the loop below takes the files.
  SheetFileReader reader(std::move(paths));

  std::map<std::string, std::int64_t, std::less<>> sheet_indexes;
  std::map<std::string, int, std::less<>> row_counts;
  static const std::set<std::string> k_no_headers;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const SheetFile& file = wanted[i];
    if (file.entry) {
      // Read once: the saved sheet index and the saved layout both come from it.
      JsonObject meta = storage::read_sheet_meta(file.path);
      if (auto index = saved_sheet_index(meta)) sheet_indexes[file.name] = *index;
      // When the workbook lacks the sheet or no entry has that name, the conditional never calls
      // take(i): the rows are not used and the row count is 0.
      xlsx::Worksheet* ws = wb.sheet(file.name);
      const JsonObject* entry = find_sheet_entry_by_name(sheet_meta, file.name);
      auto headers = formula_headers.find(file.sheet_id);
      row_counts[file.sheet_id] =
          ws && entry ? fill_known_sheet(wb, ws, entry, file.name, file.path, reader.take(i), meta,
                                         headers == formula_headers.end() ? k_no_headers : headers->second)
                      : 0;
    } else {
      storage::SheetData data = reader.take(i);
      // A user sheet's index comes from its data file and is keyed by its id, which is also its
      // name.
      if (data.sheet_index) sheet_indexes[file.sheet_id] = *data.sheet_index;
      if (xlsx::Worksheet* existing = wb.sheet(file.sheet_id)) {
        fill_existing_user_sheet(wb, *existing, data, styles);
      } else {
        add_user_sheet(wb, file.sheet_id, data, styles);
      }
    }
  }

  // Reordering waits until every sheet, including the newly added user sheets, exists.
  reorder_sheets_by_index(wb, sheet_indexes);

  const Json* formula_list = cell_formulas.get("formulas");
  // Formulas are reapplied only when there are some. Any exception in this step is reported and
  // leaves the filled workbook as it is.
  if (formula_list && formula_list->is_array() && !formula_list->as_array().empty()) {
    try {
      Json reference_formats = load_json(config_dir / storage::REFERENCE_FORMATS_FILE);
      Json limited = limit_formulas_to_active_rows(cell_formulas, sheet_meta, row_counts);
      SheetMap sheet_map;
      // Only sheets that exist in the workbook enter the map.
      for (const auto& [id, name] : get_sheet_name_map(sheet_meta)) {
        if (xlsx::Worksheet* ws = wb.sheet(name)) sheet_map[id] = ws;
      }
      apply_cell_formulas(wb, sheet_map, limited, sheet_meta, reference_formats, effective_target);
    } catch (const std::exception& e) {
      print_writer_warning(
          "Failed to reapply live formula columns; keeping populated workbook without formula refresh.",
          "xlsx.populate_all_sheets.apply_live_formulas", xlsx_path.string(), writer_error_type(e), e.what());
    }
  }

  // Runs last, after the formulas have been reapplied, so the cached values are set on the formula
  // cells left by that step.
  if (effective_target == "yandex") set_qualified_cached_values(wb, sheet_meta);
}

}  // namespace korvel::sheets
