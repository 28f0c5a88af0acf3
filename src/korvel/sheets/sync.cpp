#include "korvel/sheets/sync.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>

#include "korvel/logic/types.hpp"
#include "korvel/sheets/formatting_capture.hpp"
#include "korvel/sheets/formatting_rows.hpp"
#include "korvel/sheets/populate.hpp"
#include "korvel/sheets/style_recovery.hpp"
#include "korvel/sheets/template_generator.hpp"
#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/staged_dir.hpp"
#include "korvel/util/table_filters.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::sheets {

namespace fs = std::filesystem;
using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

using DataRow = JsonObject;
using TextSet = std::set<std::string, std::less<>>;

std::string text_of(const DataRow& row, std::string_view key) {
  const Json* v = row.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// py_strip of the text of `key`, as a view into the row.
std::string_view trimmed_view(const DataRow& row, std::string_view key) {
  const Json* v = row.find(key);
  return v && v->is_string() ? util::py_strip_view(v->as_string()) : std::string_view();
}

std::string trimmed(const DataRow& row, std::string_view key) { return std::string(trimmed_view(row, key)); }

bool is_non_empty(const Json& v) { return !(v.is_null() || (v.is_string() && v.as_string().empty())); }

bool value_present(const xlsx::Cell& c) {
  if (xlsx::is_empty_value(c.value)) return false;
  if (const auto* s = std::get_if<std::string>(&c.value)) return !util::is_blank(*s);
  return true;
}

// Bounds of the cells holding a computed or typed value (formulas without a result do not count).
std::optional<xlsx::Worksheet::Bounds> cached_value_bounds(const xlsx::Worksheet& ws) {
  std::optional<xlsx::Worksheet::Bounds> b;
  for (std::size_t r = 0; r < ws.rows().size(); ++r) {
    const auto& cells = ws.rows()[r].cells;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      if (!value_present(cells[c])) continue;
      int row = static_cast<int>(r + 1), col = static_cast<int>(c + 1);
      if (!b) {
        b = xlsx::Worksheet::Bounds{row, row, col, col};
      } else {
        b->min_row = std::min(b->min_row, row);
        b->max_row = std::max(b->max_row, row);
        b->min_column = std::min(b->min_column, col);
        b->max_column = std::max(b->max_column, col);
      }
    }
  }
  return b;
}

const xlsx::CellValue& value_at(const xlsx::Worksheet& ws, int row, int column) {
  static const xlsx::CellValue empty;
  const xlsx::Cell* c = ws.find(row, column);
  return c ? c->value : empty;
}

std::string sorted_join(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return util::join(items, ", ");
}

Json to_json(const xlsx::CellValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return Json(*s);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return Json(static_cast<long long>(*i));
  if (const auto* d = std::get_if<double>(&v)) return Json(*d);
  if (const auto* b = std::get_if<bool>(&v)) return Json(*b);
  if (xlsx::is_empty_value(v)) return Json();
  return Json(xlsx::cell_text_form(v));
}

// ---- synthetic keys of unnamed analytical columns ---------------------------------------

struct PreservedColumn {
  std::string key;
  int position = 0;
};

std::optional<int> positive_position(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_int())
    return v->as_int() >= 1 && v->as_int() <= 16384 ? std::optional<int>(static_cast<int>(v->as_int()))
                                                    : std::nullopt;
  if (v->is_string()) {
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int n = std::stoi(s);
    return n >= 1 ? std::optional<int>(n) : std::nullopt;
  }
  return std::nullopt;
}

// Previous descriptors of a "v2" layout; empty when any entry is malformed.
std::vector<PreservedColumn> previous_descriptors(const JsonObject& meta) {
  const Json* layout = meta.find(storage::META_LAYOUT_KEY);
  if (!layout || !layout->is_object()) return {};
  const Json* version = layout->get("contract_version");
  if (!version || !version->is_string() || util::py_strip(version->as_string()) != "v2") return {};
  const Json* preserved = layout->get("preserved_columns");
  if (!preserved || !preserved->is_array()) return {};
  std::vector<PreservedColumn> out;
  std::set<std::string> seen;
  for (const Json& entry : preserved->as_array()) {
    if (!entry.is_object()) return {};
    const Json* key = entry.get("storage_key");
    if (!key) key = entry.get("key");
    if (!key || !key->is_string() || !storage::is_preserved_known_sheet_column_key(key->as_string()))
      return {};
    const Json* pos = entry.get("position_hint");
    if (!pos) pos = entry.get("position");
    std::optional<int> position = positive_position(pos);
    if (!position) return {};
    const Json* kind = entry.get("kind");
    if (kind && !(kind->is_string() && kind->as_string() == storage::PRESERVED_COLUMN_KIND)) return {};
    const Json* display = entry.get("display_header");
    if (display && !(display->is_string() && display->as_string().empty())) return {};
    if (!seen.insert(key->as_string()).second) return {};
    out.push_back({key->as_string(), *position});
  }
  return out;
}

std::vector<PreservedColumn> assign_preserved_unnamed_columns(const std::vector<int>& columns,
                                                              const JsonObject& meta,
                                                              std::string_view sheet_id,
                                                              const SyncWarningSink& warn) {
  std::vector<PreservedColumn> previous = previous_descriptors(meta);
  std::vector<PreservedColumn> out;
  bool reuse = !previous.empty() && previous.size() == columns.size();
  if (reuse && columns.size() != 1) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (previous[i].position != columns[i]) reuse = false;
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string key =
        reuse ? previous[i].key : storage::make_preserved_known_sheet_column_key(static_cast<int>(i) + 1);
    out.push_back({key, columns[i]});
  }
  if (!reuse && !previous.empty()) {
    warn(util::replace_all(UNNAMED_ANALYTICAL_RENUMBER_WARNING, "{sheet_id}", sheet_id));
  }
  return out;
}

// ---- known sheets --------------------------------------------------------------------------

struct KnownSheetResult {
  std::vector<DataRow> rows;
  JsonObject layout;
  JsonObject formatting;
  std::vector<int> source_rows;  // the worksheet row of each of `rows`
};

int entry_header_row(const JsonObject& entry) {
  const Json* v = entry.find("header_row");
  return v && v->is_int() && v->as_int() >= 1 && v->as_int() <= 1048576 ? static_cast<int>(v->as_int()) : 1;
}

std::vector<std::string> entry_headers(const JsonObject& entry) {
  std::vector<std::string> out;
  const Json* headers = entry.find("headers");
  if (!headers || !headers->is_array()) return out;
  for (const Json& h : headers->as_array()) {
    if (h.is_string() && !util::is_blank(h.as_string())) out.push_back(h.as_string());
  }
  return out;
}

std::string entry_text(const JsonObject& entry, std::string_view key) {
  const Json* v = entry.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Columns with a non-blank value in the header row or below (a large sheet is looked at in two
// halves of rows at once), 1-based, in order.
std::vector<int> observed_columns(const xlsx::Worksheet& ws, int header_row) {
  std::vector<char> observed_flags[2];
  util::for_two_halves(header_row, ws.max_row(), 8192, [&](int from, int to, int half) {
    std::vector<char>& flags = observed_flags[half];
    for (int r = from; r <= to; ++r) {
      const auto* row =
          r <= static_cast<int>(ws.rows().size()) ? &ws.rows()[static_cast<std::size_t>(r - 1)] : nullptr;
      if (!row) continue;
      for (std::size_t c = 0; c < row->cells.size(); ++c) {
        if (!value_present(row->cells[c])) continue;
        if (flags.size() <= c) flags.resize(c + 1, 0);
        flags[c] = 1;
      }
    }
  });
  std::vector<int> observed;
  for (std::size_t c = 0; c < std::max(observed_flags[0].size(), observed_flags[1].size()); ++c) {
    const bool seen = (c < observed_flags[0].size() && observed_flags[0][c]) ||
                      (c < observed_flags[1].size() && observed_flags[1][c]);
    if (seen) observed.push_back(static_cast<int>(c + 1));
  }
  return observed;
}

// The header of each observed column; an unnamed one gets the synthetic key of a preserved
// analytical column.
struct SheetHeaders {
  std::vector<std::string> names;
  std::vector<PreservedColumn> preserved;
};

SheetHeaders read_headers(const xlsx::Worksheet& ws, int header_row, const std::vector<int>& observed,
                          const JsonObject& current_meta, std::string_view sheet_id,
                          const SyncWarningSink& warn) {
  SheetHeaders out;
  out.names.resize(observed.size());
  std::vector<int> unnamed_columns;
  std::vector<std::size_t> unnamed_slots;
  for (std::size_t i = 0; i < observed.size(); ++i) {
    std::string h = util::py_strip(xlsx::cell_text_form(value_at(ws, header_row, observed[i])));
    if (h.empty()) {
      unnamed_columns.push_back(observed[i]);
      unnamed_slots.push_back(i);
    } else {
      out.names[i] = h;
    }
  }
  if (!unnamed_columns.empty()) {
    out.preserved = assign_preserved_unnamed_columns(unnamed_columns, current_meta, sheet_id, warn);
    for (std::size_t i = 0; i < out.preserved.size(); ++i) out.names[unnamed_slots[i]] = out.preserved[i].key;
  }
  return out;
}

// What the sheet's entry in the template configuration says of its columns.
struct CanonicalColumns {
  std::vector<std::string> all, required, optional;
  TextSet set;

  explicit CanonicalColumns(const JsonObject& entry)
      : all(entry_headers(entry)), set(all.begin(), all.end()) {
    for (const auto& [header, cls] : storage::get_known_sheet_column_classes(entry)) {
      (cls == storage::COLUMN_CLASS_REQUIRED ? required : optional).push_back(header);
    }
  }
  bool is_custom(const std::string& header) const {
    return !set.count(header) && !storage::is_preserved_known_sheet_column_key(header);
  }
};

// Refuses headers that would lose or mix up canonical columns: duplicates, renames, missing
// required ones.
void check_headers(const std::vector<std::string>& headers, const CanonicalColumns& canonical,
                   const std::string& sheet_id) {
  std::map<std::string, int, std::less<>> counts;
  for (const std::string& h : headers) {
    if (canonical.set.count(h)) ++counts[h];
  }
  std::vector<std::string> duplicates;
  for (const auto& [h, n] : counts) {
    if (n > 1) duplicates.push_back(h);
  }
  if (!duplicates.empty()) {
    if (headers.size() > canonical.all.size() && counts.size() == canonical.set.size()) {
      throw SyncError("Reserved header name collision in known sheet '" + sheet_id +
                      "': " + sorted_join(duplicates));
    }
    throw SyncError("Duplicate canonical headers in known sheet '" + sheet_id +
                    "': " + sorted_join(duplicates));
  }
  std::vector<std::string> missing_required, others;
  for (const std::string& h : canonical.required) {
    if (!counts.count(h)) missing_required.push_back(h);
  }
  for (const std::string& h : headers) {
    if (canonical.is_custom(h)) others.push_back(h);
  }
  if (!missing_required.empty() && !others.empty()) {
    throw SyncError("Renamed canonical headers in known sheet '" + sheet_id + "': " + sorted_join(others));
  }
  if (!missing_required.empty()) {
    throw SyncError("Missing required canonical headers in known sheet '" + sheet_id +
                    "': " + sorted_join(missing_required));
  }
}

// The layout stored in the sheet's metadata: the visible column order, the custom columns, the
// optional canonical columns the user removed, and the preserved analytical columns.
JsonObject sheet_layout(const SheetHeaders& headers, const CanonicalColumns& canonical) {
  JsonArray missing_optional;
  const TextSet seen(headers.names.begin(), headers.names.end());
  for (const std::string& h : canonical.optional) {
    if (!seen.count(h)) missing_optional.emplace_back(h);
  }
  JsonArray visible, custom;
  for (const std::string& h : headers.names) {
    visible.emplace_back(h);
    if (canonical.is_custom(h)) custom.emplace_back(h);
  }
  JsonObject layout{{"visible_column_order", std::move(visible)},
                    {"custom_columns", std::move(custom)},
                    {"missing_optional_system_columns", std::move(missing_optional)},
                    {"contract_version", headers.preserved.empty() ? "v1" : "v2"}};
  if (!headers.preserved.empty()) {
    JsonArray descriptors;
    for (const PreservedColumn& p : headers.preserved) {
      descriptors.emplace_back(JsonObject{{"storage_key", p.key},
                                          {"display_header", ""},
                                          {"kind", std::string(storage::PRESERVED_COLUMN_KIND)},
                                          {"position_hint", p.position}});
    }
    layout.set("preserved_columns", std::move(descriptors));
  }
  return layout;
}

// How the cells of a data row become its members.
struct RowShape {
  const std::vector<int>& observed;
  const std::vector<std::string>& headers;
  // Whether a value under each header keeps the row (formula columns do not count).
  std::vector<bool> meaningful;
  // The member each header sets: a repeated header keeps the position of its first occurrence
  // and the last value, as setting the member again does.
  std::vector<std::size_t> slot;
  std::size_t member_count = 0;

  RowShape(const std::vector<int>& observed_columns, const std::vector<std::string>& header_names,
           const TextSet* formula_headers)
      : observed(observed_columns), headers(header_names), meaningful(headers.size()), slot(headers.size()) {
    bool any_meaningful = false;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      meaningful[i] = !(formula_headers && formula_headers->count(headers[i]));
      any_meaningful = any_meaningful || meaningful[i];
    }
    if (!any_meaningful) std::fill(meaningful.begin(), meaningful.end(), true);
    for (std::size_t i = 0; i < headers.size(); ++i) {
      slot[i] = member_count;
      for (std::size_t j = 0; j < i; ++j) {
        if (headers[j] == headers[i]) {
          slot[i] = slot[j];
          break;
        }
      }
      if (slot[i] == member_count) ++member_count;
    }
  }
};

// Builds the data rows of worksheet rows [from, to] into `rows`, with their worksheet rows in
// `source_rows`. With `take_texts`, texts move out of the cells and each sheet row is freed once
// used: its memory serves the rows built next.
void build_data_rows(std::vector<xlsx::Row>& sheet_rows, const RowShape& shape, int from, int to,
                     bool take_texts, std::vector<DataRow>& rows, std::vector<int>& source_rows) {
  if (to >= from) rows.reserve(static_cast<std::size_t>(to - from + 1));
  for (int r = from; r <= to; ++r) {
    xlsx::Row* sheet_row =
        r <= static_cast<int>(sheet_rows.size()) ? &sheet_rows[static_cast<std::size_t>(r - 1)] : nullptr;
    DataRow row;
    auto& members = row.members();
    members.reserve(shape.member_count);
    bool keep = false;
    for (std::size_t i = 0; i < shape.headers.size(); ++i) {
      const auto column = static_cast<std::size_t>(shape.observed[i] - 1);
      std::string text;
      if (sheet_row && column < sheet_row->cells.size()) {
        xlsx::CellValue& value = sheet_row->cells[column].value;
        if (auto* s = std::get_if<std::string>(&value); s && take_texts) {
          text = std::move(*s);
        } else {
          text = xlsx::cell_text_form(value);
        }
      }
      if (shape.meaningful[i] && !text.empty()) keep = true;
      if (shape.slot[i] == members.size()) {
        members.push_back({shape.headers[i], Json(std::move(text))});
      } else {
        members[shape.slot[i]].value = Json(std::move(text));
      }
    }
    if (keep) {
      rows.push_back(std::move(row));
      source_rows.push_back(r);
    }
    if (sheet_row && take_texts) std::vector<xlsx::Cell>().swap(sheet_row->cells);
  }
}

// The rows under the header row with a value under a meaningful header; a large sheet is built
// in two halves at once (rows are independent of each other), joined in row order.
void read_data_rows(xlsx::Worksheet& ws, int header_row, const RowShape& shape, bool take_texts,
                    KnownSheetResult& result) {
  std::vector<DataRow> rows[2];
  std::vector<int> source_rows[2];
  util::for_two_halves(header_row + 1, ws.max_row(), 8192, [&](int from, int to, int half) {
    build_data_rows(ws.rows(), shape, from, to, take_texts, rows[half], source_rows[half]);
  });
  result.rows = std::move(rows[0]);
  result.source_rows = std::move(source_rows[0]);
  result.rows.reserve(result.rows.size() + rows[1].size());
  std::move(rows[1].begin(), rows[1].end(), std::back_inserter(result.rows));
  result.source_rows.insert(result.source_rows.end(), source_rows[1].begin(), source_rows[1].end());
}

// The texts of the data rows move out of the sheet's cells: capture the sheet's formatting
// before.
KnownSheetResult read_known_sheet(xlsx::Worksheet& ws, const JsonObject& entry,
                                  const JsonObject& current_meta, const TextSet* formula_headers,
                                  const SyncWarningSink& warn, bool take_texts = true) {
  const std::string sheet_id = entry_text(entry, "id");
  const int header_row = entry_header_row(entry);
  const CanonicalColumns canonical(entry);
  const std::vector<int> observed = observed_columns(ws, header_row);
  const SheetHeaders headers = read_headers(ws, header_row, observed, current_meta, sheet_id, warn);

  KnownSheetResult result;
  if (observed.empty()) {
    result.layout = sheet_layout(headers, canonical);
    return result;
  }
  check_headers(headers.names, canonical, sheet_id);
  result.layout = sheet_layout(headers, canonical);
  read_data_rows(ws, header_row, RowShape(observed, headers.names, formula_headers), take_texts, result);
  return result;
}

// ---- reference and user sheets -------------------------------------------------------------

using ColumnTypes = std::map<std::string, std::string, std::less<>>;  // column -> type

// A workbook cell is cast strictly: only "true"/"false" and "1"/"0" are booleans.
constexpr logic::CastOptions k_cell_cast{.boolean_words = logic::BooleanWords::strict,
                                         .whole_numbers = logic::NumericWholeNumbers::keep};

std::vector<DataRow> read_ref_sheet(const xlsx::Worksheet& ws, const ColumnTypes* types,
                                    const SyncWarningSink& warn, std::vector<int>& source_rows) {
  std::vector<DataRow> rows;
  const int max_row = ws.max_row(), max_col = ws.max_column();
  std::vector<std::string> keys;
  for (int c = 1; c <= max_col; ++c) {
    std::string h = util::py_strip(xlsx::cell_text_form(value_at(ws, 1, c)));
    keys.push_back(h.empty() ? xlsx::column_letter(c) : h);
  }
  for (int r = 2; r <= max_row; ++r) {
    DataRow row;
    bool keep = false;
    for (int c = 1; c <= max_col; ++c) {
      const std::string& key = keys[static_cast<std::size_t>(c - 1)];
      const xlsx::CellValue& value = value_at(ws, r, c);
      Json out;
      auto type = types ? types->find(key) : ColumnTypes::const_iterator{};
      if (types && type != types->end()) {
        logic::CastResult cast = logic::cast_value_by_type(to_json(value), type->second, k_cell_cast);
        out = std::move(cast.value);
        if (!cast.ok) {
          warn("Failed to cast value for " + ws.name() + "." + key + " at row " + std::to_string(r) + ": " +
               cell_value_repr(value) + " -> " + type->second);
        }
      } else {
        out = Json(xlsx::cell_text_form(value));
      }
      keep = keep || is_non_empty(out);
      row.set(key, std::move(out));
    }
    if (keep) {
      rows.push_back(std::move(row));
      source_rows.push_back(r);
    }
  }
  return rows;
}

std::vector<DataRow> read_user_sheet(const xlsx::Worksheet& ws, std::vector<int>& source_rows) {
  std::vector<DataRow> rows;
  for (std::size_t r = 0; r < ws.rows().size(); ++r) {
    const xlsx::Row& sheet_row = ws.rows()[r];
    DataRow row;
    for (std::size_t c = 0; c < sheet_row.cells.size(); ++c) {
      std::string text = xlsx::cell_text_form(sheet_row.cells[c].value);
      if (util::is_blank(text)) continue;
      row.set(xlsx::column_letter(static_cast<int>(c + 1)), std::move(text));
    }
    if (!row.empty()) {
      rows.push_back(std::move(row));
      source_rows.push_back(static_cast<int>(r + 1));
    }
  }
  return rows;
}

// Rows are stored without the empty ones between them and written back on consecutive rows
// from `first_row` (rows above it stay where they are). Gives the move of each worksheet row,
// or nothing when every row keeps its place.
std::optional<std::map<int, int>> stored_row_moves(const std::vector<int>& source_rows, int first_row) {
  bool moved = false;
  for (std::size_t i = 0; i < source_rows.size() && !moved; ++i) {
    moved = source_rows[i] != first_row + static_cast<int>(i);
  }
  if (!moved) return std::nullopt;
  std::map<int, int> moves;
  for (int r = 1; r < first_row; ++r) moves.emplace(r, r);
  for (std::size_t i = 0; i < source_rows.size(); ++i) {
    moves.emplace(source_rows[i], first_row + static_cast<int>(i));
  }
  return moves;
}

// Where the writer puts the first stored row of a sheet it does not know: row 1 in letter
// form, else row 2 under a header row.
int first_written_row(const std::vector<DataRow>& rows) { return rows_in_letter_form(rows) ? 1 : 2; }

// ---- tables: types, lookup, filters --------------------------------------------------------

// Column types of the `wanted` tables.
std::map<std::string, ColumnTypes, std::less<>> build_column_type_lookup(
    const std::vector<DataRow>& column_rows, const TextSet& wanted) {
  std::map<std::string, ColumnTypes, std::less<>> out;
  if (wanted.empty()) return out;
  for (const DataRow& row : column_rows) {
    std::string_view table = trimmed_view(row, "QualifiedTable");
    if (!wanted.count(table)) continue;
    std::string_view column = trimmed_view(row, "Column");
    std::string_view type = trimmed_view(row, "Type");
    if (table.empty() || column.empty() || type.empty()) continue;
    auto by_table = out.find(table);
    if (by_table == out.end()) by_table = out.emplace(std::string(table), ColumnTypes{}).first;
    auto by_column = by_table->second.find(column);
    if (by_column == by_table->second.end()) {
      by_table->second.emplace(std::string(column), std::string(type));
    } else {
      by_column->second = type;
    }
  }
  return out;
}

using TableLookup = std::map<std::string, std::vector<std::string>, std::less<>>;

// Qualified names of the tables called `wanted`, from the tables and the columns of the store.
TableLookup build_table_lookup(const std::vector<DataRow>& table_rows,
                               const std::vector<DataRow>& column_rows, const TextSet& wanted) {
  TableLookup lookup;
  if (wanted.empty()) return lookup;
  auto add = [&](std::string_view table, std::string_view qualified) {
    if (table.empty() || qualified.empty() || !wanted.count(table)) return;
    auto found = lookup.find(table);
    if (found == lookup.end()) found = lookup.emplace(std::string(table), std::vector<std::string>{}).first;
    std::vector<std::string>& list = found->second;
    if (std::find(list.begin(), list.end(), qualified) == list.end()) list.emplace_back(qualified);
  };
  for (const DataRow& row : table_rows) {
    std::string_view table = trimmed_view(row, "Table"), qualified = trimmed_view(row, "QualifiedTable");
    if (qualified.empty()) {
      std::string_view schema = trimmed_view(row, "Schema");
      if (!schema.empty() && !table.empty()) {
        add(table, std::string(schema) + "." + std::string(table));
        continue;
      }
    }
    add(table, qualified);
  }
  // A store of thousands of tables has tens of thousands of column rows: they are walked in two
  // halves at once, and the tables found are added in row order.
  struct Found {
    std::string_view table, qualified;
  };
  std::vector<Found> found[2];
  util::for_two_halves(0, static_cast<int>(column_rows.size()) - 1, 16384, [&](int from, int to, int half) {
    std::string_view previous;
    for (int row = from; row <= to; ++row) {
      const auto i = static_cast<std::size_t>(row);
      std::string_view qualified = trimmed_view(column_rows[i], "QualifiedTable");
      auto dot = qualified.find('.');
      if (dot == std::string_view::npos) continue;
      // Columns of one table come in runs: a repeat of the previous table adds nothing new.
      if (qualified == previous) continue;
      previous = qualified;
      std::string_view table = qualified.substr(dot + 1);
      if (wanted.count(table)) found[half].push_back({table, qualified});
    }
  });
  for (const std::vector<Found>& part : found) {
    for (const Found& f : part) add(f.table, f.qualified);
  }
  return lookup;
}

std::vector<std::string> related_tables(const DataRow& row, std::string_view sheet_id) {
  std::vector<std::string> out;
  std::string qualified = trimmed(row, "QualifiedTable");
  if (qualified.find('.') != std::string::npos) {
    out.push_back(util::py_lower(qualified));
    return out;
  }
  std::string schema = trimmed(row, "Schema"), table = trimmed(row, "Table");
  if (!schema.empty() && !table.empty()) {
    out.push_back(util::py_lower(schema + "." + table));
    return out;
  }
  if (sheet_id == "tech.indexes") {
    for (const std::string& token : util::split(text_of(row, "Columns"), ',')) {
      std::vector<std::string> parts = util::split(util::py_strip(token), '.');
      if (parts.size() < 3) continue;
      bool all = std::all_of(parts.begin(), parts.end(),
                             [](const std::string& p) { return !util::py_strip(p).empty(); });
      if (!all) continue;
      out.push_back(util::py_lower(parts[parts.size() - 3] + "." + parts[parts.size() - 2]));
    }
  }
  return out;
}

// ---- safety checks -------------------------------------------------------------------------

// Data rows in the stored sheet file; a file that cannot be read counts as holding some.
std::size_t stored_row_count(const fs::path& data_dir, std::string_view sheet_id) {
  const fs::path file = data_dir / (std::string(sheet_id) + ".jsonl");
  std::error_code ec;
  if (!fs::exists(file, ec)) return 0;
  try {
    return storage::read_sheet_data(file).rows.size();
  } catch (const std::exception&) {
    return 1;
  }
}

// A workbook without a single table or column row would empty a store that has them: most
// likely a bare template or the wrong file. A user who wants an empty store deletes its files.
void refuse_emptying_the_store(const fs::path& xlsx_path, const fs::path& data_dir,
                               std::size_t workbook_rows) {
  if (workbook_rows > 0) return;
  const std::size_t tables = stored_row_count(data_dir, "tables");
  const std::size_t columns = stored_row_count(data_dir, "columns");
  if (tables == 0 && columns == 0) return;
  throw SyncError(
      "The workbook " + xlsx_path.string() + " holds no tables or columns, but the store in " +
      data_dir.string() + " has " + std::to_string(tables) + " table row(s) and " + std::to_string(columns) +
      " column row(s). Nothing was changed. Run 'korvel xlsx' to write a filled workbook, or delete "
      "the store's files to start from an empty one.");
}

// Two sheets whose names give one file name would overwrite each other's rows.
class SheetFileClaims {
 public:
  void claim(const std::string& sheet_id, const std::string& sheet_name) {
    auto [it, fresh] = m_owner.emplace(sheet_id, sheet_name);
    if (!fresh && it->second != sheet_name) {
      throw SyncError("Sheets '" + it->second + "' and '" + sheet_name + "' would both be stored as '" +
                      sheet_id + ".jsonl'. Rename one of them; nothing was changed.");
    }
  }

 private:
  std::map<std::string, std::string, std::less<>> m_owner;
};

std::optional<std::map<std::string, double>> baseline_widths(const Json* styles, std::string_view sheet_id) {
  if (!styles) return std::nullopt;
  const Json* all = styles->get("column_widths");
  const Json* sheet = all ? all->get(sheet_id) : nullptr;
  if (!sheet || !sheet->is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& m : sheet->as_object()) {
    if (m.value.is_number() && !m.value.is_bool()) out[m.key] = m.value.as_double();
  }
  return out;
}

// ---- the sync, step by step ----------------------------------------------------------------

// What a sync reads of the template configuration: the sheet entries, the styles that give the
// formatting baseline, and the columns that hold formulas.
struct SyncTemplate {
  std::vector<JsonObject> entries;
  std::optional<Json> styles;
  std::map<std::string, std::set<std::string>, std::less<>> formula_headers;

  const JsonObject* entry_by_name(std::string_view name) const {
    for (const JsonObject& e : entries) {
      if (entry_text(e, "name") == name) return &e;
    }
    return nullptr;
  }
  const JsonObject* entry_by_id(std::string_view id) const {
    for (const JsonObject& e : entries) {
      if (entry_text(e, "id") == id) return &e;
    }
    return nullptr;
  }
  const Json* styles_or_null() const { return styles ? &*styles : nullptr; }
};

// The sheet meta is required; styles and formulas only refine the result, so a broken one is
// logged and left out.
SyncTemplate load_sync_template(const fs::path& config_dir) {
  SyncTemplate out;
  Json sheet_meta = load_json(config_dir / "sheet_meta.json");
  if (fs::exists(config_dir / "styles.json")) {
    try {
      out.styles = load_json(config_dir / "styles.json");
      if (!out.styles->is_object()) throw TemplateConfigError("styles.json is not an object");
    } catch (const std::exception& e) {
      out.styles.reset();
      util::log_best_effort("Failed to load styles for formatting baseline comparison.",
                            "xlsx.reader.read_all_sheets.load_styles", (config_dir / "styles.json").string(),
                            e);
    }
  }
  if (fs::exists(config_dir / "cell_formulas.json")) {
    try {
      out.formula_headers = collect_formula_target_headers(load_json(config_dir / "cell_formulas.json"));
    } catch (const std::exception& e) {
      util::log_best_effort("Failed to load cell formulas for known-sheet row classification.",
                            "xlsx.reader.read_all_sheets.load_cell_formulas",
                            (config_dir / "cell_formulas.json").string(), e);
    }
  }
  if (const Json* sheets = sheet_meta.get("sheets"); sheets && sheets->is_array()) {
    for (const Json& e : sheets->as_array()) {
      if (e.is_object()) out.entries.push_back(e.as_object());
    }
  }
  return out;
}

storage::KorvelToolConfig sync_config(const SyncRequest& request) {
  if (request.config) return *request.config;
  storage::ConfigLoadResult loaded = storage::load_config(request.project_root);
  storage::print_config_warnings(loaded.warnings);
  return loaded.config;
}

// The tables --include-tables and --exclude-tables keep.
struct TableSelection {
  util::TableFilter include, exclude;

  explicit TableSelection(const SyncRequest& request)
      : include(util::parse_table_filters(request.include_tables)),
        exclude(util::parse_table_filters(request.exclude_tables)) {}
  bool filtering() const { return !include.empty() || !exclude.empty(); }
  bool selected(std::string_view qualified) const {
    return util::is_table_selected(qualified, include, exclude);
  }
};

// A sheet built and waiting for its file.
struct StagedSheet {
  std::string sheet_id;
  JsonObject meta;
  std::vector<DataRow> rows;                    // when nobody takes them
  const std::vector<DataRow>* taken = nullptr;  // when the caller took them
};

// The rows, layout and formatting a sheet gives, before they go into its file.
struct SheetContent {
  std::vector<DataRow> rows;
  std::optional<JsonObject> layout;
  JsonObject formatting;
  // Styles captured where the user saw them, moved to where the stored rows come back.
  std::optional<std::map<int, int>> row_moves;
};

// The sheets of one workbook, read into stored rows and metadata.
class WorkbookSheets {
 public:
  WorkbookSheets(const SyncRequest& request, const SyncTemplate& sync_template,
                 storage::KorvelToolConfig config, TableSelection selection, xlsx::Workbook& wb,
                 fs::path data_dir)
      : m_request(request),
        m_template(sync_template),
        m_config(std::move(config)),
        m_selection(std::move(selection)),
        m_wb(wb),
        m_data_dir(std::move(data_dir)) {}

  // Reads the tables and columns sheets ahead of the others, each with its formatting captured
  // as the sheet loop would, from the entry that the sheet's name finds.
  void read_tables_and_columns() {
    const std::array<const char*, 2> first_ids = {"tables", "columns"};
    for (std::size_t k = 0; k < first_ids.size(); ++k) {
      const char* id = first_ids[k];
      const JsonObject* entry = m_template.entry_by_id(id);
      if (!entry) continue;
      xlsx::Worksheet* ws = m_wb.sheet(entry_text(*entry, "name"));
      if (!ws) continue;
      MetaRead& meta = m_meta_reads[id] = read_meta(id);
      JsonObject formatting =
          known_formatting(*m_template.entry_by_name(ws->name()), sheet_id_for(ws->name()), *ws);
      // Texts stay in the cells when the other entry names the same sheet and reads it again.
      bool read_again = false;
      for (std::size_t later = k + 1; later < first_ids.size(); ++later) {
        const JsonObject* other = m_template.entry_by_id(first_ids[later]);
        if (other && entry_text(*other, "name") == ws->name()) read_again = true;
      }
      KnownSheetResult& result = m_known_results[ws->name()] =
          read_known_sheet(*ws, *entry, meta.meta, formula_headers_of(id), m_request.warn, !read_again);
      result.formatting = std::move(formatting);
    }
  }

  std::size_t table_and_column_rows() const { return rows_of("tables").size() + rows_of("columns").size(); }

  // Each kept sheet's position, and the column types of the tables the reference sheets name.
  void place_sheets() {
    TextSet ref_tables;
    for (std::size_t i = 0; i < m_wb.sheets().size(); ++i) {
      const std::string& name = m_wb.sheets()[i]->name();
      if (is_sheet_ignored(name, m_config)) continue;
      std::string id = sheet_id_for(name);
      if (util::starts_with(id, "ref.")) {
        std::optional<std::string> table = resolve_ref(id);
        if (table) ref_tables.insert(*table);
        if (table && !selected(*table)) continue;
      }
      m_positions[name] = static_cast<int>(i);
    }
    // Built now: the rows of columns move into their file later.
    m_column_types = build_column_type_lookup(rows_of("columns"), ref_tables);
  }

  void claim_sheet_files() const {
    SheetFileClaims claims;
    for (const auto& sheet : m_wb.sheets()) {
      if (!is_sheet_ignored(sheet->name(), m_config))
        claims.claim(sheet_id_for(sheet->name()), sheet->name());
    }
  }

  // The sheet's rows and metadata, its rows handed to the request's taker when it has one;
  // nothing for a sheet that is ignored or filtered out. The sheet's cells are freed.
  std::optional<StagedSheet> read_sheet(xlsx::Worksheet& ws) {
    const std::string& name = ws.name();
    if (is_sheet_ignored(name, m_config)) return std::nullopt;
    const std::string sheet_id = sheet_id_for(name);
    JsonObject meta = current_meta(sheet_id);
    std::optional<SheetContent> content;
    if (const JsonObject* entry = m_template.entry_by_name(name)) {
      content = read_known_content(ws, *entry, sheet_id, meta);
    } else {
      content = read_other_content(ws, sheet_id);
    }
    if (!content) return std::nullopt;
    set_sheet_meta(meta, name, *content);
    ws.rows().clear();
    ws.rows().shrink_to_fit();
    StagedSheet sheet;
    sheet.sheet_id = sheet_id;
    if (m_request.take_rows) {
      const std::size_t first = storage::rows_taken_for_meta(content->rows, meta);
      sheet.taken = &m_request.take_rows(sheet_id, std::move(content->rows), first);
    } else {
      sheet.rows = std::move(content->rows);
    }
    sheet.meta = std::move(meta);
    return sheet;
  }

 private:
  // The metadata of tables and columns is needed twice; the second use takes the first read,
  // its warnings given again.
  struct MetaRead {
    JsonObject meta;
    std::vector<std::string> warnings;
  };

  MetaRead read_meta(std::string_view sheet_id) const {
    MetaRead out;
    out.meta = storage::read_sheet_meta(sheet_file(sheet_id), [&](const std::string& message) {
      out.warnings.push_back(message);
      m_request.warn(message);
    });
    return out;
  }

  JsonObject current_meta(std::string_view sheet_id) {
    auto kept = m_meta_reads.find(sheet_id);
    if (kept == m_meta_reads.end()) return storage::read_sheet_meta(sheet_file(sheet_id), m_request.warn);
    for (const std::string& message : kept->second.warnings) m_request.warn(message);
    JsonObject meta = std::move(kept->second.meta);
    m_meta_reads.erase(kept);
    return meta;
  }

  fs::path sheet_file(std::string_view sheet_id) const {
    return m_data_dir / (std::string(sheet_id) + ".jsonl");
  }

  const TextSet* formula_headers_of(std::string_view sheet_id) {
    auto it = m_template.formula_headers.find(sheet_id);
    if (it == m_template.formula_headers.end()) return nullptr;
    m_formula_headers = TextSet(it->second.begin(), it->second.end());
    return &m_formula_headers;
  }

  std::string sheet_id_for(const std::string& name) const {
    const JsonObject* entry = m_template.entry_by_name(name);
    return entry ? entry_text(*entry, "id") : storage::normalize_sheet_name_for_file(name);
  }

  bool selected(std::string_view qualified) const { return m_selection.selected(qualified); }

  JsonObject known_formatting(const JsonObject& entry, std::string_view sheet_id,
                              const xlsx::Worksheet& ws) const {
    std::vector<std::string> required;
    for (const auto& [header, cls] : storage::get_known_sheet_column_classes(entry)) {
      if (cls == storage::COLUMN_CLASS_REQUIRED) required.push_back(header);
    }
    std::vector<std::string> known_columns;
    if (const Json* hs = entry.find("headers"); hs && hs->is_array()) {
      for (const Json& h : hs->as_array()) {
        if (h.is_string()) known_columns.push_back(h.as_string());
      }
    }
    CaptureOptions options;
    options.known_columns = std::move(known_columns);
    options.header_row = entry_header_row(entry);
    options.default_column_widths = baseline_widths(m_template.styles_or_null(), sheet_id);
    options.default_header_style_keys =
        build_default_header_style_keys(m_template.styles_or_null(), required);
    return extract_formatting(m_wb, ws, options);
  }

  const std::vector<DataRow>& rows_of(const char* id) const {
    static const std::vector<DataRow> no_rows;
    const JsonObject* entry = m_template.entry_by_id(id);
    if (!entry) return no_rows;
    auto it = m_known_results.find(entry_text(*entry, "name"));
    return it == m_known_results.end() ? no_rows : it->second.rows;
  }

  // Built on first use, for the tables that reference sheets name only.
  const TableLookup& table_lookup() {
    if (!m_table_lookup) {
      TextSet wanted;
      for (const auto& sheet : m_wb.sheets()) {
        std::string id = sheet_id_for(sheet->name());
        if (util::starts_with(id, "ref.")) wanted.insert(id.substr(id.find('.') + 1));
      }
      m_table_lookup = build_table_lookup(rows_of("tables"), rows_of("columns"), wanted);
    }
    return *m_table_lookup;
  }

  // The qualified table of a reference sheet, when exactly one table has its name.
  std::optional<std::string> resolve_ref(const std::string& sheet_id) {
    auto cached = m_resolved.find(sheet_id);
    if (cached != m_resolved.end()) return cached->second;
    std::optional<std::string> result;
    const TableLookup& lookup = table_lookup();
    auto it = lookup.find(sheet_id.substr(sheet_id.find('.') + 1));
    if (it != lookup.end() && it->second.size() == 1) {
      result = it->second.front();
    } else if (it != lookup.end() && it->second.size() > 1) {
      m_request.warn("Multiple tables found for ref sheet '" + sheet_id +
                     "': " + util::python_list_str(it->second) + ". Type casting is skipped.");
    }
    m_resolved[sheet_id] = result;
    return result;
  }

  SheetContent read_known_content(xlsx::Worksheet& ws, const JsonObject& entry, const std::string& sheet_id,
                                  const JsonObject& meta) {
    KnownSheetResult result;
    if (auto done = m_known_results.find(ws.name()); done != m_known_results.end()) {
      result = std::move(done->second);
    } else {
      JsonObject captured = known_formatting(entry, sheet_id, ws);
      result = read_known_sheet(ws, entry, meta, formula_headers_of(sheet_id), m_request.warn);
      result.formatting = std::move(captured);
    }
    SheetContent content;
    content.formatting = std::move(result.formatting);
    content.rows = std::move(result.rows);
    content.layout = std::move(result.layout);
    const bool filtered = m_selection.filtering() &&
                          (sheet_id == "tables" || sheet_id == "columns" || sheet_id == "tech.indexes");
    if (!filtered) content.row_moves = stored_row_moves(result.source_rows, entry_header_row(entry) + 1);
    if (sheet_id == "tech.enums") {
      for (DataRow& row : content.rows) {
        if (!text_of(row, "QualifiedEnum").empty()) continue;
        std::string schema = trimmed(row, "Schema"), enum_type = trimmed(row, "EnumType");
        if (!schema.empty() && !enum_type.empty()) row.set("QualifiedEnum", schema + "." + enum_type);
      }
    }
    if (filtered) {
      std::vector<DataRow> kept;
      for (DataRow& row : content.rows) {
        std::vector<std::string> related = related_tables(row, sheet_id);
        if (related.empty() ||
            std::any_of(related.begin(), related.end(), [&](const std::string& t) { return selected(t); })) {
          kept.push_back(std::move(row));
        }
      }
      content.rows = std::move(kept);
    }
    return content;
  }

  // A reference sheet (values cast to its table's column types) or a sheet of the user's own;
  // nothing for a reference sheet whose table is filtered out.
  std::optional<SheetContent> read_other_content(xlsx::Worksheet& ws, const std::string& sheet_id) {
    SheetContent content;
    std::vector<int> source_rows;
    if (util::starts_with(sheet_id, "ref.")) {
      std::optional<std::string> table = resolve_ref(sheet_id);
      if (table && !selected(*table)) return std::nullopt;
      auto types = table ? m_column_types.find(*table) : m_column_types.end();
      content.rows = read_ref_sheet(ws, types != m_column_types.end() ? &types->second : nullptr,
                                    m_request.warn, source_rows);
    } else {
      content.rows = read_user_sheet(ws, source_rows);
    }
    content.row_moves = stored_row_moves(source_rows, first_written_row(content.rows));
    if (std::optional<xlsx::Worksheet::Bounds> bounds = cached_value_bounds(ws)) {
      CaptureOptions options;
      options.data_bounds = bounds;
      options.has_header = util::starts_with(ws.name(), "ref.");
      content.formatting = extract_formatting(m_wb, ws, options);
    } else {
      content.formatting = JsonObject{{"column_widths", JsonObject{}},
                                      {"row_heights", JsonObject{}},
                                      {"cell_styles", JsonObject{}},
                                      {"freeze_panes", Json()}};
    }
    return content;
  }

  // Formatting, position and layout go into the sheet's metadata.
  void set_sheet_meta(JsonObject& meta, const std::string& name, SheetContent& content) const {
    if (content.row_moves) move_formatting_rows(content.formatting, *content.row_moves);
    meta.set(std::string(storage::META_FORMATTING_KEY), std::move(content.formatting));
    if (auto position = m_positions.find(name); position != m_positions.end()) {
      meta.set(std::string(storage::META_SHEET_INDEX_KEY), position->second);
    } else {
      meta.erase(storage::META_SHEET_INDEX_KEY);
    }
    if (content.layout) meta.set(std::string(storage::META_LAYOUT_KEY), std::move(*content.layout));
  }

  const SyncRequest& m_request;
  const SyncTemplate& m_template;
  const storage::KorvelToolConfig m_config;
  const TableSelection m_selection;
  xlsx::Workbook& m_wb;
  const fs::path m_data_dir;
  std::map<std::string, MetaRead, std::less<>> m_meta_reads;
  std::map<std::string, KnownSheetResult, std::less<>> m_known_results;
  TextSet m_formula_headers;
  std::optional<TableLookup> m_table_lookup;
  std::map<std::string, std::optional<std::string>, std::less<>> m_resolved;
  std::map<std::string, int, std::less<>> m_positions;
  std::map<std::string, ColumnTypes, std::less<>> m_column_types;
};

}  // namespace

void print_sync_warning(const std::string& message) {
  std::fprintf(stderr, "Warning: %s\n", message.c_str());
  std::fflush(stderr);
}

std::string cell_value_repr(const xlsx::CellValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return util::python_repr(*s);
  if (xlsx::is_empty_value(value)) return "None";
  if (const auto* e = std::get_if<xlsx::CellError>(&value)) return util::python_repr(e->code);
  if (const auto* d = std::get_if<xlsx::DateTime>(&value)) {
    // Python's datetime repr: hour and minute always, seconds and microseconds when set.
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %d, %d, %d, %d", d->year, d->month, d->day,
                          d->hour, d->minute);
    if (d->second != 0 || d->microsecond != 0) n += std::snprintf(buf + n, sizeof buf - n, ", %d", d->second);
    if (d->microsecond != 0) n += std::snprintf(buf + n, sizeof buf - n, ", %d", d->microsecond);
    return std::string(buf, static_cast<std::size_t>(n)) + ")";
  }
  return xlsx::cell_text_form(value);
}

void read_all_sheets(const SyncRequest& request) {
  const fs::path config_dir = request.template_config_dir
                                  ? *request.template_config_dir
                                  : storage::get_template_config_dir(request.project_root);
  const SyncTemplate sync_template = load_sync_template(config_dir);
  storage::KorvelToolConfig config = sync_config(request);
  TableSelection selection(request);

  // Removed by its destructor when anything below fails.
  const fs::path data_dir = storage::get_data_dir(request.project_root);
  util::StagedDir staging(data_dir);

  // The workbook, read once: cached values, styles, and which cells hold formulas.
  LoadedWorkbook loaded = load_workbook_with_stylesheet_recovery(
      request.xlsx_path, xlsx::ReadMode::formula_presence_and_styles, request.limits);
  if (loaded.recovered) request.warn(std::string(WORKBOOK_RECOVERY_WARNING));
  xlsx::Workbook& wb = loaded.workbook;
  if (wb.sheet("fields")) throw SyncError("Legacy sheet 'fields' is not supported. Rename it to 'columns'.");

  WorkbookSheets sheets(request, sync_template, std::move(config), std::move(selection), wb, data_dir);
  // Tables and columns first: they give the column types and the table lookup.
  sheets.read_tables_and_columns();
  refuse_emptying_the_store(request.xlsx_path, data_dir, sheets.table_and_column_rows());
  sheets.place_sheets();
  sheets.claim_sheet_files();

  // Every sheet is built first, in workbook order, and its file written after all of them.
  std::vector<StagedSheet> staged;
  for (const auto& sheet : wb.sheets()) {
    if (std::optional<StagedSheet> built = sheets.read_sheet(*sheet)) staged.push_back(std::move(*built));
  }
  if (request.rows_done) request.rows_done();
  for (const StagedSheet& sheet : staged) {
    storage::write_sheet_data_with_meta(staging.path() / (sheet.sheet_id + ".jsonl"),
                                        sheet.taken ? *sheet.taken : sheet.rows, sheet.meta);
  }
  staging.commit();
}

WorkbookNotFoundError::WorkbookNotFoundError(const fs::path& xlsx_path)
    : std::runtime_error("XLSX not found at " + xlsx_path.string() + ". Run 'korvel xlsx --xlsx-path " +
                         xlsx_path.string() + "' first (or update .korvel/config.toml).") {}

SyncOutcome sync_workbook(SyncRequest request) {
  const fs::path& root = request.project_root;
  // Held until the store is written and checked: the workbook read and the store belong together.
  storage::ProjectLock lock(root);
  std::error_code ec;
  if (!fs::exists(request.xlsx_path, ec)) throw WorkbookNotFoundError(request.xlsx_path);
  SyncOutcome outcome;
  outcome.data_dir = storage::get_data_dir(root);
  fs::create_directories(outcome.data_dir);

  // The new store is parsed from the rows being written, on a worker, rather than read back.
  // Once every sheet is built its records are checked while the files are written and switched
  // in; only the check of the reference sheet files waits for the switch.
  logic::ProjectParseJob parse_job(root);
  request.take_rows = [&](const std::string& sheet_id, std::vector<util::JsonObject> rows,
                          std::size_t first) -> const std::vector<util::JsonObject>& {
    return parse_job.add(sheet_id, std::move(rows), first);
  };
  std::array<std::vector<logic::ValidationError>, logic::k_record_rule_count> by_rule;
  auto check_records = [&] {
    outcome.project = parse_job.finish();
    logic::validate_project_records(outcome.project, root,
                                    [&](std::size_t rule, std::vector<logic::ValidationError> found) {
                                      if (request.on_findings) request.on_findings(rule, found);
                                      by_rule[rule] = std::move(found);
                                    });
  };
  util::ParallelPiece check;
  request.rows_done = [&] { check = util::ParallelPiece(check_records); };
  read_all_sheets(request);

  try {
    if (check.started()) {
      check.wait();
    } else {
      check_records();
    }
  } catch (const logic::ProjectParseError& error) {
    outcome.parse_issues = error.diagnostics();
    outcome.store_rows = parse_job.take_rows();
    return outcome;
  }
  outcome.store_rows = parse_job.take_rows();
  for (std::vector<logic::ValidationError>& found : by_rule) {
    std::move(found.begin(), found.end(), std::back_inserter(outcome.findings));
  }
  std::vector<logic::ValidationError> ref_findings = logic::validate_ref_sheets(outcome.project, root);
  if (request.on_findings) request.on_findings(k_sync_finding_batches - 1, ref_findings);
  std::move(ref_findings.begin(), ref_findings.end(), std::back_inserter(outcome.findings));
  return outcome;
}

}  // namespace korvel::sheets
