/*
 * The project checks. Each rule reads the parsed model::Project (and, where needed, the optional
 * project root) and returns its findings, located by sheet, 1-based row and column through
 * detail::Findings. k_rules fixes both the rules and the order of their findings. validate_project
 * runs the whole table, on two threads when no progress sink is given and one rule after another
 * with a stage step per rule otherwise; either way the findings come out in rule order.
 * validate_project_records runs every rule but the last and hands each rule's findings to a sink
 * with the rule's place, and split_by_severity turns findings into error and warning diagnostics.
 */
#include "korvel/logic/validation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <span>
#include <utility>

#include "korvel/logic/validation_support.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/parallel.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::logic {

using detail::column_entity_id;
using detail::dot_part_count;
using detail::Findings;
using detail::ProjectIndex;
using detail::StringMap;
using detail::StringSet;
using detail::table_entity_id;
using util::is_blank;
using util::py_strip;

namespace {

// Shared tail of the invalid QualifiedTable message, used by both validate_qualified_names and
// validate_column_tables.
constexpr std::string_view k_qualified_table_format = "Expected 'schema.table'";

// Rows of the keys that occur more than once: groups in order of first appearance, each
// with its 1-based rows in order.
std::vector<std::vector<long long>> duplicate_groups(const std::vector<detail::TextPair>& keys) {
  // An open-addressing table of first occurrences: no allocation per key.
  const std::size_t n = keys.size();
  // The smallest power of two that is at least 16 and at least 2n, so the table is never more than
  // half full and masking with capacity - 1 replaces a modulo; n = 20 gives 16 -> 32 -> 64.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity <<= 1;
  // Zero marks an empty slot, which is why an index is stored plus one.
  std::vector<std::uint32_t> table(capacity, 0);  // 1 + index of a key's first occurrence
  std::vector<std::uint32_t> first_of(n);
  std::vector<std::uint32_t> count(n, 0);  // by first occurrence
  const detail::TextPairHash hash;
  for (std::size_t i = 0; i < n; ++i) {
    // Linear probing from the masked hash: an empty slot means the key is new and becomes its own
    // first occurrence, a slot holding an equal key gives that first occurrence, anything else
    // moves to the next slot with wrap-around. The half-empty table guarantees the probe ends.
    std::size_t slot = hash(keys[i]) & (capacity - 1);
    while (true) {
      const std::uint32_t held = table[slot];
      if (held == 0) {
        table[slot] = static_cast<std::uint32_t>(i + 1);
        first_of[i] = static_cast<std::uint32_t>(i);
        break;
      }
      if (keys[held - 1] == keys[i]) {
        first_of[i] = held - 1;
        break;
      }
      slot = (slot + 1) & (capacity - 1);
    }
    // Counts gather on the first occurrence's index, so count[first_of[i]] ends as the key's total
    // number of occurrences.
    ++count[first_of[i]];
  }
  std::vector<std::vector<long long>> groups;
  std::vector<std::uint32_t> group_of(n, 0);  // 1 + group index, by first occurrence
  // A group is opened when its first occurrence is reached, since first_of[i] <= i, so groups
  // follow first appearance. Keys A, B, A, C, B give first_of 0, 1, 0, 3, 1 and groups [1, 3] and
  // [2, 5]; C occurs once and is skipped.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t first = first_of[i];
    if (count[first] < 2) continue;
    if (group_of[first] == 0) {
      groups.emplace_back();
      group_of[first] = static_cast<std::uint32_t>(groups.size());
    }
    groups[group_of[first] - 1].push_back(static_cast<long long>(i + 1));
  }
  return groups;
}

}  // namespace

// With a non-empty entity id: "Table 'public.users': message"; with none or an empty one: "Table:
// message".
std::string ValidationError::text() const {
  if (entity_id && !entity_id->empty()) return entity_type + " '" + *entity_id + "': " + message;
  return entity_type + ": " + message;
}

Diagnostic ValidationError::to_diagnostic() const { return Diagnostic{code, text(), severity, source}; }

// The text is built first, from fields still intact, before code and source are moved out of this
// finding.
Diagnostic ValidationError::into_diagnostic() && {
  std::string full = text();
  return Diagnostic{std::move(code), std::move(full), severity, std::move(source)};
}

// The row is translated from its JSONL position to the workbook row through
// try_map_jsonl_row_to_xlsx_row; the column is kept as given.
DiagnosticSource build_source(const std::optional<fs::path>& project_root, std::string_view sheet_id,
                              long long jsonl_row_number, std::optional<std::string> column) {
  DiagnosticSource source;
  source.sheet_id = std::string(sheet_id);
  source.row_number = try_map_jsonl_row_to_xlsx_row(project_root, sheet_id, jsonl_row_number);
  source.column = std::move(column);
  return source;
}

// Three passes reuse one key vector: tables by (schema, table), columns by (qualified table,
// column), domains by name. Keys compare as stored, without trimming. Each row of a duplicate
// group gets its own finding carrying the group's size, so public.users at rows 2 and 5 gives two
// findings "found 2 times", at rows 2 and 5.
std::vector<ValidationError> validate_unique_names(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);

  std::vector<detail::TextPair> keys;
  keys.reserve(project.tables.size());
  for (const auto& table : project.tables) keys.push_back({table.schema_name, table.table});
  for (const auto& rows : duplicate_groups(keys)) {
    for (long long row : rows) {
      // duplicate_groups returns 1-based rows in list order, so row - 1 is the index into the same
      // list.
      const auto& table = project.tables[static_cast<std::size_t>(row - 1)];
      std::string name = table.schema_name + "." + table.table;
      findings.add("Duplicate table '" + name + "' found " + std::to_string(rows.size()) + " times", "Table",
                   name, "tables", row, "Table");
    }
  }

  keys.clear();
  keys.reserve(project.columns.size());
  for (const auto& column : project.columns) keys.push_back({column.qualified_table, column.column});
  for (const auto& rows : duplicate_groups(keys)) {
    for (long long row : rows) {
      const auto& column = project.columns[static_cast<std::size_t>(row - 1)];
      // Without a qualified table the id is the bare column name, not ".column".
      std::string id =
          column.qualified_table.empty() ? column.column : column.qualified_table + "." + column.column;
      findings.add("Duplicate column '" + column.column + "' in table '" + column.qualified_table +
                       "' found " + std::to_string(rows.size()) + " times",
                   "Column", id, "columns", row, "Column");
    }
  }

  keys.clear();
  // A domain key pairs the name with an empty second text so the same pair hashing and grouping
  // serve.
  for (const auto& domain : project.domains) keys.push_back({domain.domain, {}});
  for (const auto& rows : duplicate_groups(keys)) {
    for (long long row : rows) {
      const auto& name = project.domains[static_cast<std::size_t>(row - 1)].domain;
      findings.add("Duplicate domain '" + name + "' found " + std::to_string(rows.size()) + " times",
                   "Domain", name, "domains", row, "Domain");
    }
  }
  return findings.take();
}

// Tables: a blank QualifiedTable is skipped; otherwise it needs two dot parts and must equal the
// untrimmed schema_name + "." + table exactly. Columns: QualifiedTable is checked for format only;
// QualifiedColumn needs three dot parts and, when both the table and column are non-blank, must
// equal table + "." + column.
std::vector<ValidationError> validate_qualified_names(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  for (std::size_t i = 0; i < project.tables.size(); ++i) {
    const auto& table = project.tables[i];
    auto row = static_cast<long long>(i + 1);
    std::string_view qt = util::py_strip_view(table.qualified_table);
    if (qt.empty()) continue;
    std::string expected = table.schema_name + "." + table.table;
    if (dot_part_count(qt) != 2) {
      findings.add(
          "Invalid QualifiedTable format '" + std::string(qt) + "'. " + std::string(k_qualified_table_format),
          "Table", table_entity_id(table), "tables", row, "QualifiedTable");
    } else if (qt != expected) {
      findings.add("QualifiedTable mismatch '" + std::string(qt) + "'. Expected '" + expected + "'", "Table",
                   expected, "tables", row, "QualifiedTable");
    }
  }
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    auto row = static_cast<long long>(i + 1);
    std::string_view qt = util::py_strip_view(column.qualified_table);
    if (!qt.empty() && dot_part_count(qt) != 2) {
      findings.add(
          "Invalid QualifiedTable format '" + std::string(qt) + "'. " + std::string(k_qualified_table_format),
          "Column", column_entity_id(column), "columns", row, "QualifiedTable");
    }
    std::string_view qc = util::py_strip_view(column.qualified_column);
    if (qc.empty()) continue;
    if (dot_part_count(qc) != 3) {
      findings.add("Invalid QualifiedColumn format '" + std::string(qc) + "'. Expected 'schema.table.column'",
                   "Column", std::string(qc), "columns", row, "QualifiedColumn");
    } else if (!is_blank(column.qualified_table) && !is_blank(column.column)) {
      const std::string& table = column.qualified_table;
      // Compares without building the expected string: equal length, table prefix, a dot right
      // after it and column suffix together mean qc is exactly table.column. "public.users.id"
      // against "public.users" and "id": 15 == 12 + 1 + 2, prefix and suffix match, qc[12] is the
      // dot.
      const bool matches = qc.size() == table.size() + 1 + column.column.size() && qc.starts_with(table) &&
                           qc[table.size()] == '.' && qc.ends_with(column.column);
      if (!matches) {
        std::string expected = table + "." + column.column;
        findings.add("QualifiedColumn mismatch '" + std::string(qc) + "'. Expected '" + expected + "'",
                     "Column", std::string(qc), "columns", row, "QualifiedColumn");
      }
    }
  }
  return findings.take();
}

namespace {

// Collects one field of every tech.ref row, trimmed, with blank values left out.
template <class Getter>
StringSet trimmed_tech_ref_values(const model::Project& project, Getter getter) {
  StringSet values;
  for (const auto& ref : project.tech_refs) {
    std::string value = py_strip(getter(ref));
    if (!value.empty()) values.insert(std::move(value));
  }
  return values;
}

}  // namespace

// With no tech.ref rows at all there is no list to check against: one unlocated project finding
// when tables exist, nothing otherwise. A table's schema is trimmed, a blank one is not checked.
std::vector<ValidationError> validate_table_schemas(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  if (project.tech_refs.empty()) {
    if (!project.tables.empty()) {
      findings.add_unlocated("No tech.ref data found, cannot validate table schemas against TableSchema",
                             "Project");
    }
    return findings.take();
  }
  StringSet allowed =
      trimmed_tech_ref_values(project, [](const model::TechRef& r) { return r.table_schema; });
  for (std::size_t i = 0; i < project.tables.size(); ++i) {
    const auto& table = project.tables[i];
    std::string_view schema = util::py_strip_view(table.schema_name);
    if (schema.empty() || allowed.contains(schema)) continue;
    findings.add("Schema '" + std::string(schema) + "' is not present in tech.ref.TableSchema", "Table",
                 table_entity_id(table), "tables", static_cast<long long>(i + 1), "Schema");
  }
  return findings.take();
}

// Same pattern for column types; the trimmed type must be listed as is, with no type normalisation
// applied here.
std::vector<ValidationError> validate_field_types(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  if (project.tech_refs.empty()) {
    if (!project.columns.empty()) {
      findings.add_unlocated("No tech.ref data found, cannot validate field types against Type", "Project");
    }
    return findings.take();
  }
  StringSet allowed = trimmed_tech_ref_values(project, [](const model::TechRef& r) { return r.type; });
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    std::string_view type = util::py_strip_view(column.type);
    if (type.empty() || allowed.contains(type)) continue;
    findings.add("Type '" + std::string(type) + "' is not present in tech.ref.Type", "Column",
                 column_entity_id(column), "columns", static_cast<long long>(i + 1), "Type");
  }
  return findings.take();
}

std::vector<ValidationError> validate_field_bool_flags(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  if (project.tech_refs.empty()) {
    if (!project.columns.empty()) {
      findings.add_unlocated("No tech.ref data found, cannot validate boolean flags against BoolList",
                             "Project");
    }
    return findings.take();
  }
  StringSet allowed = trimmed_tech_ref_values(project, [](const model::TechRef& r) { return r.bool_list; });
  // An empty marker is always allowed, so an unset Not NULL, PK or Unique flag passes.
  allowed.insert("");
  // last_marker views a string of an earlier column of the same const project, so the view stays
  // valid for the whole loop.
  std::string_view last_marker;
  bool last_allowed = false, last_known = false;
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    const std::pair<std::string_view, const std::string*> markers[] = {
        {"Not NULL", &column.not_null}, {"PK", &column.pk}, {"Unique", &column.unique}};
    for (const auto& [label, value] : markers) {
      std::string_view marker = util::py_strip_view(*value);
      // Markers repeat ("", "1"): the last one looked up is answered again without hashing.
      if (marker != last_marker || !last_known) {
        last_marker = marker;
        last_allowed = allowed.contains(marker);
        last_known = true;
      }
      if (last_allowed) continue;
      std::string message;
      // 64 covers the fixed text plus the longest label ("Not NULL"), so the appends do not
      // reallocate.
      message.reserve(64 + marker.size());
      message.append("Value '").append(marker).append("' for '").append(label).append(
          "' is not present in tech.ref.BoolList");
      findings.add(std::move(message), "Column", column_entity_id(column), "columns",
                   static_cast<long long>(i + 1), std::string(label));
    }
  }
  return findings.take();
}

// Domain names enter the set as stored while a table's domain is trimmed before lookup; a blank
// domain is not checked, and the message quotes the untrimmed text.
std::vector<ValidationError> validate_table_domains(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  StringSet domains;
  for (const auto& domain : project.domains) domains.insert(domain.domain);
  for (std::size_t i = 0; i < project.tables.size(); ++i) {
    const auto& table = project.tables[i];
    std::string_view name = util::py_strip_view(table.domain);
    if (name.empty() || domains.contains(name)) continue;
    findings.add("Table references non-existent domain '" + table.domain + "'", "Table",
                 table_entity_id(table), "tables", static_cast<long long>(i + 1), "Domain");
  }
  return findings.take();
}

// A column whose QualifiedTable has the wrong number of parts gets the same format finding
// validate_qualified_names makes and no lookup; any other column, blank table included, is looked
// up by its untrimmed qualified_table.
std::vector<ValidationError> validate_column_tables(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  ProjectIndex index(project);
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    auto row = static_cast<long long>(i + 1);
    std::string_view qt = util::py_strip_view(column.qualified_table);
    if (!qt.empty() && dot_part_count(qt) != 2) {
      findings.add(
          "Invalid QualifiedTable format '" + std::string(qt) + "'. " + std::string(k_qualified_table_format),
          "Column", column_entity_id(column), "columns", row, "QualifiedTable");
      continue;
    }
    if (index.get_table_by_qualified_name(column.qualified_table) == nullptr) {
      findings.add("Column references non-existent table '" + column.qualified_table + "'", "Column",
                   column_entity_id(column), "columns", row, "QualifiedTable");
    }
  }
  return findings.take();
}

// Each column with a non-blank FK gets at most one finding, from the first step that fails: three
// dot parts of the trimmed text, then the table schema.table, then its column. "public.users.id"
// looks up table public.users, then column id in it.
std::vector<ValidationError> validate_foreign_keys(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  ProjectIndex index(project);
  for (std::size_t i = 0; i < project.columns.size(); ++i) {
    const auto& column = project.columns[i];
    if (is_blank(column.fk)) continue;
    auto row = static_cast<long long>(i + 1);
    auto add = [&](std::string message) {
      findings.add(std::move(message), "Column", column_entity_id(column), "columns", row, "FK");
    };
    std::string_view fk = util::py_strip_view(column.fk);
    std::vector<std::string> parts = util::split(fk, '.');
    if (parts.size() != 3) {
      add("Invalid FK format '" + std::string(fk) + "'. Expected 'schema.table.column'");
      continue;
    }
    std::string table = parts[0] + "." + parts[1];
    if (index.get_table(parts[0], parts[1]) == nullptr) {
      add("FK references non-existent table '" + table + "'");
      continue;
    }
    if (!index.table_has_column(table, parts[2])) {
      add("FK references non-existent column '" + parts[2] + "' in table '" + table + "'");
    }
  }
  return findings.take();
}

// Without a root or a data directory there are no sheets to check and the rule finds nothing.
std::vector<ValidationError> validate_ref_sheets(const model::Project& project, const RuleRoot& root) {
  Findings findings(root);
  if (!root) return findings.take();
  fs::path data_dir = storage::get_data_dir(*root);
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return findings.take();

  std::vector<std::string> sheet_ids;
  // With the error_code overload a failed listing yields no entries rather than throwing.
  for (const auto& entry : fs::directory_iterator(data_dir, ec)) {
    std::string name = entry.path().filename().string();
    // The length test rejects "ref.jsonl", whose single dot satisfies both the prefix and the
    // suffix; the sheet id is the file name without ".jsonl".
    if (name.starts_with("ref.") && name.ends_with(".jsonl") && name.size() >= 10) {
      sheet_ids.push_back(name.substr(0, name.size() - 6));
    }
  }
  // Sorting makes the findings follow sheet id order whatever order the directory lists.
  std::sort(sheet_ids.begin(), sheet_ids.end());

  // The tables of the sheets, then their column names in SSOT order (only theirs: a project
  // has few reference sheets and many columns).
  std::vector<std::optional<RefTable>> tables;
  StringSet wanted;
  for (const auto& sheet_id : sheet_ids) {
    tables.push_back(resolve_ref_table(project, sheet_id, std::nullopt, false));
    if (tables.back()) wanted.insert(tables.back()->qualified_table);
  }
  StringMap<std::vector<std::string>> columns_by_table;
  if (!wanted.empty()) {
    for (const auto& column : project.columns) {
      if (wanted.contains(column.qualified_table))
        columns_by_table[column.qualified_table].push_back(column.column);
    }
  }

  for (std::size_t i = 0; i < sheet_ids.size(); ++i) {
    const std::string& sheet_id = sheet_ids[i];
    auto add = [&](std::string message, std::string_view code,
                   std::optional<std::string> column = std::nullopt) {
      // Every sheet finding is an error located at row 1 of the sheet itself and carries its code.
      findings.add(std::move(message), "RefSheet", sheet_id, sheet_id, 1, std::move(column), Severity::error,
                   code);
    };
    const std::optional<RefTable>& resolved = tables[i];
    auto expected = resolved ? columns_by_table.find(resolved->qualified_table) : columns_by_table.end();
    const bool has_columns = expected != columns_by_table.end() && !expected->second.empty();
    std::vector<util::JsonObject> rows = storage::read_sheet_rows(*root, sheet_id);
    // A sheet without rows names no data to load: the empty one of a new project's workbook, or
    // the sheet import writes for a reference table that holds no rows yet.
    if (rows.empty()) continue;
    if (!resolved) {
      add("Ref sheet has no SSOT table definition", "REF_SHEET_TABLE_MISSING");
      continue;
    }
    if (!has_columns) {
      add("Ref sheet has no SSOT column definitions", "REF_SHEET_COLUMNS_MISSING");
      continue;
    }
    if (rows_use_letter_keys(rows)) {
      add("Ref sheet uses letter columns (A/B/C); header-based rows required", "REF_SHEET_ROW_FORMAT");
      continue;
    }
    // Keys are gathered over all rows, so a column that appears in any row counts as present.
    StringSet keys;
    for (const auto& row : rows) {
      for (const auto& member : row) keys.insert(member.key);
    }
    std::vector<std::string> missing;
    for (const auto& column : expected->second) {
      if (!keys.contains(column)) missing.push_back(column);
    }
    // Sorting and dropping repeats of a column name listed more than once gives one finding per
    // missing column, in name order rather than SSOT order.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    for (const auto& column : missing) {
      add("Missing column '" + column + "' in ref sheet", "REF_SHEET_COLUMN_MISSING", column);
    }
  }
  return findings.take();
}

namespace {

using Rule = std::vector<ValidationError> (*)(const model::Project&, const RuleRoot&);
// The order here is the order of findings in every result and of the progress steps; each label
// names its rule's step.
constexpr std::pair<std::string_view, Rule> k_rules[] = {
    {"unique names", &validate_unique_names},
    {"qualified names", &validate_qualified_names},
    {"table schemas", &validate_table_schemas},
    {"field types", &validate_field_types},
    {"boolean flags", &validate_field_bool_flags},
    {"table domains", &validate_table_domains},
    {"column tables", &validate_column_tables},
    {"check rules", &validate_check_rules},
    {"foreign keys", &validate_foreign_keys},
    {"enum references", &validate_enum_type_references},
    {"enum list sync", &validate_enum_type_list_sync},
    {"indexes", &validate_indexes},
    {"ref sheets", &validate_ref_sheets},
};
// Only the last rule reads files (the reference sheets in the data directory).
static_assert(k_rules[std::size(k_rules) - 1].second == &validate_ref_sheets);

// Runs `rules` on two threads, each taking the next rule left and handing its findings to
// `take` with the rule's place. A failing rule (or `take`) fails the whole as the first failure
// in rule order.
void run_rules_on_two_threads(std::span<const std::pair<std::string_view, Rule>> rules,
                              const model::Project& project, const std::optional<fs::path>& project_root,
                              const RecordFindingsSink& take) {
  // `take` may run on either thread; in the overload below each call writes only its own rule's
  // slot.
  util::run_pieces(
      rules.size(), [&](std::size_t i) { take(i, rules[i].second(project, project_root)); }, 2);
}

std::vector<ValidationError> run_rules_on_two_threads(
    std::span<const std::pair<std::string_view, Rule>> rules, const model::Project& project,
    const std::optional<fs::path>& project_root) {
  // One slot per rule, filled whatever order the rules finish in, then joined in rule order into
  // one reserved vector, so both paths of validate_project give the same sequence.
  std::vector<std::vector<ValidationError>> found(rules.size());
  run_rules_on_two_threads(
      rules, project, project_root,
      [&](std::size_t rule, std::vector<ValidationError> findings) { found[rule] = std::move(findings); });
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<ValidationError> all;
  all.reserve(total);
  for (auto& f : found)
    all.insert(all.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  return all;
}

}  // namespace

// Findings of any severity other than error or warning are dropped; the error list is reserved for
// the worst case of all errors.
FindingsBySeverity split_by_severity(std::vector<ValidationError> findings) {
  FindingsBySeverity out;
  out.errors.reserve(findings.size());
  for (ValidationError& finding : findings) {
    Diagnostic d = std::move(finding).into_diagnostic();
    if (d.severity == Severity::error) {
      out.errors.push_back(std::move(d));
    } else if (d.severity == Severity::warning) {
      out.warnings.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<ValidationError> validate_project(const model::Project& project,
                                              const std::optional<fs::path>& project_root,
                                              util::ProgressSink* progress) {
  if (progress == nullptr) {
    // Nobody watches the rules one by one: they run on two threads.
    return run_rules_on_two_threads(k_rules, project, project_root);
  }
  // The stage has one step per rule, each advanced with the rule's label after its findings are
  // appended.
  progress->start_stage(VALIDATE_SSOT_STAGE, static_cast<long long>(std::size(k_rules)),
                        VALIDATE_SSOT_EMPTY_MESSAGE);
  std::vector<ValidationError> all;
  for (const auto& [label, rule] : k_rules) {
    std::vector<ValidationError> found = rule(project, project_root);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    progress->advance(label);
  }
  return all;
}

// Ties k_record_rule_count to the table: the record rules are all of k_rules but the last.
static_assert(std::size(k_rules) == k_record_rule_count + 1);

// `take` receives each rule's place in k_rules with that rule's findings; the reference sheet
// check is not run.
void validate_project_records(const model::Project& project, const std::optional<fs::path>& project_root,
                              const RecordFindingsSink& take) {
  run_rules_on_two_threads(std::span(k_rules).first(k_record_rule_count), project, project_root, take);
}

}  // namespace korvel::logic
