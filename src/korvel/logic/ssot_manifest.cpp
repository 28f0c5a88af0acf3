/*
 * Computes a fingerprint of a project's schema and wraps it in a manifest JSON object.
 * schema_payload extracts trimmed table, column, check, enum and index fields and sorts each list
 * by fixed keys, so row order in the sheets mostly does not change the result. canonical_json
 * serialises that with sorted keys and no whitespace, and schema_fingerprint hashes the text with
 * SHA-256. build_ssot_manifest checks or generates the snapshot time before parsing the project,
 * then stamps the fingerprint, time and versions.
 */
#include "korvel/logic/ssot_manifest.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "korvel/logic/parser.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/sha256.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::logic {
namespace {

using util::Json;
using util::JsonArray;
using util::JsonObject;

std::string trimmed(const std::string& s) { return util::py_strip(s); }

// Compares payload records by the texts of `keys`, in order; arrays compare element-wise with a
// proper prefix first. Strings compare by code point, which is byte order in UTF-8.
bool less_by(const Json& a, const Json& b, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& x = a.as_object().at(key);
    const Json& y = b.as_object().at(key);
    if (x.is_array()) {
      const auto& xa = x.as_array();
      const auto& ya = y.as_array();
      std::size_t n = std::min(xa.size(), ya.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (xa[i].as_string() != ya[i].as_string()) return xa[i].as_string() < ya[i].as_string();
      }
      if (xa.size() != ya.size()) return xa.size() < ya.size();
      continue;
    }
    if (x.as_string() != y.as_string()) return x.as_string() < y.as_string();
  }
  return false;
}

void sort_records(JsonArray& list, std::initializer_list<std::string_view> keys) {
  // Stable, so records equal on every sort key keep project order; for columns, rows differing
  // only in nullable, pk, unique or fk stay in input order.
  std::stable_sort(list.begin(), list.end(),
                   [&](const Json& a, const Json& b) { return less_by(a, b, keys); });
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Second resolution in UTC; the 32-byte buffer holds the 20 characters plus terminator for
// four-digit years.
std::string utc_iso_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool is_valid_snapshot_at(std::string_view value) {
  static const util::Regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$)");
  // \d in the pattern must only accept ASCII digits; the explicit check below keeps it so.
  if (!re.full_match(value)) return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (value.size() != 20 || value[i] < '0' || value[i] > '9') return false;
  }
  // stoi cannot fail here because every position read was checked to be an ASCII digit.
  auto num = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(value.substr(at, len))); };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
      second = num(17, 2);
  // Year 0000 and month or day 00 are rejected.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static const int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gains a day in leap years: 2024-02-29 passes, 2023-02-29 fails.
  int days = k_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day > days) return false;
  // A leap second such as :60 is rejected.
  return hour <= 23 && minute <= 59 && second <= 59;
}

// Every text field is trimmed, so surrounding whitespace in a cell does not change the
// fingerprint; domains, tech refs, schema legends and codes never reach the payload.
util::Json schema_payload(const model::Project& project) {
  JsonArray tables;
  for (const auto& t : project.tables) {
    tables.push_back(JsonObject{
        {"schema", trimmed(t.schema_name)}, {"table", trimmed(t.table)}, {"domain", trimmed(t.domain)}});
  }
  JsonArray columns;
  for (const auto& c : project.columns) {
    columns.push_back(JsonObject{{"qualified_table", trimmed(c.qualified_table)},
                                 {"column", trimmed(c.column)},
                                 {"type", trimmed(c.type)},
                                 {"nullable", c.nullable()},
                                 {"pk", c.is_pk()},
                                 {"unique", c.is_unique()},
                                 {"fk", trimmed(c.fk)},
                                 {"default", trimmed(c.default_)},
                                 {"check_rule", trimmed(c.check_rule)}});
  }
  JsonArray check_rules;
  for (const auto& r : project.check_rules) {
    check_rules.push_back(JsonObject{{"check_rule", trimmed(r.check_rule)},
                                     {"expression_template", trimmed(r.expression_template)}});
  }
  JsonArray enums;
  for (const auto& e : project.tech_enums) {
    enums.push_back(JsonObject{{"schema", trimmed(e.schema_name)},
                               {"enum_type", trimmed(e.enum_type)},
                               {"enum_value", trimmed(e.enum_value)}});
  }
  JsonArray indexes;
  for (const auto& ix : project.tech_indexes) {
    JsonArray cols;
    for (const auto& c : ix.columns_list()) cols.push_back(trimmed(c));
    indexes.push_back(JsonObject{{"schema", trimmed(ix.schema_name())},
                                 {"table", trimmed(ix.table())},
                                 {"index_name", trimmed(ix.index_name)},
                                 {"columns", std::move(cols)},
                                 {"unique", ix.is_unique()},
                                 {"where", trimmed(ix.where)}});
  }
  // Sorting after building gives an order independent of sheet row order.
  sort_records(tables, {"schema", "table", "domain"});
  sort_records(columns, {"qualified_table", "column", "type", "default", "check_rule"});
  sort_records(check_rules, {"check_rule", "expression_template"});
  sort_records(enums, {"schema", "enum_type", "enum_value"});
  sort_records(indexes, {"schema", "table", "index_name", "columns", "where"});
  return JsonObject{{"tables", std::move(tables)},
                    {"columns", std::move(columns)},
                    {"check_rules", std::move(check_rules)},
                    {"tech_enums", std::move(enums)},
                    {"tech_indexes", std::move(indexes)}};
}

// Sorted keys make member insertion order in the payload irrelevant to the hash.
std::string canonical_json(const util::Json& value) {
  util::JsonFormat f;
  f.item_separator = ",";
  f.key_separator = ":";
  f.sort_keys = true;
  return util::dump_json(value, f);
}

std::string schema_fingerprint(const model::Project& project) {
  return util::sha256_hex(canonical_json(schema_payload(project)));
}

// Parses every sheet, so any read or parse failure propagates before a hash is made.
std::string schema_fingerprint(const std::filesystem::path& project_root) {
  return schema_fingerprint(parse_project(project_root));
}

std::string manifest_generator_version() { return KORVEL_VERSION; }

util::Json build_ssot_manifest(const std::filesystem::path& project_root,
                               const std::optional<std::string>& snapshot_at) {
  // An empty string is treated like an absent value and replaced by the current time, which is
  // validated too.
  std::string at = snapshot_at && !snapshot_at->empty() ? *snapshot_at : utc_iso_now();
  // Thrown before the project is read, so a bad timestamp never costs a parse.
  if (!is_valid_snapshot_at(at)) throw std::invalid_argument(std::string(k_snapshot_at_format_message));
  std::string fingerprint = schema_fingerprint(project_root);
  return JsonObject{{"schema_version", k_manifest_schema_version},
                    {"schema_fingerprint", fingerprint},
                    {"snapshot_at", at},
                    {"source", "ssot"},
                    {"generator_version", manifest_generator_version()}};
}

}  // namespace korvel::logic
