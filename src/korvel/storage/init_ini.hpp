#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::storage {

// A malformed INI document; the text follows Python's configparser messages.
class IniParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An INI document read the way Python's ConfigParser reads it without interpolation: section
// names are case-sensitive, option names lower-cased, values trimmed, indented lines continue
// a value, whole-line "#" and ";" comments, [DEFAULT] values visible in every section,
// duplicate sections or options rejected.
class IniDocument {
 public:
  // Throws IniParseError. `source` names the document in messages.
  static IniDocument parse(std::string_view text, std::string_view source);

  bool has_section(std::string_view section) const;
  // The option's value (from the section, else from [DEFAULT]); nothing when absent.
  std::optional<std::string> get(std::string_view section, std::string_view option) const;

 private:
  struct Option {
    std::string name;
    std::vector<std::string> lines;
  };
  struct Section {
    std::string name;
    std::vector<Option> options;
  };
  static const Option* find_option(const Section& section, std::string_view option);
  const Section* find_section(std::string_view section) const;

  Section m_defaults{"DEFAULT", {}};
  std::vector<Section> m_sections;
};

}  // namespace korvel::storage
