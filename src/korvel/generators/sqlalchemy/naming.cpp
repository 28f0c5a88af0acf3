/*
 * Turns raw identifiers into words, then into snake, camel or Pascal case names, module and domain
 * directory names, foreign-key base names, plurals and check-constraint names. split_words is the
 * one tokenizer the three case functions build on, so any change to how it splits changes every
 * name derived from it. None of the functions keep state between calls.
 */
#include "korvel/generators/sqlalchemy/naming.hpp"

#include "korvel/util/sha256.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {
namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

std::string capitalize_word(const std::string& word) {
  std::string out = util::ascii_lower(word);
  // The whole word is lowered first and only a leading lower-case letter is raised, so "HTTP"
  // becomes "Http" and "2nd" stays "2nd".
  if (!out.empty() && is_lower(out[0])) out[0] = static_cast<char>(out[0] - 32);
  return out;
}

}  // namespace

std::vector<std::string> split_words(std::string_view raw) {
  // Trace of the two passes below: "HTTPServerID2x" becomes "HTTPServer ID2x" after step 1 and
  // "HTTP Server ID2x" after step 2, giving the words HTTP, Server and ID2x.
  std::string text = util::py_strip(raw);
  if (text.empty()) return {};
  // "([a-z0-9])([A-Z])" -> "\1 \2"
  std::string step1;
  step1.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    step1 += text[i];
    // A blank goes between a lower-case letter or digit and the capital after it, so "userId"
    // becomes "user Id".
    if ((is_lower(text[i]) || is_digit(text[i])) && i + 1 < text.size() && is_upper(text[i + 1]))
      step1 += ' ';
  }
  // "([A-Z]+)([A-Z][a-z])" -> "\1 \2": a blank before the last capital of a run that is followed
  // by a lower-case letter.
  std::string step2;
  step2.reserve(step1.size() + 8);
  for (std::size_t i = 0; i < step1.size(); ++i) {
    // The test reads step1, not step2, so a blank inserted earlier in this pass never ends a
    // capital run.
    if (i >= 1 && is_upper(step1[i - 1]) && is_upper(step1[i]) && i + 1 < step1.size() &&
        is_lower(step1[i + 1])) {
      step2 += ' ';
    }
    step2 += step1[i];
  }
  std::vector<std::string> words;
  std::string current;
  // Bytes of non-ASCII characters are not alphanumeric here, so they end a word and are dropped.
  for (char c : step2) {
    if (is_alnum(c)) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  // The last word has no separator after it and is flushed here.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string snake_case(std::string_view text) {
  std::string out;
  for (const auto& w : split_words(text)) {
    if (!out.empty()) out += '_';
    // Example: "HTTPServer" gives "http_server". Empty or all-separator input gives "".
    out += util::ascii_lower(w);
  }
  return out;
}

std::string camel_case(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto& w : split_words(text)) {
    // Example: "user_ID" gives "userId".
    out += first ? util::ascii_lower(w) : capitalize_word(w);
    first = false;
  }
  return out;
}

std::string pascal_case(std::string_view text) {
  std::string out;
  for (const auto& w : split_words(text)) out += capitalize_word(w);
  return out;
}

std::string normalize_module_name(std::string_view text) { return snake_case(text); }

std::string strip_fk_suffix(std::string_view name) {
  for (std::string_view suffix : k_suffixes_to_strip) {
    // At most one suffix is removed: "a_id_id" gives "a_id", and a name that is only "_id" gives
    // "".
    if (util::ends_with(name, suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

std::string pluralize(std::string_view word) {
  // The length test keeps a lone "y" from becoming "ies": "category" gives "categories", "y" gives
  // "ys".
  if (word.size() > 1 && word.back() == 'y') return std::string(word.substr(0, word.size() - 1)) + "ies";
  // Example: "status" gives "statuses".
  if (!word.empty() && word.back() == 's') return std::string(word) + "es";
  return std::string(word) + "s";
}

namespace {

// Example: "Sales & Ops" gives "Sales_Ops". Case is kept, and text made only of separators gives
// "".
std::string preserved_dir_name(std::string_view text) {
  std::string trimmed = util::py_strip(text);
  std::string out;
  for (char c : trimmed) {
    if (is_alnum(c) || c == '_') {
      // Underscores already in the text collapse the same way as other separators.
      if (c == '_' && !out.empty() && out.back() == '_') continue;
      out += c;
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  std::size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  std::size_t e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

}  // namespace

std::string normalize_domain_dir_name(std::string_view text, storage::DomainDirNaming naming) {
  // snake_case is also what any enum value not listed in the switch falls through to.
  switch (naming) {
    case storage::DomainDirNaming::camel_case:
      return camel_case(text);
    case storage::DomainDirNaming::pascal_case:
      return pascal_case(text);
    case storage::DomainDirNaming::preserve:
      return preserved_dir_name(text);
    case storage::DomainDirNaming::snake_case:
      break;
  }
  return snake_case(text);
}

std::string build_check_constraint_name(std::string_view table_name, std::string_view column_name,
                                        std::string_view rule_name) {
  // snake_case re-splits every part, so table "OrderItem" gives "ck_order_item_..." and
  // "public.orders" gives "ck_public_orders_...".
  std::string base = snake_case("ck_" + std::string(table_name) + "_" + std::string(column_name) + "_" +
                                std::string(rule_name));
  // Past the limit: a 70-character base is cut to 63 - 8 - 1 = 54 characters, trailing underscores
  // are dropped, and "_" plus 8 hex digits are appended, so the result never exceeds 63. The
  // digest is taken over the full base, so two long names that share their first 54 characters
  // still get different suffixes unless the hashes collide.
  if (base.size() <= k_postgres_identifier_limit) return base;
  std::string digest = util::sha256_hex(base).substr(0, k_check_constraint_hash_len);
  std::string cut = base.substr(0, k_postgres_identifier_limit - k_check_constraint_hash_len - 1);
  while (!cut.empty() && cut.back() == '_') cut.pop_back();
  if (cut.empty()) cut = "ck";
  return cut + "_" + digest;
}

}  // namespace korvel::generators
