#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

// Splits an option value at every ",", trims each piece and drops empty ones. Order, duplicates
// and case are kept. Absent or empty input gives an empty list.
std::vector<std::string> parse_csv_list(const std::optional<std::string>& raw);
std::vector<std::string> parse_csv_list(std::string_view raw);
inline std::vector<std::string> parse_csv_list(const char* raw) {
  return raw == nullptr ? std::vector<std::string>{} : parse_csv_list(std::string_view(raw));
}

// Lower-cased table names of one include or exclude filter.
struct TableFilter {
  std::set<std::string> unqualified;  // "table"
  std::set<std::string> qualified;    // "schema.table"

  bool empty() const { return unqualified.empty() && qualified.empty(); }
};

// Raised by parse_table_filters; a value error ("ValueError" in log records).
class TableFilterError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Sorts filter entries into unqualified and qualified names (trimmed, lower-cased, blanks
// skipped). Throws TableFilterError naming every invalid entry at once:
// "invalid table filter entries: a.b.c, .t (expected table or schema.table)".
TableFilter parse_table_filters(const std::optional<std::vector<std::string>>& raw_values);
TableFilter parse_table_filters(const std::vector<std::string>& raw_values);

// Whether `qualified_table` passes the filters. Names without a schema are always selected; an
// unqualified filter entry matches that table in every schema; exclusion wins over inclusion.
bool is_table_selected(std::string_view qualified_table, const std::set<std::string>& include_unqualified,
                       const std::set<std::string>& include_qualified,
                       const std::set<std::string>& exclude_unqualified,
                       const std::set<std::string>& exclude_qualified);
bool is_table_selected(std::string_view qualified_table, const TableFilter& include,
                       const TableFilter& exclude);

}  // namespace korvel::util
