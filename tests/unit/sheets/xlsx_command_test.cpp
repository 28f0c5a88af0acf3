#include "korvel/sheets/xlsx_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/init.hpp"

namespace fs = std::filesystem;
namespace sheets = korvel::sheets;

namespace {

// A fresh project in a temporary directory, removed with everything in it.
struct TempProject {
  korvel::storage::testing::TempDir dir;
  const fs::path& root = dir.path();
  TempProject() { korvel::storage::initialize_project(root); }
};

}  // namespace

// The options win over the key=value words, a relative path lands under the project root with
// its directories made, and the flavour comes back as resolved.
TEST(WriteXlsxWorkbook, ResolvesPathAndFlavour) {
  TempProject project;
  sheets::XlsxRequest request;
  request.project_root = project.root;
  request.key_values = {"target=yandex", "xlsx_path=ignored.xlsx"};
  request.xlsx_path = "sub/dir/book.xlsx";
  request.mode = sheets::XlsxBuildMode::template_only;
  const sheets::XlsxOutcome outcome = sheets::write_xlsx_workbook(request);
  EXPECT_EQ(outcome.output, project.root / "sub/dir/book.xlsx");
  EXPECT_EQ(outcome.target, "yandex");
  EXPECT_FALSE(outcome.populated);
  EXPECT_TRUE(fs::is_regular_file(outcome.output));
  EXPECT_FALSE(fs::exists(project.root / "ignored.xlsx"));
}

TEST(WriteXlsxWorkbook, RefusesWithoutTemplateConfigurationOrWithUnknownFlavour) {
  TempProject project;
  sheets::XlsxRequest request;
  request.project_root = project.root;
  request.target = "nope";
  EXPECT_THROW(sheets::write_xlsx_workbook(request), sheets::XlsxTargetError);
  fs::remove_all(project.root / ".korvel" / "template-config");
  request.target.reset();
  EXPECT_THROW(sheets::write_xlsx_workbook(request), sheets::ProjectNotInitializedError);
  EXPECT_FALSE(fs::exists(project.root / ".korvel" / "output" / "schema.xlsx"));
}
