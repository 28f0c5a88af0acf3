// Reads and writes a synthetic 50,000-row "columns" sheet and prints where the time goes:
// reading the bytes, splitting lines, parsing JSON, and the whole read_sheet_rows /
// write_sheet_rows calls (median of several runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/layout.hpp"
#include "korvel/storage/row_parser.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::util::Json;
using korvel::util::JsonObject;

// 50,000 rows, grouped 25 per table in synthetic_columns, gives 2,000 distinct tables.
constexpr int k_rows = 50000;
// Seven runs, so median_ms takes index 3 of the sorted times, the fourth smallest.
constexpr int k_runs = 7;

// CPU time of the whole process in milliseconds, counting all its threads.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Median CPU time of the runs: on a shared machine wall time mostly measures the neighbours.
double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < k_runs; ++i) {
    double start = cpu_ms();
    run();
    times.push_back(cpu_ms() - start);
  }
  // With k_runs = 7, index 3 is the true middle of the seven times.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Every 25 consecutive rows share a table: i = 52 gives table_2 and column_2. Types cycle through
// six values. The flags come from modulo tests, so row 0 has Not NULL, PK, FK and Default all set.
// Every even row has a non-ASCII description.
std::vector<JsonObject> synthetic_columns() {
  std::vector<JsonObject> rows;
  rows.reserve(k_rows);
  const char* types[] = {"BIGINT",        "VARCHAR(255)", "TEXT", "TIMESTAMP WITH TIME ZONE",
                         "NUMERIC(12,2)", "BOOLEAN"};
  for (int i = 0; i < k_rows; ++i) {
    std::string table = "public.table_" + std::to_string(i / 25);
    std::string column = "column_" + std::to_string(i % 25);
    JsonObject row;
    row.set("QualifiedTable", Json(table));
    row.set("Column", Json(column));
    row.set("Type", Json(types[i % 6]));
    row.set("TypeHint", Json(""));
    row.set("Not NULL", Json(i % 3 == 0 ? "1" : ""));
    row.set("PK", Json(i % 25 == 0 ? "1" : ""));
    row.set("Unique", Json(""));
    row.set("FK", Json(i % 7 == 0 ? "public.table_0.column_0" : ""));
    row.set("Default", Json(i % 11 == 0 ? "now()" : ""));
    row.set("CheckRule", Json(""));
    row.set("Description",
            Json(i % 2 == 0 ? "Идентификатор записи " + std::to_string(i) : "Plain description"));
    row.set("QualifiedColumn", Json(table + "." + column));
    row.set("Color", Json(""));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

int main() {
  fs::path root =
      fs::temp_directory_path() / ("korvel-bench-store-" + std::to_string(std::random_device{}()));
  // The data directory must exist before write_sheet_rows runs. The random suffix keeps concurrent
  // runs apart.
  fs::create_directories(korvel::storage::get_data_dir(root));
  const auto rows = synthetic_columns();
  JsonObject meta;
  meta.set("sheet_index", Json(1));

  // Write is timed first because every later step reads the file it leaves; each of the seven runs
  // overwrites the same sheet.
  double write_ms = median_ms([&] {
    korvel::storage::SheetWriteOptions options;
    options.meta = meta;
    korvel::storage::write_sheet_rows(root, "columns", rows, options);
  });
  const fs::path path = korvel::storage::get_sheet_data_path(root, "columns");
  // Read once outside any timer, so the split and parse steps measure only in-memory work.
  const std::string bytes = korvel::util::read_file(path);

  double serialize_ms = median_ms([&] { (void)korvel::storage::serialize_sheet(rows, meta).size(); });
  double read_bytes_ms = median_ms([&] { (void)korvel::util::read_file(path).size(); });
  std::size_t lines = 0;
  // Counts only non-empty lines, so a blank line or a trailing newline adds nothing; "a\n\nb\n"
  // gives 2.
  double split_ms = median_ms([&] {
    lines = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      if (end == std::string::npos) end = bytes.size();
      lines += end > pos;
      pos = end + 1;
    }
  });
  double parse_ms = median_ms([&] {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      if (end == std::string::npos) end = bytes.size();
      if (end > pos) (void)korvel::util::parse_json(std::string_view(bytes).substr(pos, end - pos));
      pos = end + 1;
    }
  });
  std::size_t fast_rows = 0;
  // Adds the return value of try_parse_flat_row, so fast_rows counts the lines the fast path
  // accepted. One row object is reused across all lines.
  double fast_ms = median_ms([&] {
    fast_rows = 0;
    JsonObject row;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      if (end == std::string::npos) end = bytes.size();
      if (end > pos)
        fast_rows += korvel::storage::try_parse_flat_row(std::string_view(bytes).substr(pos, end - pos), row);
      pos = end + 1;
    }
  });
  // Keeping every result stops its destruction from landing inside the read timer. free_ms then
  // pops one result per run, seven pushes against seven pops, which times the destruction alone.
  std::vector<std::vector<JsonObject>> kept;
  kept.reserve(k_runs);
  double read_kept_ms = median_ms([&] { kept.push_back(korvel::storage::read_sheet_rows(root, "columns")); });
  double free_ms = median_ms([&] {
    if (!kept.empty()) kept.pop_back();
  });
  std::size_t read_rows = 0;
  // This read frees its result inside the timed lambda, so it includes the cost that read_kept_ms
  // leaves out.
  double read_ms = median_ms([&] { read_rows = korvel::storage::read_sheet_rows(root, "columns").size(); });

  std::printf("sheet store benchmark: %d rows, %zu lines, %.1f MB, median CPU time of %d runs\n", k_rows,
              lines, static_cast<double>(bytes.size()) / (1024.0 * 1024.0), k_runs);
  std::printf("  read_sheet_rows          %8.1f ms  (%zu rows)\n", read_ms, read_rows);
  std::printf("    reading the bytes      %8.1f ms\n", read_bytes_ms);
  std::printf("    splitting lines        %8.1f ms\n", split_ms);
  std::printf("    util::parse_json alone %8.1f ms\n", parse_ms);
  std::printf("    flat-row fast path     %8.1f ms  (%zu lines taken)\n", fast_ms, fast_rows);
  std::printf("    without freeing rows   %8.1f ms\n", read_kept_ms);
  std::printf("    freeing the rows       %8.1f ms\n", free_ms);
  std::printf("  write_sheet_rows         %8.1f ms\n", write_ms);
  std::printf("    serialising            %8.1f ms\n", serialize_ms);
  // The write median minus the serialise median, taken from separate runs, so it is only an
  // estimate of the I/O share.
  std::printf("    file write + fsync     %8.1f ms\n", write_ms - serialize_ms);
  fs::remove_all(root);
  return 0;
}
