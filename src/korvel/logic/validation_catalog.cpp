// Rules over the catalogs of the tech sheets: reusable check rules, enum types, indexes.

#include <algorithm>

#include "korvel/logic/check_rules.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/logic/validation_support.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::logic {

using detail::column_entity_id;
using detail::Findings;
using detail::id_if_set;
using detail::ProjectIndex;
using detail::StringMap;
using detail::StringSet;
using util::py_strip;

namespace {

// Enum keys in order of first appearance, each with the 1-based row of its first row.
std::vector<std::pair<std::string, long long>> qualified_enum_keys(const model::Project& project) {
  // Keys are trimmed, so " s.color " and "s.color" count as one key; the stored row is the 1-based
  // index of the first tech_enums entry that yields the key.
  std::vector<std::pair<std::string, long long>> keys;
  StringSet seen;
  for (std::size_t i = 0; i < project.tech_enums.size(); ++i) {
    const auto& entry = project.tech_enums[i];
    std::string key = py_strip(entry.qualified_enum);
    // Without a QualifiedEnum the key is built as "{schema}.{type}"; an entry that lacks either
    // part gives no key at all and is skipped.
    if (key.empty()) {
      std::string schema = py_strip(entry.schema_name);
      std::string type = py_strip(entry.enum_type);
      if (schema.empty() || type.empty()) continue;
      key = schema + "." + type;
    }
    // Only the first occurrence is kept. For entries ["", "s", "color"] then ["s.color"], this
    // yields one key "s.color" at row 1.
    if (seen.insert(key).second) keys.emplace_back(std::move(key), static_cast<long long>(i + 1));
  }
  return keys;
}

// ASCII letters and underscore only, so any byte of a multi-byte UTF-8 character fails the test.
bool is_identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// "^[A-Za-z_][A-Za-z0-9_]*\.[A-Za-z_][A-Za-z0-9_]*$" on a trimmed text: two identifiers
// joined by one dot.
bool is_simple_qualified_name(std::string_view text) {
  // The split is at the first dot, so a second dot lands in the right part and fails
  // is_identifier_char. "public.mood" passes; "a.b.c", "integer" and "numeric(10.2)" do not.
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  auto identifier = [](std::string_view part) {
    // An empty side, as in ".x" or "x.", is rejected here.
    if (part.empty() || !is_identifier_start(part[0])) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    return true;
  };
  return identifier(text.substr(0, dot)) && identifier(text.substr(dot + 1));
}

}  // namespace

std::vector<ValidationError> validate_check_rules(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  // Holds every non-empty rule name from the first loop. The column loop runs only after it is
  // complete, so a column may name a rule defined further down the sheet.
  StringSet names;
  constexpr std::string_view sheet = model::TECH_CHECKS_SHEET_ID;
  const std::string rule_header(model::CHECK_RULE_HEADER);
  const std::string template_header(model::EXPRESSION_TEMPLATE_HEADER);
  for (std::size_t i = 0; i < project.check_rules.size(); ++i) {
    const auto& rule = project.check_rules[i];
    auto row = static_cast<long long>(i + 1);
    std::string name = py_strip(rule.check_rule);
    std::string expression = py_strip(rule.expression_template);
    // An empty name gets no entity id. For a duplicate, only the later rows are flagged and the
    // first occurrence is not.
    if (name.empty()) {
      findings.add("CheckRule is required", "CheckRule", std::nullopt, sheet, row, rule_header);
    } else if (!names.insert(name).second) {
      findings.add("Duplicate CheckRule '" + name + "' in tech.checks", "CheckRule", name, sheet, row,
                   rule_header);
    }
    // The expression checks do not depend on the name checks, so one row can produce two findings.
    if (expression.empty()) {
      findings.add("ExpressionTemplate is required", "CheckRule", id_if_set(name), sheet, row,
                   template_header);
    } else if (expression.find(CHECK_RULE_COLUMN_TOKEN) == std::string::npos) {
      findings.add("ExpressionTemplate must contain {column}", "CheckRule", id_if_set(name), sheet, row,
                   template_header);
    }
  }
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    std::string name = py_strip(column.check_rule);
    // An empty CheckRule on a column means no rule. A duplicated rule name still counts as
    // defined, because its first insert succeeded.
    if (name.empty() || names.contains(name)) continue;
    // The row is the column's 1-based index in the "columns" sheet, not in tech.checks.
    findings.add("Column references unknown CheckRule '" + name + "'", "Column", column_entity_id(column),
                 "columns", static_cast<long long>(i + 1), rule_header);
  }
  return findings.take();
}

std::vector<ValidationError> validate_enum_type_references(const model::Project& project,
                                                           const RuleRoot& root) {
  Findings findings(root);
  StringSet keys;
  // Only the key texts are needed here; their rows matter only for the list-sync rule.
  for (auto& [key, row] : qualified_enum_keys(project)) keys.insert(key);
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    std::string type = py_strip(column.type);
    // Only types shaped like "schema.name" count as enum references, so built-in types such as
    // "text" or "varchar(20)" are never reported.
    if (type.empty() || !is_simple_qualified_name(type) || keys.contains(type)) continue;
    findings.add("Enum type '" + type + "' is not defined in tech.enums", "Column", column_entity_id(column),
                 "columns", static_cast<long long>(i + 1), "Type");
  }
  return findings.take();
}

std::vector<ValidationError> validate_enum_type_list_sync(const model::Project& project,
                                                          const RuleRoot& root) {
  Findings findings(root);
  // With no enum rows there is nothing to compare, so any tech_refs rows alone produce no finding.
  if (project.tech_enums.empty()) return findings.take();
  StringSet types;
  for (const auto& ref : project.tech_refs) {
    std::string type = py_strip(ref.type);
    // Type values are trimmed and empty ones dropped before the lookup, matching how the enum keys
    // are trimmed.
    if (!type.empty()) types.insert(std::move(type));
  }
  for (auto& [key, row] : qualified_enum_keys(project)) {
    if (types.contains(key)) continue;
    // Each missing key is reported once, at the row where it first appears, and only as a warning.
    findings.add("Enum type '" + key + "' is not present in tech.ref.Type", "TechEnum", key, "tech.enums",
                 row, "QualifiedEnum", Severity::warning);
  }
  return findings.take();
}

std::vector<ValidationError> validate_indexes(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  // Built once per call and shared by all index rows; its column set is built only if some row
  // reaches table_has_column.
  ProjectIndex lookup(project);
  StringSet names;
  constexpr std::string_view sheet = "tech.indexes";
  for (std::size_t i = 0; i < project.tech_indexes.size(); ++i) {
    const auto& index = project.tech_indexes[i];
    auto row = static_cast<long long>(i + 1);
    std::string name = py_strip(index.index_name);
    if (name.empty()) {
      findings.add("IndexName is required", "Index", std::nullopt, sheet, row, "IndexName");
    } else if (!names.insert(name).second) {
      findings.add("Duplicate IndexName '" + name + "' in tech.indexes", "Index", name, sheet, row,
                   "IndexName");
    }
    // Without Columns there are no tokens to check, so the row stops after this finding.
    if (py_strip(index.columns).empty()) {
      findings.add("Columns is required", "Index", id_if_set(name), sheet, row, "Columns");
      continue;
    }
    std::vector<model::IndexColumnToken> tokens = index.parsed_tokens();
    bool invalid = false;
    std::vector<std::string_view> bindings;
    for (const auto& token : tokens) {
      // A token missing either its table binding or its column name makes the whole Columns text
      // invalid, so none of the table checks below run.
      if (!token.binding || token.column.empty()) {
        invalid = true;
      } else if (std::find(bindings.begin(), bindings.end(), *token.binding) == bindings.end()) {
        bindings.push_back(*token.binding);
      }
    }
    if (invalid) {
      findings.add(std::string(model::INDEX_COLUMNS_CONTRACT_MESSAGE), "Index", id_if_set(name), sheet, row,
                   "Columns");
      continue;
    }
    // An index may span only one table; "a.x, b.y" reports this once and skips the per-column
    // checks.
    if (bindings.size() > 1) {
      findings.add(std::string(model::INDEX_SINGLE_TABLE_CONTRACT_MESSAGE), "Index", id_if_set(name), sheet,
                   row, "Columns");
      continue;
    }
    // Reached with zero bindings only when parsing gave no tokens at all; such a row passes
    // without a finding.
    if (bindings.size() != 1) continue;
    std::string binding(bindings.front());
    // The lookup splits at the first dot, so a binding without a dot is reported as not found.
    const model::Table* table = lookup.get_table_by_qualified_name(binding);
    if (table == nullptr) {
      // Without an IndexName, the binding text serves as the entity id.
      findings.add("Table '" + binding + "' not found", "Index", name.empty() ? binding : name, sheet, row,
                   "Columns");
      continue;
    }
    // Tokens are compared with the stored QualifiedTable when it is set. If that differs from the
    // binding text, every token is reported as not belonging.
    std::string expected = table->qualified_table.empty() ? binding : table->qualified_table;
    std::string id = name.empty() ? expected : name;
    StringSet used;
    for (const auto& token : tokens) {
      std::string token_table = token.binding.value_or("");
      if (token_table != expected) {
        findings.add(
            "Column '" + token_table + "." + token.column + "' does not belong to table '" + expected + "'",
            "Index", id, sheet, row, "Columns");
        continue;
      }
      // The second use of a column is reported and not checked further. The message embeds name,
      // which is empty when IndexName is missing.
      if (!used.insert(token.column).second) {
        findings.add("Duplicate column '" + token.column + "' for index '" + name + "'", "Index", id, sheet,
                     row, "Columns");
        continue;
      }
      // An exact, case-sensitive check on (QualifiedTable, column) pairs taken from the columns
      // sheet.
      if (!lookup.table_has_column(expected, token.column)) {
        findings.add("Column '" + token.column + "' not found in table '" + expected + "'", "Index", id,
                     sheet, row, "Columns");
      }
    }
  }
  return findings.take();
}

}  // namespace korvel::logic
