/*
 * Tests for the single-source-of-truth manifest helpers. Snapshot times must be exact UTC
 * instants. schema_payload picks the schema parts of a project and canonical_json serializes them
 * with sorted keys and fixed escaping. schema_fingerprint digests that text so only
 * schema-relevant changes alter it. Building a manifest checks its snapshot time before touching
 * the project.
 */
#include "korvel/logic/ssot_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace korvel::logic;
using korvel::model::Column;
using korvel::model::Index;
using korvel::model::Project;
using korvel::model::Table;

namespace fs = std::filesystem;

TEST(SnapshotAt, AcceptsOnlyRealUtcTimes) {
  struct Case {
    const char* value;
    bool ok;
  };
  // Only the form YYYY-MM-DDTHH:MM:SSZ passes, with real calendar days: 1900 is not a leap year
  // but 2000 is. Offsets, fractions, a space separator, hour 24 and second 60 are refused.
  const Case cases[] = {
      {"2024-02-29T23:59:59Z", true},       {"2023-02-29T00:00:00Z", false},
      {"2024-02-30T00:00:00Z", false},      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:60Z", false},      {"2024-01-01T00:60:00Z", false},
      {"2024-13-01T00:00:00Z", false},      {"2024-00-10T00:00:00Z", false},
      {"2024-01-01T00:00:00+00:00", false}, {"2024-01-01T00:00:00.5Z", false},
      {"2024-01-01 00:00:00Z", false},      {"", false},
      {"1900-02-29T00:00:00Z", false},      {"2000-02-29T00:00:00Z", true},
      {"2024-04-31T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_snapshot_at(c.value), c.ok) << c.value;
  EXPECT_TRUE(is_valid_snapshot_at(utc_iso_now()));
}

TEST(Fingerprint, EmptyProjectSerialisesSortedKeys) {
  Project empty;
  // An empty project still gives all five arrays, keys in sorted order.
  EXPECT_EQ(canonical_json(schema_payload(empty)),
            R"({"check_rules":[],"columns":[],"tables":[],"tech_enums":[],"tech_indexes":[]})");
}

TEST(Fingerprint, CanonicalEscapesAndUtf8) {
  korvel::util::Json v = korvel::util::JsonObject{{"b", "é/\x7f\u2028\"\\\n\x01"}, {"a", true}};
  EXPECT_EQ(canonical_json(v), "{\"a\":true,\"b\":\"é/\x7f\u2028\\\"\\\\\\n\\u0001\"}");
}

namespace {
Project sample() {
  Project p;
  p.tables.push_back(Table{"sales", "orders", "core", "Заказы", "sales.orders", ""});
  p.tables.push_back(Table{"crm", "users", "core", "", "crm.users", ""});
  Column c1;
  c1.qualified_table = "sales.orders";
  c1.column = "id";
  c1.type = "bigint";
  c1.pk = "1";
  Column c2;
  c2.qualified_table = "sales.orders";
  c2.column = "note";
  c2.type = "text";
  c2.description = "описание";
  p.columns = {c1, c2};
  p.tech_indexes.push_back(Index{"ix_orders", "sales.orders.id, sales.orders.note", "", ""});
  return p;
}
}  // namespace

TEST(Fingerprint, StableUnderReorderingAndCosmetics) {
  Project a = sample();
  std::string base = schema_fingerprint(a);
  // The fingerprint is 64 characters long.
  EXPECT_EQ(base.size(), 64u);

  Project reordered = sample();
  std::swap(reordered.tables[0], reordered.tables[1]);
  std::swap(reordered.columns[0], reordered.columns[1]);
  // Table and column order does not change the fingerprint.
  EXPECT_EQ(schema_fingerprint(reordered), base);

  Project cosmetic = sample();
  cosmetic.tables[0].description = "changed";
  cosmetic.columns[1].color = "FF0000";
  cosmetic.columns[0].type = "  bigint ";
  cosmetic.columns[0].qualified_column = "x";
  // Descriptions, colors, whitespace around a type and qualified_column are ignored.
  EXPECT_EQ(schema_fingerprint(cosmetic), base);

  Project flag = sample();
  flag.columns[0].not_null = "1";  // PK already makes it non-nullable
  EXPECT_EQ(schema_fingerprint(flag), base);

  Project tokens = sample();
  tokens.tech_indexes[0].columns = "sales.orders.note, sales.orders.id";
  // Column order inside an index does change the fingerprint.
  EXPECT_NE(schema_fingerprint(tokens), base);

  Project nullable = sample();
  nullable.columns[1].not_null = "yes";
  // not_null on a non-PK column is schema-relevant, unlike on the PK column above.
  EXPECT_NE(schema_fingerprint(nullable), base);
}

TEST(Manifest, RejectsBadSnapshotBeforeReadingProject) {
  // The path does not exist, so the invalid_argument can only come from the snapshot check made
  // before any reading.
  EXPECT_THROW(build_ssot_manifest("/nonexistent/project", std::string("2024-02-30T00:00:00Z")),
               std::invalid_argument);
}
