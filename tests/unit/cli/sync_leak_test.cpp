// `korvel sync` in a process that goes on (the terminal UI's case) frees everything it made,
// whichever way it ends; the command line lets it leave its large structures to the end of the
// process instead.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/live_blocks.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/parser.hpp"
#include "korvel/util/exit_arena.hpp"
#include "korvel/util/files.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;
using korvel::testing::live_blocks;

// Runs a command in this process, its output dropped, and waits for the work it left running
// (the previous data directory is removed on a thread of its own).
int run(const std::vector<std::string>& words) {
  ParseResult parsed = parse_command_line(words);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int status = dispatch(parsed.args);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  util::wait_for_background_work();
  return status;
}

void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << '\n';
}

// A project whose workbook was written from a small store, made the current directory.
class SyncLeaks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    m_root = fs::temp_directory_path() / ("korvel-sync-leak-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_root);
    m_previous = fs::current_path();
    fs::current_path(m_root);
    ASSERT_EQ(run({"init"}), 0);
  }
  void TearDown() override {
    util::set_exit_freeing(util::ExitFreeing::free_now);
    fs::current_path(m_previous);
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  void write_store(const std::vector<std::string>& extra_columns) {
    const fs::path data = m_root / ".korvel" / "data";
    write_lines(data / "domains.jsonl", {R"({"Domain": "core", "Description": "Core", "Color": "S01"})"});
    write_lines(data / "tech.ref.jsonl",
                {R"({"TableSchema": "sales", "BoolList": "1", "Type": "BIGINT"})",
                 R"j({"TableSchema": "public", "BoolList": "", "Type": "VARCHAR(50)"})j"});
    write_lines(data / "ref.tref_code.jsonl",
                {R"({"code_cd": "A", "code_type_cd": "doc", "code_nm": "Alpha"})"});
    std::vector<std::string> tables = {
        R"({"Schema": "public", "Table": "tref_code", "Domain": "core", "QualifiedTable": "public.tref_code"})"};
    std::vector<std::string> columns = extra_columns;
    for (const char* column : {"code_cd", "code_type_cd", "code_nm"}) {
      columns.push_back(R"({"QualifiedTable": "public.tref_code", "Column": ")" + std::string(column) +
                        R"j(", "Type": "VARCHAR(50)"})j");
    }
    for (int i = 0; i < 20; ++i) {
      const std::string t = "t" + std::to_string(i);
      tables.push_back(R"({"Schema": "sales", "Table": ")" + t +
                       R"(", "Domain": "core", "Description": "", "QualifiedTable": "sales.)" + t + R"("})");
      columns.push_back(R"({"QualifiedTable": "sales.)" + t +
                        R"(", "Column": "id", "Type": "BIGINT", "Not NULL": "1", "PK": "1"})");
      columns.push_back(R"({"QualifiedTable": "sales.)" + t +
                        R"j(", "Column": "name", "Type": "VARCHAR(50)"})j");
    }
    write_lines(data / "tables.jsonl", tables);
    write_lines(data / "columns.jsonl", columns);
    ASSERT_EQ(run({"xlsx"}), 0);
  }

  fs::path m_root;
  fs::path m_previous;
};

TEST_F(SyncLeaks, ASecondSyncLeavesNothingBehindInAProcessThatGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_columns;
    int status;
  };
  const Case cases[] = {
      {"valid store", {}, 0},
      {"validation errors", {R"({"QualifiedTable": "sales.missing", "Column": "x", "Type": "BIGINT"})"}, 1},
      {"rows that do not parse", {R"({"QualifiedTable": "sales.t0", "Column": "bad", "Type": 5})"}, 1},
  };
  for (const Case& c : cases) {
    write_store(c.extra_columns);
    // The first run may fill caches that stay for the next.
    ASSERT_EQ(run({"sync"}), c.status) << c.name;
    const long long before = live_blocks();
    ASSERT_EQ(run({"sync"}), c.status) << c.name;
    EXPECT_EQ(live_blocks(), before) << c.name;
  }
}

TEST_F(SyncLeaks, TheCommandLineMayLeaveTheProjectToTheEndOfTheProcess) {
  if (!korvel::testing::live_blocks_counted()) GTEST_SKIP() << "blocks are not counted here";
  write_store({});
  ASSERT_EQ(run({"sync"}), 0);
  const long long before = live_blocks();
  util::set_exit_freeing(util::ExitFreeing::leave_to_exit);
  ASSERT_EQ(run({"sync"}), 0);
  // The records of 20 tables and 40 columns, and the rows they were parsed from, at least.
  EXPECT_GT(live_blocks(), before + 60);
  util::set_exit_freeing(util::ExitFreeing::free_now);
  EXPECT_EQ(live_blocks(), before);
}

}  // namespace
}  // namespace korvel::cli
