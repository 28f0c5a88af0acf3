// Database validation benchmark: validate_db over the 5,000-table schema of bench_catalog
// (database korvel_bench, schema bench_big), next to the bulk catalog read alone. Writes a
// matching SSOT project into a temporary directory first. Needs the test server
// (eval "$(tests/support/pg_server.sh start)") and the schema that bench_catalog builds; without
// either it says so and exits 0.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/db/catalog.hpp"
#include "korvel/db/db_validation.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/storage/sheet_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvel::util::Json;
using korvel::util::JsonObject;

// Must equal the table count of the database schema. main checks the catalog's table count against
// it before running.
constexpr int k_tables = 5000;
const std::string k_schema = "bench_big";
const std::string k_database = "korvel_bench";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns nullopt if any of the four variables is unset. atoll turns a non-numeric port into 0.
// The database and default schema are fixed to the benchmark's constants.
std::optional<korvel::storage::KorvelDbConfig> server_config() {
  const char* names[] = {"KORVEL_TEST_PG_HOST", "KORVEL_TEST_PG_PORT", "KORVEL_TEST_PG_USER",
                         "KORVEL_TEST_PG_PASSWORD"};
  for (const char* name : names) {
    if (!std::getenv(name)) return std::nullopt;
  }
  korvel::storage::KorvelDbConfig config;
  config.host = std::getenv("KORVEL_TEST_PG_HOST");
  config.port = std::atoll(std::getenv("KORVEL_TEST_PG_PORT"));
  config.user = std::getenv("KORVEL_TEST_PG_USER");
  config.password = std::getenv("KORVEL_TEST_PG_PASSWORD");
  config.database = k_database;
  config.validation.default_schema = k_schema;
  return config;
}

// Builds one row of the columns sheet. "1" sets a flag and an empty string leaves it unset.
// QualifiedColumn is derived, e.g. "bench_big.t_00007" and "code" give "bench_big.t_00007.code".
JsonObject column(const std::string& table, const std::string& name, const std::string& type,
                  const std::string& not_null = "", const std::string& pk = "", const std::string& fk = "",
                  const std::string& default_value = "", const std::string& check = "") {
  return JsonObject{{"QualifiedTable", table},
                    {"Column", name},
                    {"Type", type},
                    {"TypeHint", ""},
                    {"Not NULL", not_null},
                    {"PK", pk},
                    {"Unique", ""},
                    {"FK", fk},
                    {"Default", default_value},
                    {"CheckRule", check},
                    {"Description", ""},
                    {"QualifiedColumn", table + "." + name},
                    {"Color", ""}};
}

// The SSOT of the schema gen_big_schema.hpp creates. The expression index (lower(name)) has no
// SSOT form and is reported as an extra index, one warning per table.
void write_project(const fs::path& root) {
  std::vector<JsonObject> tables, columns, indexes, enums;
  for (int i = 0; i < k_tables; ++i) {
    const std::string t = fmt::format("t_{:05}", i);
    const std::string q = k_schema + "." + t;
    // Each foreign key points at the previous table's id, and table 0 points at itself. For
    // example, i = 7 gives bench_big.t_00006.id and i = 0 gives bench_big.t_00000.id.
    const std::string parent = fmt::format("{}.t_{:05}.id", k_schema, i == 0 ? 0 : i - 1);
    tables.push_back(JsonObject{{"Schema", k_schema},
                                {"Table", t},
                                {"Domain", "bench"},
                                {"Description", ""},
                                {"QualifiedTable", q},
                                {"Color", ""}});
    columns.push_back(column(q, "id", "bigserial", "", "1"));
    columns.push_back(column(q, "code", "varchar(32)", "1"));
    columns.push_back(column(q, "name", "text"));
    // Refers to the non_negative check rule written to tech.checks at the end of this function.
    columns.push_back(column(q, "amount", "numeric(12,2)", "", "", "", "", "non_negative"));
    // One enum type serves 50 tables: table 123 uses 123 / 50 = 2, so status_002.
    columns.push_back(column(q, "status", fmt::format("{}.status_{:03}", k_schema, i / 50), "1"));
    columns.push_back(column(q, "parent_id", "bigint", "", "", parent));
    columns.push_back(column(q, "created_at", "timestamptz", "1", "", "", "now()"));
    columns.push_back(column(q, "payload", "jsonb"));
    columns.push_back(column(q, "ext_id", "uuid"));
    columns.push_back(column(q, "flag", "boolean", "", "", "", "false"));
    indexes.push_back(
        JsonObject{{"IndexName", t + "_code_idx"}, {"Columns", q + ".code"}, {"Unique", ""}, {"Where", ""}});
    // The Where text restates the partial index condition so it can be compared with the database
    // index.
    indexes.push_back(JsonObject{{"IndexName", t + "_parent_idx"},
                                 {"Columns", q + ".parent_id"},
                                 {"Unique", ""},
                                 {"Where", "WHERE parent_id IS NOT NULL"}});
  }
  // Ceiling division gives one type per started block of 50 tables: (5000 + 49) / 50 = 100 types,
  // each with 4 values, so 400 rows. QualifiedEnum is left empty.
  for (int e = 0; e < (k_tables + 49) / 50; ++e) {
    for (const char* label : {"new", "active", "closed", "archived"}) {
      enums.push_back(JsonObject{{"Schema", k_schema},
                                 {"EnumType", fmt::format("status_{:03}", e)},
                                 {"EnumValue", label},
                                 {"QualifiedEnum", ""},
                                 {"Description", ""}});
    }
  }
  // Writes the sheets under root. main creates the .korvel/data directory before calling this.
  korvel::storage::write_sheet_rows(root, "tables", tables);
  korvel::storage::write_sheet_rows(root, "columns", columns);
  korvel::storage::write_sheet_rows(
      root, "domains",
      std::vector<JsonObject>{JsonObject{{"Domain", "bench"}, {"Description", ""}, {"Color", ""}}});
  korvel::storage::write_sheet_rows(root, "tech.indexes", indexes);
  korvel::storage::write_sheet_rows(root, "tech.enums", enums);
  korvel::storage::write_sheet_rows(
      root, "tech.checks",
      std::vector<JsonObject>{JsonObject{{"CheckRule", "non_negative"},
                                         {"ExpressionTemplate", "{column} >= 0::numeric"},
                                         {"Description", ""}}});
}

// Takes the upper-middle element and does not average. Here each list holds exactly 3 runs, so it
// is the true middle.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  auto config = server_config();
  // A missing server is reported and exits 0, so a run without the database does not count as a
  // failure.
  if (!config) {
    fmt::print(
        "bench_validate_db: KORVEL_TEST_PG_* not set; start the server with "
        "eval \"$(tests/support/pg_server.sh start)\"\n");
    return 0;
  }
  // The process id in the name keeps concurrent runs out of each other's directories.
  const fs::path root = fs::temp_directory_path() / fmt::format("korvel-bench-validate-db-{}", ::getpid());
  try {
    // Dereferencing the optionals is sound because server_config returns a config only after
    // setting all four fields.
    korvel::db::ConnectionSettings settings{*config->host, static_cast<int>(*config->port), k_database,
                                            *config->user, *config->password};
    auto conn = korvel::db::Connection::open(settings);
    // Counts ordinary tables (relkind 'r') in the schema. Any count other than k_tables is treated
    // as an unbuilt schema and exits 0 before any directory is made.
    const auto count = conn.query(
        "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relkind = 'r'",
        {k_schema});
    if (std::stoi(std::string(count.text(0, 0))) != k_tables) {
      fmt::print("bench_validate_db: schema {} not built; run bench_catalog first\n", k_schema);
      return 0;
    }

    fs::create_directories(root / ".korvel" / "data");
    write_project(root);
    const auto parse_start = Clock::now();
    // Parsed once outside the timed loop, so validate_db's time does not include the SSOT parse.
    const korvel::model::Project project = korvel::logic::parse_project(root);
    fmt::print("SSOT: {} tables, {} columns, {} indexes ({:.2f} s to parse)\n", project.tables.size(),
               project.columns.size(), project.tech_indexes.size(), seconds_since(parse_start));

    std::vector<double> catalog_times, validate_times, sheet_times;
    std::size_t findings = 0, errors = 0;
    // Three runs, each timing the catalog read, the raw sheet read and validate_db separately, in
    // that order.
    for (int run = 0; run < 3; ++run) {
      auto start = Clock::now();
      const auto catalog = korvel::db::read_schema_catalog(conn, k_schema);
      catalog_times.push_back(seconds_since(start));

      start = Clock::now();
      // Timed on its own because the output presents this read as a part of validate_db's cost.
      const auto raw_columns = korvel::storage::read_sheet_rows(root, "columns");
      sheet_times.push_back(seconds_since(start));

      start = Clock::now();
      // Per the output label, this call opens its own connection and reads the catalog itself,
      // independent of conn and catalog above.
      const auto found = korvel::db::validate_db(project, root, *config, config->validation);
      validate_times.push_back(seconds_since(start));
      // Overwritten on every run, so the counts printed are those of the last run.
      findings = found.size();
      errors = static_cast<std::size_t>(std::count_if(found.begin(), found.end(), [](const auto& d) {
        return d.severity == korvel::logic::Severity::error;
      }));
      // The first error's code and message are printed only on the first run, to avoid repeating
      // the same output.
      if (run == 0 && errors > 0) {
        for (const auto& d : found) {
          if (d.severity == korvel::logic::Severity::error) {
            fmt::print("  first error: {}: {}\n", d.code, d.message);
            break;
          }
        }
      }
    }
    const double catalog = median(catalog_times);
    const double validate = median(validate_times);
    fmt::print("findings per run: {} ({} errors; the expression index of each table is an extra index)\n",
               findings, errors);
    fmt::print("{:<44} median {:7.3f} s (3 runs)\n", "bulk catalog read (read_schema_catalog)", catalog);
    fmt::print("{:<44} median {:7.3f} s (3 runs)\n", "validate_db (connect, catalog, comparison)", validate);
    fmt::print("{:<44} median {:7.3f} s (3 runs)\n", "  of which: raw columns sheet read (defaults)",
               median(sheet_times));
    fmt::print("ratio validate_db / catalog read: {:.2f}\n", validate / catalog);
  } catch (const std::exception& error) {
    fmt::print(stderr, "bench_validate_db: {}\n", error.what());
    fs::remove_all(root);
    return 1;
  }
  // The temporary project is removed on success as well.
  fs::remove_all(root);
  return 0;
}
