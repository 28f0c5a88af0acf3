#include "korvel/logic/validate_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvel/storage/init.hpp"

namespace fs = std::filesystem;
using namespace korvel::logic;

namespace {

const std::string k_parsing = "Parsing project structure...";
const std::string k_checking = "Running semantic validation (SSOT)...";

}  // namespace

// The step lines come before each step, the checks run only when asked, and a store that cannot
// be parsed is an outcome that stops before the checks.
TEST(ValidateStore, StepsChecksAndParseIssues) {
  struct Case {
    const char* name;
    const char* columns;
    bool check;
    std::vector<std::string> lines;
    bool parse_issues;
    bool checked;
    bool errors;
  };
  const Case cases[] = {
      {"checked",
       R"({"QualifiedTable": "public.zz", "Column": "id", "Type": "BIGINT"})",
       true,
       {k_parsing, k_checking},
       false,
       true,
       true},
      {"parsed only",
       R"({"QualifiedTable": "public.zz", "Column": "id", "Type": "BIGINT"})",
       false,
       {k_parsing},
       false,
       false,
       false},
      {"parse issue",
       R"({"QualifiedTable": "public.zz", "Column": "id", "Type": 5})",
       true,
       {k_parsing},
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    const fs::path root = fs::temp_directory_path() / ("korvel_validate_store_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    korvel::storage::initialize_project(root);
    std::ofstream(root / ".korvel" / "data" / "columns.jsonl") << c.columns << "\n";

    std::vector<std::string> lines;
    ValidateRequest request;
    request.project_root = root;
    request.check = c.check;
    request.progress.message = [&](std::string_view line) { lines.emplace_back(line); };
    const ValidateOutcome outcome = validate_store(request);

    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(outcome.parse_issues.has_value(), c.parse_issues) << c.name;
    EXPECT_EQ(outcome.checked, c.checked) << c.name;
    // The column's table does not exist: an error once the checks run.
    EXPECT_EQ(!outcome.errors.empty(), c.errors) << c.name;
    fs::remove_all(root);
  }
}
