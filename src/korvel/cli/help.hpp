#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/cli/parser.hpp"
#include "korvel/util/console.hpp"

namespace korvel::cli {

// Width the plain help is laid out for: COLUMNS, else the width of standard output when it is
// a terminal, else 80; minus 2.
int plain_help_width();

// "usage: korvel sync [-h] ...\n", wrapped at `width` like the platform parser does it.
std::string format_usage(const CommandSpec& level, std::string_view prog, int width);
// The plain help of a level: usage, description, "positional arguments:" and "options:".
std::string format_plain_help(const CommandSpec& level, std::string_view prog, int width);

// The styled help of a level laid out for a console `width` wide: the banner (top level only,
// needs `version`), the "Usage:" line and the Options / Arguments / Commands panels.
std::vector<util::Text> styled_help_lines(const CommandSpec& level, std::string_view prog, int width,
                                          std::string_view version);

// Prints a level's help on standard output: styled on a terminal, plain otherwise. `no_color`
// (or NO_COLOR) keeps the styled layout but writes no escape codes.
void print_help(const CommandSpec& level, std::string_view prog, bool no_color);

// The parser's error form on standard error: the level's usage, then "{prog}: error: {message}".
void print_usage_error(const CommandSpec& level, std::string_view prog, std::string_view message);

}  // namespace korvel::cli
