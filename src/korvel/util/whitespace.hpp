#pragma once

#include <string>
#include <string_view>

namespace korvel::util {

// Every run of whitespace (Python's notion, Unicode included) becomes one space and the ends
// are trimmed: " ".join(text.split()).
std::string collapse_whitespace(std::string_view text);
// The text with every whitespace character removed.
std::string remove_whitespace(std::string_view text);

}  // namespace korvel::util
