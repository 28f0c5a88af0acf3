#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/model/records.hpp"

namespace korvel::logic {

// Placeholder of a check-rule template, replaced by the column name.
inline constexpr std::string_view CHECK_RULE_COLUMN_TOKEN = "{column}";
// Keyword that may wrap a check expression as the database reports it.
inline constexpr std::string_view CHECK_WRAPPER_PREFIX = "check";

// The template with every "{column}" replaced by the trimmed column name, whitespace runs
// collapsed to one space, ends trimmed.
std::string materialize_check_expression(std::string_view expression_template, std::string_view column_name);

// Comparison form of check SQL: whitespace collapsed, a leading "CHECK (" wrapper dropped
// (any case), balanced outer parentheses stripped repeatedly. Letter case is kept.
std::string normalize_check_sql(std::string_view value);

// The text with the casts PostgreSQL adds to simple operands removed: "(0)::numeric" becomes
// "0", "'x'::character varying" becomes "'x'", "(code)::text" becomes "code". Casts of larger
// expressions are kept.
std::string strip_literal_casts(std::string_view value);

// Rules by trimmed identifier, rules with a blank identifier left out; of two rules with the
// same identifier the later one wins. The pointers refer into `check_rules`.
std::map<std::string, const model::CheckRule*, std::less<>> build_check_rule_lookup(
    std::span<const model::CheckRule> check_rules);

// The catalog rules, in catalog order, whose template materialised for `column_name` has the
// same comparison form as `db_sql`. Empty: no match; more than one: ambiguous.
std::vector<const model::CheckRule*> find_check_rule_matches(std::string_view db_sql,
                                                             std::string_view column_name,
                                                             std::span<const model::CheckRule> check_rules);

}  // namespace korvel::logic
