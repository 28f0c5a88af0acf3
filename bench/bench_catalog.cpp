// Catalog benchmark: the bulk catalog queries over a 5,000-table schema, and streaming a
// 200,000-row table. Needs the test server (eval "$(tests/support/pg_server.sh start)");
// without KORVEL_TEST_PG_* it says so and exits 0.
//
//   bench_catalog             build the schema once (kept in database korvel_bench), then time
//   bench_catalog --rebuild   drop and rebuild the schema first
//   bench_catalog --sql       print the schema's SQL and exit

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "gen_big_schema.hpp"
#include "korvel/db/catalog.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Both the number of tables generate_big_schema is asked for and the exact count schema_ready
// expects, so changing it makes the next run rebuild the schema.
constexpr int k_tables = 5000;
// Row count of public.bench_rows, passed as the upper bound of generate_series, so ids run 1 to
// 200,000.
constexpr int k_rows = 200000;
// Schema that holds the generated tables; schema_ready counts its tables and read_schema_catalog
// reads it back.
const std::string k_schema = "bench_big";
// The benchmark works in its own database, separate from the one named by KORVEL_TEST_PG_DB, so
// main can drop and recreate it.
const std::string k_database = "korvel_bench";

// Uses steady_clock, so clock adjustments during a run do not skew the result; returns fractional
// seconds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// All five variables must be set; if any one is missing the result is nullopt and main skips the
// benchmark with exit code 0. The port goes through atoi, so a non-numeric value becomes 0.
std::optional<korvel::db::ConnectionSettings> server_settings() {
  const char* names[] = {"KORVEL_TEST_PG_HOST", "KORVEL_TEST_PG_PORT", "KORVEL_TEST_PG_USER",
                         "KORVEL_TEST_PG_PASSWORD", "KORVEL_TEST_PG_DB"};
  for (const char* name : names) {
    if (!std::getenv(name)) return std::nullopt;
  }
  korvel::db::ConnectionSettings s;
  s.host = std::getenv("KORVEL_TEST_PG_HOST");
  s.port = std::atoi(std::getenv("KORVEL_TEST_PG_PORT"));
  s.user = std::getenv("KORVEL_TEST_PG_USER");
  s.password = std::getenv("KORVEL_TEST_PG_PASSWORD");
  s.database = std::getenv("KORVEL_TEST_PG_DB");
  return s;
}

// Ready only when the schema holds exactly k_tables ordinary tables (relkind 'r') and bench_rows
// exists. A partly built schema, such as one with 4,999 tables, counts as not ready and leads to a
// full rebuild. to_regclass yields NULL for a missing table instead of raising an error, so the
// second query returns "f".
bool schema_ready(korvel::db::Connection& conn) {
  const auto r = conn.query(
      "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relkind = 'r'",
      {k_schema});
  const auto rows = conn.query("SELECT to_regclass('public.bench_rows') IS NOT NULL");
  // count(*) arrives as text, for example "5000", so it is converted with stoi before the
  // comparison.
  return std::stoi(std::string(r.text(0, 0))) == k_tables && rows.text(0, 0) == "t";
}

// Expects an empty database; main calls it only right after recreating one. Each SQL piece the
// generator hands to the callback runs as its own script.
void build(korvel::db::Connection& conn) {
  const auto start = Clock::now();
  korvel::bench::generate_big_schema(k_schema, k_tables, 10,
                                     [&](const std::string& sql) { conn.execute_script(sql); });
  // Each row derives from g; for g = 4 the row is id 4, name 'name 4', amount 5.00, created_at
  // four minutes before now, and even true. ANALYZE runs so the planner has statistics before the
  // timed reads.
  conn.execute_script(
      "DROP TABLE IF EXISTS public.bench_rows;"
      "CREATE TABLE public.bench_rows AS SELECT g AS id, 'name ' || g AS name, "
      "(g * 1.25)::numeric(12, 2) AS amount, now() - g * interval '1 minute' AS created_at, "
      "g % 2 = 0 AS even FROM generate_series(1, " +
      std::to_string(k_rows) +
      ") g;"
      "ANALYZE public.bench_rows");
  fmt::print("built schema {} ({} tables) and public.bench_rows ({} rows) in {:.1f} s\n", k_schema, k_tables,
             k_rows, seconds_since(start));
}

// User plus system CPU time of this process, in seconds. For example, 1 s 300,000 us of user time
// plus 200,000 us of system time gives 1.5.
double client_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time of the server process serving the connection (readable when the server runs on
// this machine and /proc allows it); -1 otherwise. Under a loaded machine wall time says
// little, CPU time stays comparable.
double server_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in parentheses may itself contain spaces or ')', so parsing resumes after the
  // last ')'. The +2 skips ") " and leaves the state field, field 3, first.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the state field comes first in the substring; fields 14 and 15
  // are utime and stime, in clock ticks.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  // Converts ticks to seconds; 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes times by value so sorting leaves the caller's vector untouched. The median is the element
// at size/2, which is the upper middle when the count is even (4 runs give index 2).
void report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  fmt::print("{:<52} min {:7.3f} s   median {:7.3f} s   ({} runs)\n", what, times.front(),
             times[times.size() / 2], times.size());
}

}  // namespace

int main(int argc, char** argv) {
  bool rebuild = false;
  // --sql returns as soon as it is seen, even after --rebuild; unrecognised arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sql") == 0) {
      // Prints the SQL without contacting the server, so this works without the KORVEL_TEST_PG_*
      // variables.
      korvel::bench::generate_big_schema(k_schema, k_tables, 10,
                                         [](const std::string& sql) { std::cout << sql; });
      return 0;
    }
    if (std::strcmp(argv[i], "--rebuild") == 0) rebuild = true;
  }
  auto settings = server_settings();
  if (!settings) {
    fmt::print(
        "bench_catalog: KORVEL_TEST_PG_* not set; start the server with "
        "eval \"$(tests/support/pg_server.sh start)\"\n");
    return 0;
  }
  try {
    // Keeps the original database name for the admin connection, because PostgreSQL will not drop
    // the database a session is connected to.
    const auto admin_settings = *settings;
    settings->database = k_database;
    bool ready = false;
    if (!rebuild) {
      try {
        // A missing benchmark database makes open throw DbConnectError, which is handled just
        // below. Any other DbError reaches the outer catch and gives exit code 1.
        auto probe = korvel::db::Connection::open(*settings);
        ready = schema_ready(probe);
      } catch (const korvel::db::DbConnectError&) {
        ready = false;  // no benchmark database yet
      }
    }
    if (!ready) {
      // A rebuild starts from a new database: dropping 5,000 tables in one transaction would
      // exceed the server's lock table.
      auto admin = korvel::db::Connection::open(admin_settings);
      admin.execute_script("DROP DATABASE IF EXISTS " + korvel::db::quote_ident(k_database));
      admin.execute_script("CREATE DATABASE " + korvel::db::quote_ident(k_database));
    }
    // Opened only after the database may have been recreated, so it always points at the current
    // korvel_bench.
    auto conn = korvel::db::Connection::open(*settings);
    if (!ready) build(conn);

    // Keep all server work in the one process whose CPU time is measured.
    conn.execute_script("SET max_parallel_workers_per_gather TO 0");
    // The backend pid of this session, so server_cpu_seconds reads the /proc entry of the process
    // that does the catalog work.
    const int backend = std::stoi(std::string(conn.query("SELECT pg_backend_pid()").text(0, 0)));
    std::vector<double> catalog_times, server_cpu, client_cpu;
    korvel::db::SchemaCatalog snapshot;
    // Five timed reads; snapshot keeps only the last one, for the counts printed below. When /proc
    // is unreadable, server_before is -1, no server sample is stored and the server line is not
    // printed.
    for (int run = 0; run < 5; ++run) {
      const double server_before = server_cpu_seconds(backend);
      const double client_before = client_cpu_seconds();
      const auto start = Clock::now();
      snapshot = korvel::db::read_schema_catalog(conn, k_schema);
      catalog_times.push_back(seconds_since(start));
      client_cpu.push_back(client_cpu_seconds() - client_before);
      if (server_before >= 0) server_cpu.push_back(server_cpu_seconds(backend) - server_before);
    }
    // A primary key with columns is counted both as an index and as a constraint.
    std::size_t columns = 0, indexes = 0, constraints = 0;
    for (const auto& t : snapshot.tables) {
      columns += t.columns.size();
      indexes += t.indexes.size() + (t.primary_key.columns.empty() ? 0 : 1);
      constraints += t.foreign_keys.size() + t.unique_constraints.size() + t.check_constraints.size() +
                     (t.primary_key.columns.empty() ? 0 : 1);
    }
    fmt::print("schema {}: {} tables, {} columns, {} indexes, {} constraints, {} enums\n", k_schema,
               snapshot.tables.size(), columns, indexes, constraints, snapshot.enums.size());
    report("bulk catalog read (read_schema_catalog), wall", catalog_times);
    if (!server_cpu.empty()) report("  server CPU", server_cpu);
    report("  client CPU", client_cpu);

    std::vector<double> row_times;
    std::size_t rows = 0;
    // Three streaming runs; rows is reset at the start of each run, so the printed count comes
    // from the last run.
    for (int run = 0; run < 3; ++run) {
      rows = 0;
      const auto start = Clock::now();
      korvel::db::for_each_row(conn, "public", "bench_rows", {},
                               [&](const std::vector<korvel::util::Json>&) { ++rows; });
      row_times.push_back(seconds_since(start));
    }
    report(fmt::format("stream {} rows (5 typed columns)", rows).c_str(), row_times);
  } catch (const korvel::db::DbError& error) {
    fmt::print(stderr, "bench_catalog: {}\n", error.what());
    return 1;
  }
  return 0;
}
