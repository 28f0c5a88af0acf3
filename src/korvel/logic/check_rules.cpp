#include "korvel/logic/check_rules.hpp"

#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::logic {
namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// False when the depth goes below zero or the first "(" closes before the last character, as
// in "(a) AND (b)".
bool outer_parentheses_enclose_all(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      --depth;
      if (depth < 0) return false;
      if (depth == 0 && i + 1 != text.size()) return false;
    }
  }
  return true;
}

}  // namespace

std::string materialize_check_expression(std::string_view expression_template, std::string_view column_name) {
  std::string replaced = util::replace_all(expression_template, CHECK_RULE_COLUMN_TOKEN, util::py_strip(column_name));
  return util::collapse_whitespace(replaced);
}

std::string normalize_check_sql(std::string_view value) {
  std::string collapsed = util::collapse_whitespace(value);
  std::string_view text = collapsed;
  if (text.size() >= CHECK_WRAPPER_PREFIX.size() &&
      util::ascii_lower(text.substr(0, CHECK_WRAPPER_PREFIX.size())) == CHECK_WRAPPER_PREFIX) {
    std::string_view rest = trim_spaces(text.substr(CHECK_WRAPPER_PREFIX.size()));
    if (rest.starts_with('(')) text = rest;
  }
  text = trim_spaces(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')' && outer_parentheses_enclose_all(text)) {
    text = trim_spaces(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::map<std::string, const storage::CheckRule*, std::less<>> build_check_rule_lookup(
    std::span<const storage::CheckRule> check_rules) {
  std::map<std::string, const storage::CheckRule*, std::less<>> lookup;
  for (const auto& rule : check_rules) {
    std::string name = util::py_strip(rule.check_rule);
    if (name.empty()) continue;
    lookup[name] = &rule;
  }
  return lookup;
}

std::vector<const storage::CheckRule*> find_check_rule_matches(std::string_view db_sql, std::string_view column_name,
                                                               std::span<const storage::CheckRule> check_rules) {
  std::string target = normalize_check_sql(db_sql);
  std::vector<const storage::CheckRule*> matches;
  for (const auto& rule : check_rules) {
    if (normalize_check_sql(materialize_check_expression(rule.expression_template, column_name)) == target) {
      matches.push_back(&rule);
    }
  }
  return matches;
}

}  // namespace korvel::logic
