#include "korvel/logic/check_rules.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel::logic {
namespace {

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
    EXPECT_EQ(normalize_check_sql(c.input), c.expected) << c.input;
  }
}

TEST(CheckSql, Materialize) {
  EXPECT_EQ(materialize_check_expression("{column} > 0", " amount "), "amount > 0");
  EXPECT_EQ(materialize_check_expression("  {column}  BETWEEN 0\n AND {column}", "x"), "x BETWEEN 0 AND x");
  EXPECT_EQ(materialize_check_expression("length(name) > 0", "x"), "length(name) > 0");
}

TEST(CheckRules, LookupKeepsTheLaterOfTwoNamesAndSkipsBlank) {
  std::vector<storage::CheckRule> rules = {
      {"positive", "{column} > 0", "first"},
      {"  ", "{column} < 0", ""},
      {" positive ", "{column} >= 1", "second"},
      {"short", "length({column}) < 10", ""},
  };
  auto lookup = build_check_rule_lookup(rules);
  ASSERT_EQ(lookup.size(), 2u);
  EXPECT_EQ(lookup.at("positive")->description, "second");
  EXPECT_EQ(lookup.at("short"), &rules[3]);
}

TEST(CheckRules, FindMatches) {
  std::vector<storage::CheckRule> rules = {
      {"positive", "{column} > 0", ""},
      {"nonneg", "{column} >= 0", ""},
      {"positive_again", "({column} > 0)", ""},
      {"compact", "check({column}>0)", ""},
  };
  auto names = [](const std::vector<const storage::CheckRule*>& found) {
    std::vector<std::string> out;
    for (const auto* rule : found) out.push_back(rule->check_rule);
    return out;
  };
  EXPECT_EQ(names(find_check_rule_matches("CHECK ((amount > 0))", "amount", rules)),
            (std::vector<std::string>{"positive", "positive_again"}));
  EXPECT_EQ(names(find_check_rule_matches("amount >= 0", "amount", rules)), (std::vector<std::string>{"nonneg"}));
  EXPECT_EQ(names(find_check_rule_matches("amount>0", "amount", rules)), (std::vector<std::string>{"compact"}));
  EXPECT_TRUE(find_check_rule_matches("AMOUNT > 0", "amount", rules).empty());
  EXPECT_TRUE(find_check_rule_matches("price > 0", "amount", rules).empty());
}

}  // namespace
}  // namespace korvel::logic
