/*
 * Looks up colour tokens and command-line styles by name, scanning the constant tables of the
 * palette header in order; unknown names give an empty hex, an unset colour or a plain style.
 */
#include "korvel/util/palette.hpp"

#include <string>

namespace korvel::util {

std::string_view token_hex(std::string_view token) {
  for (const NamedColor& entry : TOKENS) {
    if (entry.name == token) return entry.hex;
  }
  return {};
}

Color token_color(std::string_view token) {
  std::string_view hex = token_hex(token);
  if (hex.empty()) return {};
  return hex_color(hex);
}

Style cli_style(std::string_view key) {
  for (const NamedStyle& entry : CLI_STYLES) {
    if (entry.name == key) return entry.style;
  }
  return {};
}

// An unknown severity such as "debug" falls back to the "severity.default" foreground.
Style style_for_severity(std::string_view severity) {
  std::string key = "severity.";
  key += severity;
  for (const NamedStyle& entry : CLI_STYLES) {
    if (entry.name == key) return entry.style;
  }
  return cli_style("severity.default");
}

}  // namespace korvel::util
