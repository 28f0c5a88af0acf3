#pragma once

// Internal to the template engine: Python str operations on UTF-8 text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::generators::text {

std::string upper(std::string_view s);
std::string lower(std::string_view s);
// str.title(): a cased character after an uncased one is title-cased, the others lowered.
std::string title(std::string_view s);
// str.capitalize().
std::string capitalize(std::string_view s);
// str.strip(chars) / lstrip / rstrip; no chars means whitespace.
std::string strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right);
// str.split(sep, maxsplit) and str.rsplit.
std::vector<std::string> split(std::string_view s, const std::optional<std::string>& sep, long long maxsplit);
std::vector<std::string> rsplit(std::string_view s, const std::optional<std::string>& sep,
                                long long maxsplit);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
std::string replace(std::string_view s, std::string_view old, std::string_view replacement, long long count);
long long count(std::string_view s, std::string_view sub);
// Code point index of the first occurrence, or -1.
long long find(std::string_view s, std::string_view sub);
long long rfind(std::string_view s, std::string_view sub);
std::string center(std::string_view s, long long width, std::string_view fill = " ");
std::string ljust(std::string_view s, long long width, std::string_view fill = " ");
std::string rjust(std::string_view s, long long width, std::string_view fill = " ");
std::string zfill(std::string_view s, long long width);
// Code point based substring.
std::string substr(std::string_view s, long long start, long long length);
std::size_t length(std::string_view s);
bool is_all(std::string_view s, int (*pred)(unsigned));
std::string reverse(std::string_view s);
// textwrap.wrap with expand_tabs=False, replace_whitespace=False.
std::vector<std::string> wrap(std::string_view s, long long width, bool break_long_words,
                              bool break_on_hyphens);

}  // namespace korvel::generators::text
