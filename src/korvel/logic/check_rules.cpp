#include "korvel/logic/check_rules.hpp"

#include "korvel/util/regex.hpp"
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

// A type name as PostgreSQL prints it after "::": one word or a known multi-word name, optionally
// schema-qualified, with modifiers and array brackets.
constexpr std::string_view k_cast_type =
    R"((?:character varying|double precision|bit varying|(?:timestamp|time) with(?:out)? time zone|)"
    R"("(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_]*)(?:\.[A-Za-z_][A-Za-z0-9_]*)?(?: ?\([0-9, ]*\))?(?:\[\])*)";
// A simple operand: a quoted literal, a number, an identifier or a quoted identifier.
constexpr std::string_view k_simple_operand =
    R"(('(?:[^']|'')*'|-?[0-9]+(?:\.[0-9]+)?|[A-Za-z_][A-Za-z0-9_]*|"(?:[^"]|"")+"))";

const util::Regex& parenthesized_cast() {
  // Not the parentheses of a function call such as lower(code)::text.
  static const util::Regex re(
      "(?<![A-Za-z0-9_])\\( ?" + std::string(k_simple_operand) + " ?\\) ?:: ?" + std::string(k_cast_type),
      util::RegexFlags::ignore_case);
  return re;
}

const util::Regex& bare_cast() {
  static const util::Regex re(
      "(?<![A-Za-z0-9_.\"'])" + std::string(k_simple_operand) + " ?:: ?" + std::string(k_cast_type),
      util::RegexFlags::ignore_case);
  return re;
}

}  // namespace

std::string strip_literal_casts(std::string_view value) {
  std::string text(value);
  auto first_group = [](const util::RegexMatch& m) { return *m[1]; };
  // Nested casts such as ('x'::character varying)::text come off one layer per pass.
  for (int pass = 0; pass < 8; ++pass) {
    std::string next =
        bare_cast().replace_with(parenthesized_cast().replace_with(text, first_group), first_group);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

std::string materialize_check_expression(std::string_view expression_template, std::string_view column_name) {
  std::string replaced =
      util::replace_all(expression_template, CHECK_RULE_COLUMN_TOKEN, util::py_strip(column_name));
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
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')' &&
         outer_parentheses_enclose_all(text)) {
    text = trim_spaces(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::map<std::string, const model::CheckRule*, std::less<>> build_check_rule_lookup(
    std::span<const model::CheckRule> check_rules) {
  std::map<std::string, const model::CheckRule*, std::less<>> lookup;
  for (const auto& rule : check_rules) {
    std::string name = util::py_strip(rule.check_rule);
    if (name.empty()) continue;
    lookup[name] = &rule;
  }
  return lookup;
}

std::vector<const model::CheckRule*> find_check_rule_matches(std::string_view db_sql,
                                                             std::string_view column_name,
                                                             std::span<const model::CheckRule> check_rules) {
  // The database prints constants and columns with the casts it added ("total >= (0)::numeric"
  // for "total >= 0" on a numeric column); those casts do not make a different rule.
  std::string target = normalize_check_sql(strip_literal_casts(normalize_check_sql(db_sql)));
  std::vector<const model::CheckRule*> matches;
  for (const auto& rule : check_rules) {
    std::string expected =
        normalize_check_sql(materialize_check_expression(rule.expression_template, column_name));
    if (normalize_check_sql(strip_literal_casts(expected)) == target) {
      matches.push_back(&rule);
    }
  }
  return matches;
}

}  // namespace korvel::logic
