#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::cli {

// The parsed command line: one flat record of named values, keyed by destination ("command",
// "gen_command", "migrations_command", "format", "no_color", "xlsx_path", "target", ...).
// Reading a value that was never set gives its default: "auto" for `format`, false for flags,
// nothing for every other option.
class ParsedArgs {
 public:
  using Value = std::variant<std::monostate, bool, long long, std::string, std::vector<std::string>>;

  // Sets or replaces a value; std::monostate records an option whose default is absent.
  void set(std::string_view dest, Value value);
  // True when `dest` holds a value other than "absent".
  bool has(std::string_view dest) const;
  const Value* find(std::string_view dest) const;

  // Text of a text value; nothing when absent or of another kind.
  std::optional<std::string> get_string(std::string_view dest) const;
  // A flag; false when absent or of another kind.
  bool get_flag(std::string_view dest) const;
  std::optional<long long> get_int(std::string_view dest) const;
  // Words of a list value (xlsx `args`); empty when absent.
  std::vector<std::string> get_list(std::string_view dest) const;

  // The command name given at top level ("init", "gen", ...), empty when none.
  std::string command() const { return get_string("command").value_or(std::string()); }
  // `--format` of the innermost level: "auto", "rich" or "plain".
  std::string format() const { return get_string("format").value_or("auto"); }
  bool no_color() const { return get_flag("no_color"); }

  const std::vector<std::pair<std::string, Value>>& values() const { return m_values; }

 private:
  std::vector<std::pair<std::string, Value>> m_values;
};

}  // namespace korvel::cli
