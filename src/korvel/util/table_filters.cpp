/*
 * Turns comma-separated option text and table filter entries into lists and lower-cased name sets,
 * then decides whether a schema-qualified table passes an include and an exclude filter. Every
 * piece is trimmed with py_strip. parse_table_filters lower-cases entries with py_lower, and
 * is_table_selected lowers the table name the same way, so the set lookups compare exactly. The
 * optional overloads turn an absent value into an empty result, and the TableFilter overload of
 * is_table_selected only unpacks the two sets of each filter.
 */
#include "korvel/util/table_filters.hpp"

#include "korvel/util/utf8.hpp"

namespace korvel::util {

std::vector<std::string> parse_csv_list(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets the loop read the piece after the last comma, or the whole text when there is none.
  // For "a," the pieces are "a" and "", and the loop stops once start is 3, past the size of 2.
  // Empty input runs once and yields nothing.
  while (start <= raw.size()) {
    std::size_t comma = raw.find(',', start);
    if (comma == std::string_view::npos) comma = raw.size();
    std::string piece = py_strip(raw.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    // Setting start one past the comma moves it beyond raw.size() after the last piece, which ends
    // the loop.
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> parse_csv_list(const std::optional<std::string>& raw) {
  if (!raw) return {};
  return parse_csv_list(std::string_view(*raw));
}

TableFilter parse_table_filters(const std::vector<std::string>& raw_values) {
  TableFilter filter;
  std::vector<std::string> invalid;
  for (const std::string& raw : raw_values) {
    std::string entry = py_strip(raw);
    // Blank entries are skipped rather than reported, so "" and "  " never make the call throw.
    if (entry.empty()) continue;
    std::string lowered = py_lower(entry);
    // The dot is searched in the lowered text, but the untouched trimmed `entry` is what goes into
    // the error message, so the user sees their own spelling.
    std::size_t dot = lowered.find('.');
    if (dot == std::string::npos) {
      filter.unqualified.insert(std::move(lowered));
      continue;
    }
    bool several_dots = lowered.find('.', dot + 1) != std::string::npos;
    // Three shapes are refused: "a.b.c" (a second dot), ".t" (empty schema) and "s." (empty
    // table).
    if (several_dots || dot == 0 || dot + 1 == lowered.size()) {
      // Invalid entries are gathered rather than thrown at once, so one error names all of them.
      invalid.push_back(std::move(entry));
      continue;
    }
    filter.qualified.insert(std::move(lowered));
  }
  if (!invalid.empty()) {
    throw TableFilterError("invalid table filter entries: " + join(invalid, ", ") +
                           " (expected table or schema.table)");
  }
  return filter;
}

TableFilter parse_table_filters(const std::optional<std::vector<std::string>>& raw_values) {
  if (!raw_values) return {};
  return parse_table_filters(*raw_values);
}

bool is_table_selected(std::string_view qualified_table, const std::set<std::string>& include_unqualified,
                       const std::set<std::string>& include_qualified,
                       const std::set<std::string>& exclude_unqualified,
                       const std::set<std::string>& exclude_qualified) {
  std::string name = py_lower(py_strip(qualified_table));
  std::size_t dot = name.find('.');
  // A name with no dot, or a blank one, is selected before either filter is looked at.
  if (name.empty() || dot == std::string::npos) return true;
  // Everything after the first dot is the table: "Sales.Orders" becomes "sales.orders" with table
  // "orders", which then matches an unqualified entry "orders".
  std::string table = name.substr(dot + 1);
  bool included = true;
  // When the include filter has no entries at all, every table counts as included and only the
  // exclusion can drop it.
  if (!include_unqualified.empty() || !include_qualified.empty()) {
    included = include_qualified.count(name) > 0 || include_unqualified.count(table) > 0;
  }
  bool excluded = exclude_qualified.count(name) > 0 || exclude_unqualified.count(table) > 0;
  return included && !excluded;
}

bool is_table_selected(std::string_view qualified_table, const TableFilter& include,
                       const TableFilter& exclude) {
  return is_table_selected(qualified_table, include.unqualified, include.qualified, exclude.unqualified,
                           exclude.qualified);
}

}  // namespace korvel::util
