/*
 * Tests for the check-constraint helpers, which turn a stored check or a rule template into one
 * comparable text. Text is normalized first, a rule's {column} placeholder is filled in, and casts
 * that the database adds to literals are stripped. Rules are then matched against a constraint
 * through a lookup keyed by rule name. Each test gives literal inputs and the exact text or match
 * list expected.
 */
#include "korvel/logic/check_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::logic {
namespace {

// Expected results show the rules: a leading CHECK keyword is dropped only as a whole word, so
// "checked" and "check_x" stay. Whitespace runs, including tabs, newlines and no-break spaces,
// become one space, and the body keeps its case. An outer parenthesis pair goes only while its
// depth stays open until the last character, so "(a > 0) AND (b > 0)" keeps both pairs but "((a)"
// loses one. Parentheses inside quotes do not count.
TEST(CheckSql, Normalize) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"CHECK ((amount > 0))", "amount > 0"},
      {"check(amount>0)", "amount>0"},
      {"Check   ( ( amount  >  0 ) )", "amount > 0"},
      {"checked > 0", "checked > 0"},
      {"check_x > 0", "check_x > 0"},
      {"CHECK (a > 0) AND (b > 0)", "(a > 0) AND (b > 0)"},
      {"(a > 0) AND (b > 0)", "(a > 0) AND (b > 0)"},
      {"((a > 0) AND (b > 0))", "(a > 0) AND (b > 0)"},
      {"(a))(", "(a))("},
      {"(a)) AND ((b)", "(a)) AND ((b)"},
      {"((a)", "(a"},
      {"(x IN ('(', ')'))", "x IN ('(', ')')"},
      {"  ( )  ", ""},
      {"", ""},
      {"Amount > 0", "Amount > 0"},
      {"\tamount\n>\u00a00", "amount > 0"},
  };
  for (const auto& c : cases) {
    // The input is streamed so a failure names its case.
    EXPECT_EQ(normalize_check_sql(c.input), c.expected) << c.input;
  }
}

TEST(CheckSql, Materialize) {
  // The column name is trimmed, every {column} is replaced, and the result is
  // whitespace-collapsed.
  EXPECT_EQ(materialize_check_expression("{column} > 0", " amount "), "amount > 0");
  EXPECT_EQ(materialize_check_expression("  {column}  BETWEEN 0\n AND {column}", "x"), "x BETWEEN 0 AND x");
  // A template without a placeholder comes back unchanged.
  EXPECT_EQ(materialize_check_expression("length(name) > 0", "x"), "length(name) > 0");
}

TEST(CheckRules, LookupKeepsTheLaterOfTwoNamesAndSkipsBlank) {
  std::vector<model::CheckRule> rules = {
      {"positive", "{column} > 0", "first"},
      {"  ", "{column} < 0", ""},
      {" positive ", "{column} >= 1", "second"},
      {"short", "length({column}) < 10", ""},
  };
  // Names are trimmed before keying and blank names are skipped, so four rules give two keys. The
  // later "positive" replaces the earlier one.
  auto lookup = build_check_rule_lookup(rules);
  ASSERT_EQ(lookup.size(), 2u);
  EXPECT_EQ(lookup.at("positive")->description, "second");
  // The lookup holds pointers into the rules vector, so the vector must outlive it and must not
  // reallocate.
  EXPECT_EQ(lookup.at("short"), &rules[3]);
}

TEST(CheckRules, FindMatches) {
  std::vector<model::CheckRule> rules = {
      {"positive", "{column} > 0", ""},
      {"nonneg", "{column} >= 0", ""},
      {"positive_again", "({column} > 0)", ""},
      {"compact", "check({column}>0)", ""},
  };
  auto names = [](const std::vector<const model::CheckRule*>& found) {
    std::vector<std::string> out;
    for (const auto* rule : found) out.push_back(rule->check_rule);
    return out;
  };
  // Found rules keep their order in the vector. "({column} > 0)" matches too, because both sides
  // are normalized before comparing.
  EXPECT_EQ(names(find_check_rule_matches("CHECK ((amount > 0))", "amount", rules)),
            (std::vector<std::string>{"positive", "positive_again"}));
  EXPECT_EQ(names(find_check_rule_matches("amount >= 0", "amount", rules)),
            (std::vector<std::string>{"nonneg"}));
  // Spacing inside the body still matters after normalizing: "amount>0" matches only the compact
  // rule.
  EXPECT_EQ(names(find_check_rule_matches("amount>0", "amount", rules)),
            (std::vector<std::string>{"compact"}));
  // Case is not folded, and a different column name never matches.
  EXPECT_TRUE(find_check_rule_matches("AMOUNT > 0", "amount", rules).empty());
  EXPECT_TRUE(find_check_rule_matches("price > 0", "amount", rules).empty());
}

// PostgreSQL prints a stored check with the casts it added to constants and columns; the rule
// the user wrote without them is still the same rule.
TEST(CheckRules, FindMatchesThroughDatabaseCasts) {
  std::vector<model::CheckRule> rules = {
      {"nonneg", "{column} >= 0", ""},
      {"not_blank", "{column} <> ''", ""},
      {"short", "length({column}) <= 10", ""},
      {"lower", "lower({column}) = {column}", ""},
      {"cast_kept", "{column}::text <> 'x'", ""},
  };
  struct Case {
    const char* db_sql;
    const char* column;
    const char* rule;  // "" when none may match
  };
  const std::vector<Case> cases = {
      {"CHECK ((total >= (0)::numeric))", "total", "nonneg"},
      {"CHECK ((total >= (0)::numeric(12,2)))", "total", "nonneg"},
      {"CHECK (((code)::text <> ''::text))", "code", "not_blank"},
      {"CHECK ((code <> ''::character varying))", "code", "not_blank"},
      {"CHECK ((length((code)::text) <= 10))", "code", "short"},
      {"CHECK ((lower((code)::text) = (code)::text))", "code", "lower"},
      {"CHECK (((code)::text <> 'x'::text))", "code", "cast_kept"},
      // A function call's parentheses are not a cast operand, and a different constant stays different.
      {"CHECK ((total >= (1)::numeric))", "total", ""},
      {"CHECK ((lower(code)::text = code))", "code", ""},
  };
  for (const Case& c : cases) {
    auto found = find_check_rule_matches(c.db_sql, c.column, rules);
    // An empty rule name in a case means no rule may match; otherwise exactly one must.
    if (std::string(c.rule).empty()) {
      EXPECT_TRUE(found.empty()) << c.db_sql;
    } else {
      ASSERT_EQ(found.size(), 1u) << c.db_sql;
      EXPECT_EQ(found.front()->check_rule, c.rule) << c.db_sql;
    }
  }
}

// Casts are dropped after quoted literals, bare numbers and parenthesized literals, including
// multi-word type names and nested casts. A cast on a non-literal expression such as "(a + b)" is
// kept. A doubled quote inside a literal does not end it.
TEST(CheckSql, StripLiteralCasts) {
  EXPECT_EQ(strip_literal_casts("total >= (0)::numeric"), "total >= 0");
  EXPECT_EQ(strip_literal_casts("('x'::character varying)::text = s"), "'x' = s");
  EXPECT_EQ(strip_literal_casts("t < '2020-01-01 00:00:00'::timestamp without time zone"),
            "t < '2020-01-01 00:00:00'");
  EXPECT_EQ(strip_literal_casts("s = ANY (ARRAY['a'::text, 'b'::text])"), "s = ANY (ARRAY['a', 'b'])");
  EXPECT_EQ(strip_literal_casts("(a + b)::numeric > 0"), "(a + b)::numeric > 0");
  EXPECT_EQ(strip_literal_casts("'it''s'::text = x"), "'it''s' = x");
}

}  // namespace
}  // namespace korvel::logic
