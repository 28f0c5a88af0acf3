#pragma once

#include <cstddef>
#include <string_view>

#include "korvel/util/console.hpp"

namespace korvel::util {

// The shared colour palette, hexadecimal RGB.
inline constexpr std::string_view COLOR_NEUTRAL_950 = "#23272e";
inline constexpr std::string_view COLOR_NEUTRAL_900 = "#2a2e36";
inline constexpr std::string_view COLOR_NEUTRAL_850 = "#333842";
inline constexpr std::string_view COLOR_NEUTRAL_800 = "#2e323c";
inline constexpr std::string_view COLOR_NEUTRAL_700 = "#3d424d";
// Darker than 700 despite its number; written with upper-case digits.
inline constexpr std::string_view COLOR_NEUTRAL_500 = "#2A2A2A";
inline constexpr std::string_view COLOR_NEUTRAL_300 = "#9ca3af";
inline constexpr std::string_view COLOR_NEUTRAL_100 = "#dce0e6";
inline constexpr std::string_view COLOR_ACCENT_PURPLE = "#c973d9";
inline constexpr std::string_view COLOR_ACCENT_BLUE = "#6791e0";
inline constexpr std::string_view COLOR_ACCENT_GREEN = "#2fb170";
inline constexpr std::string_view COLOR_ACCENT_ORANGE = "#ffa724";
inline constexpr std::string_view COLOR_ACCENT_RED = "#e6695b";
inline constexpr std::string_view COLOR_SELECTION = "#2977ff";

// A named entry of a style table.
struct NamedColor {
  std::string_view name;
  std::string_view hex;
};
struct NamedStyle {
  std::string_view name;
  Style style;
};

// Semantic colour tokens shared by the command line and the terminal UI, in table order.
inline constexpr NamedColor TOKENS[] = {
    {"ui.bg", COLOR_NEUTRAL_950},
    {"ui.surface.1", COLOR_NEUTRAL_900},
    {"ui.surface.2", COLOR_NEUTRAL_850},
    {"ui.surface.3", COLOR_NEUTRAL_800},
    {"ui.selection.bg", COLOR_NEUTRAL_700},
    {"ui.accent", COLOR_ACCENT_PURPLE},
    {"ui.focus.ring", COLOR_SELECTION},
    {"text.primary", COLOR_NEUTRAL_100},
    {"text.muted", COLOR_NEUTRAL_300},
    {"text.placeholder", COLOR_NEUTRAL_500},
    {"text.accent", COLOR_ACCENT_BLUE},
    {"border.default", COLOR_NEUTRAL_700},
    {"status.ok.bg", COLOR_ACCENT_GREEN},
    {"status.ok.fg", COLOR_NEUTRAL_950},
    {"status.warn.bg", COLOR_ACCENT_ORANGE},
    {"status.warn.fg", COLOR_NEUTRAL_950},
    {"status.error.bg", COLOR_ACCENT_RED},
    {"status.error.fg", COLOR_NEUTRAL_950},
    {"status.info.bg", COLOR_ACCENT_BLUE},
    {"status.info.fg", COLOR_NEUTRAL_950},
};

// Hex colour of a token ("#6791e0"); empty for an unknown token.
std::string_view token_hex(std::string_view token);
// Colour of a token; unset for an unknown token.
Color token_color(std::string_view token);

// RGB colour of "#rrggbb" known at compile time (invalid digits count as 0).
constexpr Color hex_color(std::string_view hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  if (hex.size() != 7 || hex[0] != '#') return {};
  auto byte = [&](std::size_t at) { return digit(hex[at]) * 16 + digit(hex[at + 1]); };
  return Color::rgb(byte(1), byte(3), byte(5));
}

// Footer hot-key colour of the terminal UI: the "status.warn.bg" colour.
inline constexpr std::string_view FOOTER_HOTKEY_COLOR = COLOR_ACCENT_ORANGE;

// Styles of the command-line output, by key: "severity.error", "severity.warning",
// "severity.info", "severity.default", "heading.error", "count.accent", "status.success".
inline constexpr NamedStyle CLI_STYLES[] = {
    {"severity.error", Style::foreground(hex_color(COLOR_ACCENT_RED))},
    {"severity.warning", Style::foreground(hex_color(COLOR_ACCENT_ORANGE))},
    {"severity.info", Style::foreground(hex_color(COLOR_ACCENT_BLUE))},
    {"severity.default", Style::foreground(hex_color(COLOR_NEUTRAL_100))},
    {"heading.error", Style::bolded(hex_color(COLOR_ACCENT_RED))},
    {"count.accent", Style::foreground(hex_color(COLOR_ACCENT_BLUE))},
    {"status.success", Style::foreground(hex_color(COLOR_ACCENT_GREEN))},
};
// The style of `key`; a plain style for an unknown key.
Style cli_style(std::string_view key);

// "severity.{severity}" style, or "severity.default" for an unknown severity.
Style style_for_severity(std::string_view severity);

}  // namespace korvel::util
