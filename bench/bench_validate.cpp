// Validation of a large project against the floor of merely reading and parsing its JSONL
// files, in the same run.
//
// Usage: bench_validate PROJECT_DIR [ITERATIONS]
// PROJECT_DIR is made by bench/gen_synthetic_project.py (5,000 tables x 10 columns by default).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"

namespace fs = std::filesystem;

namespace {

// One timing of a callable: elapsed wall time from steady_clock and process CPU time, both in
// milliseconds.
struct Sample {
  double wall_ms;
  double cpu_ms;
};

// The CPU clock reads surround the wall clock reads. Process CPU time counts every thread of the
// process, so cpu_ms can exceed wall_ms when the work runs threads in parallel.
template <class F>
Sample measure(F&& work) {
  std::timespec cpu0{};
  std::timespec cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  auto t0 = std::chrono::steady_clock::now();
  work();
  auto t1 = std::chrono::steady_clock::now();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  // The nanosecond difference may be negative, and the seconds term makes up for it. For example,
  // 1.9 s to 2.1 s gives 1 * 1e3 + (-800,000,000 / 1e6) = 200 ms.
  double cpu = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu};
}

// Takes the vector by value, so sorting leaves the caller's series in run order. An even count
// averages the two middle values: {3, 1, 4, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Parallel wall and CPU lists with one entry per iteration, kept at equal length by add.
struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  void add(Sample s) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROJECT_DIR [ITERATIONS]\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  // atoi gives 0 for a non-numeric argument, and the value is clamped to at least 1, so median
  // always has a sample. The default is 7.
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<fs::path> files;
  // Only the .jsonl files directly in the data directory are read. Sorting them fixes the read
  // order from run to run.
  for (const auto& entry : fs::directory_iterator(korvel::storage::get_data_dir(root))) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());

  Series floor_series, parse_series, rules_series, total_series;
  std::size_t rows = 0;
  std::size_t findings = 0;
  std::size_t columns = 0;
  for (int i = 0; i < iterations; ++i) {
    floor_series.add(measure([&] {
      // Reset on every iteration so the printed row count is that of one pass, not a running
      // total.
      rows = 0;
      for (const auto& file : files) rows += korvel::storage::read_sheet_data(file).rows.size();
    }));
    // A fresh project on each iteration, so each parse builds from empty.
    korvel::model::Project project;
    Sample parse = measure([&] { project = korvel::logic::parse_project(root); });
    // Validates the project parsed just before it, timed apart from the parse.
    Sample rules = measure([&] { findings = korvel::logic::validate_project(project, root).size(); });
    columns = project.columns.size();
    parse_series.add(parse);
    rules_series.add(rules);
    // The total is the per-iteration sum of the parse and rules samples. Its median is therefore
    // not the sum of the two medians.
    total_series.add({parse.wall_ms + rules.wall_ms, parse.cpu_ms + rules.cpu_ms});
  }

  double floor_wall = median(floor_series.wall);
  double total_wall = median(total_series.wall);
  std::printf("project: %zu files, %zu rows, %zu columns, %zu findings, %d iterations\n", files.size(), rows,
              columns, findings, iterations);
  std::printf("%-34s %10s %10s\n", "median", "wall ms", "cpu ms");
  std::printf("%-34s %10.1f %10.1f\n", "read+parse JSONL (floor)", floor_wall, median(floor_series.cpu));
  std::printf("%-34s %10.1f %10.1f\n", "parse_project", median(parse_series.wall), median(parse_series.cpu));
  std::printf("%-34s %10.1f %10.1f\n", "validate_project (13 rules)", median(rules_series.wall),
              median(rules_series.cpu));
  std::printf("%-34s %10.1f %10.1f\n", "parse + validate", total_wall, median(total_series.cpu));
  // For example, a floor of 200 ms and a total of 500 ms print 2.50x.
  std::printf("ratio to floor: wall %.2fx, cpu %.2fx (target <= 3x, total < 1000 ms)\n",
              total_wall / floor_wall, median(total_series.cpu) / median(floor_series.cpu));

  // One pass per rule, to see where the time goes.
  korvel::model::Project project = korvel::logic::parse_project(root);
  using Rule = std::vector<korvel::logic::ValidationError> (*)(const korvel::model::Project&,
                                                               const korvel::logic::RuleRoot&);
  // Each entry pairs a label with a rule function of the Rule signature. The loop below times each
  // one once against a single parsed project.
  const std::pair<const char*, Rule> rules[] = {
      {"unique names", &korvel::logic::validate_unique_names},
      {"qualified names", &korvel::logic::validate_qualified_names},
      {"table schemas", &korvel::logic::validate_table_schemas},
      {"field types", &korvel::logic::validate_field_types},
      {"boolean flags", &korvel::logic::validate_field_bool_flags},
      {"table domains", &korvel::logic::validate_table_domains},
      {"column tables", &korvel::logic::validate_column_tables},
      {"check rules", &korvel::logic::validate_check_rules},
      {"foreign keys", &korvel::logic::validate_foreign_keys},
      {"enum references", &korvel::logic::validate_enum_type_references},
      {"enum list sync", &korvel::logic::validate_enum_type_list_sync},
      {"indexes", &korvel::logic::validate_indexes},
      {"ref sheets", &korvel::logic::validate_ref_sheets},
  };
  std::printf("per rule (cpu ms, one pass):");
  for (const auto& [label, rule] : rules) {
    // The root is wrapped as an optional path and passed as the RuleRoot argument.
    std::optional<fs::path> rule_root = root;
    // The findings are discarded; only the CPU time of the single, unrepeated pass is printed.
    Sample s = measure([&] { rule(project, rule_root); });
    std::printf(" %s=%.1f", label, s.cpu_ms);
  }
  std::printf("\n");
  return 0;
}
