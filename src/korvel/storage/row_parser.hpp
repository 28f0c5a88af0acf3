#pragma once

// A fast path for the common line of a sheet file: one flat JSON object whose values are
// texts, integers, booleans or null. It gives exactly what util::parse_json gives for such a
// line and declines everything else (nested values, floats, \u escapes, malformed text), which
// the caller then hands to util::parse_json for the general case and its error message.

#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::storage {

// Parses `line` into `out` (replacing its members) and returns true, or returns false and
// leaves `out` unspecified.
bool try_parse_flat_row(std::string_view line, util::JsonObject& out);

}  // namespace korvel::storage
