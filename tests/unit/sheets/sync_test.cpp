#include "korvel/sheets/sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../storage/temp_dir.hpp"
#include "korvel/sheets/xlsx_command.hpp"
#include "korvel/storage/init.hpp"

namespace fs = std::filesystem;
namespace sheets = korvel::sheets;
using korvel::logic::ValidationError;

namespace {

// A fresh project in a temporary directory, removed with everything in it.
struct TempProject {
  korvel::storage::testing::TempDir dir;
  const fs::path& root = dir.path();
  TempProject() { korvel::storage::initialize_project(root); }
  void write(const std::string& sheet, const std::string& text) const {
    std::ofstream(root / ".korvel" / "data" / (sheet + ".jsonl")) << text;
  }
};

}  // namespace

// The findings sink sees every finding once, on whatever thread made it: its batches, taken in
// order, are exactly the outcome's findings, so a caller that formats them there prints what
// the outcome holds.
TEST(SyncWorkbook, FindingBatchesInOrderAreTheOutcomesFindings) {
  TempProject project;
  // An unknown schema, type and domain and a foreign key to a missing column: findings of
  // several rules.
  project.write("domains", R"j({"Domain": "d0", "Description": "", "Color": "S01"})j"
                           "\n");
  project.write(
      "tables",
      R"j({"Schema": "s", "Table": "a", "Domain": "d0", "Description": "", "QualifiedTable": "s.a", "Color": ""})j"
      "\n"
      R"j({"Schema": "s", "Table": "b", "Domain": "nope", "Description": "", "QualifiedTable": "s.b", "Color": ""})j"
      "\n");
  project.write(
      "columns",
      R"j({"QualifiedTable": "s.a", "Column": "id", "Type": "BIGINT", "TypeHint": "", "Not NULL": "", "PK": "", "Unique": "", "FK": "s.b.missing", "Default": "", "CheckRule": "", "Description": "", "QualifiedColumn": "s.a.id", "Color": ""})j"
      "\n"
      R"j({"QualifiedTable": "s.b", "Column": "x", "Type": "VARCHAR(5)", "TypeHint": "", "Not NULL": "", "PK": "", "Unique": "", "FK": "", "Default": "", "CheckRule": "", "Description": "", "QualifiedColumn": "s.b.x", "Color": ""})j"
      "\n");
  const fs::path book = project.root / "book.xlsx";
  ASSERT_TRUE(sheets::build_xlsx_workbook(project.root, project.root / ".korvel" / "template-config", book,
                                          "google", sheets::XlsxBuildMode::template_and_data));

  std::mutex mutex;
  std::vector<std::vector<ValidationError>> batches(sheets::k_sync_finding_batches);
  std::vector<int> calls(sheets::k_sync_finding_batches, 0);
  sheets::SyncRequest request;
  request.xlsx_path = book;
  request.project_root = project.root;
  request.on_findings = [&](std::size_t batch, const std::vector<ValidationError>& found) {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_LT(batch, batches.size());
    ++calls[batch];
    batches[batch] = found;
  };
  const sheets::SyncOutcome outcome = sheets::sync_workbook(std::move(request));

  ASSERT_FALSE(outcome.parse_issues);
  std::vector<ValidationError> joined;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    EXPECT_EQ(calls[i], 1) << "batch " << i;
    joined.insert(joined.end(), batches[i].begin(), batches[i].end());
  }
  EXPECT_EQ(joined, outcome.findings);
  // The store has findings of several rules, so the order of the batches is put to the test.
  std::size_t batches_with_findings = 0;
  for (const auto& batch : batches) batches_with_findings += !batch.empty();
  EXPECT_GE(batches_with_findings, 3u);
}
