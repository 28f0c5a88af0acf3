/*
 * Stores parsed options as an ordered list of name and value pairs searched one by one. set
 * replaces a name's value in place, so each name appears at most once. Every typed getter goes
 * through find and falls back to its empty default when the name is missing or holds another
 * alternative.
 */
#include "korvel/cli/args.hpp"

namespace korvel::cli {

// Replacing in place keeps the name at the position where it was first set, as values() shows it.
void ParsedArgs::set(std::string_view dest, Value value) {
  for (auto& [name, current] : m_values) {
    if (name == dest) {
      current = std::move(value);
      return;
    }
  }
  m_values.emplace_back(std::string(dest), std::move(value));
}

const ParsedArgs::Value* ParsedArgs::find(std::string_view dest) const {
  for (const auto& [name, value] : m_values) {
    if (name == dest) return &value;
  }
  return nullptr;
}

bool ParsedArgs::has(std::string_view dest) const {
  const Value* value = find(dest);
  // A name set to std::monostate counts as not given, though find still returns it.
  return value != nullptr && !std::holds_alternative<std::monostate>(*value);
}

std::optional<std::string> ParsedArgs::get_string(std::string_view dest) const {
  const Value* value = find(dest);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

bool ParsedArgs::get_flag(std::string_view dest) const {
  const Value* value = find(dest);
  if (value == nullptr) return false;
  if (const auto* flag = std::get_if<bool>(value)) return *flag;
  return false;
}

std::optional<long long> ParsedArgs::get_int(std::string_view dest) const {
  const Value* value = find(dest);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<long long>(value)) return *number;
  return std::nullopt;
}

std::vector<std::string> ParsedArgs::get_list(std::string_view dest) const {
  const Value* value = find(dest);
  if (value == nullptr) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(value)) return *list;
  return {};
}

}  // namespace korvel::cli
