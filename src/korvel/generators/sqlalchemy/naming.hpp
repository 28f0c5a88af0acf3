#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/config.hpp"

namespace korvel::generators {

inline constexpr std::string_view k_suffixes_to_strip[] = {"_rk", "_id", "_cd"};
inline constexpr std::size_t k_postgres_identifier_limit = 63;
inline constexpr std::size_t k_check_constraint_hash_len = 8;

// Words of an identifier: camel humps and acronyms split, every run of characters that are
// not ASCII letters or digits is a separator.
std::vector<std::string> split_words(std::string_view text);
std::string snake_case(std::string_view text);
std::string camel_case(std::string_view text);
std::string pascal_case(std::string_view text);
std::string normalize_module_name(std::string_view text);

// Removes the first of "_rk", "_id", "_cd" that ends the name (once).
std::string strip_fk_suffix(std::string_view name);
std::string pluralize(std::string_view word);
// The package directory name of a domain. "preserve" keeps letters, digits and single underscores
// (every other run becomes one underscore) and trims underscores at both ends.
std::string normalize_domain_dir_name(std::string_view text, storage::DomainDirNaming naming);
// "ck_{table}_{column}_{rule}" in snake case, shortened with a SHA-256 suffix past 63 characters.
std::string build_check_constraint_name(std::string_view table_name, std::string_view column_name,
                                        std::string_view rule_name);

}  // namespace korvel::generators
