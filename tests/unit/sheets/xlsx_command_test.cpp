#include "korvel/sheets/xlsx_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "korvel/storage/init.hpp"

namespace fs = std::filesystem;
namespace sheets = korvel::sheets;

namespace {

struct TempProject {
  fs::path root;
  TempProject() {
    root = fs::temp_directory_path() / ("korvel_xlsx_command_test_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    korvel::storage::initialize_project(root);
  }
  ~TempProject() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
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
