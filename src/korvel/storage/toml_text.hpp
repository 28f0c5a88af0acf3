#pragma once

// Every TOML text korvel reads goes through here rather than straight to toml++.

#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace korvel::storage {

// toml++ makes one table per part of a dotted key and walks and frees those tables
// recursively, so a key of a few hundred thousand parts would exhaust the stack. Far more than
// any settings file needs.
inline constexpr int k_max_toml_key_parts = 32;

// Parses `text` as toml::parse does (`source` names it in errors). Throws toml::parse_error,
// also for a key or table header with more than k_max_toml_key_parts parts.
toml::table parse_toml(std::string_view text, const std::string& source);

}  // namespace korvel::storage
