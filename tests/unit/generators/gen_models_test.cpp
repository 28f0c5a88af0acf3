// gen_models as the terminal UI runs it: the package staged in a temporary directory and only
// the modules the output directory lacks copied in, and the outcomes that stop before writing.

#include "korvel/generators/sqlalchemy/gen_models.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/config.hpp"
#include "korvel/storage/init.hpp"

namespace korvel::generators {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway project for one test: a uniquely named temporary root, initialized, then its
// tables, columns and tech.ref sheets overwritten with two tables where node.tag_id refers to
// tag.id. The destructor deletes the whole tree.
class Project {
 public:
  Project() {
    std::random_device rd;
    // Two random_device draws joined into the name keep repeated or parallel runs from sharing a
    // root. The directory must exist before initialize_project runs on it.
    m_root = fs::temp_directory_path() / ("korvel-genmodels-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_root);
    // sheet opens files under .korvel/data without creating directories, so initialization has to
    // come before any sheet call.
    storage::initialize_project(m_root);
    sheet("tables", {R"({"Schema": "public", "Table": "tag", "Domain": "", "Description": "", )"
                     R"("QualifiedTable": "public.tag", "Color": ""})",
                     R"({"Schema": "public", "Table": "node", "Domain": "", "Description": "", )"
                     R"("QualifiedTable": "public.node", "Color": ""})"});
    sheet("columns",
          {column("public.tag", "id", "INTEGER", "1", ""), column("public.tag", "label", "TEXT", "", ""),
           column("public.node", "id", "INTEGER", "1", ""),
           column("public.node", "tag_id", "INTEGER", "", "public.tag.id")});
    sheet("tech.ref", {R"({"TableSchema": "public", "BoolList": "1", "Type": "INTEGER", "TypeHint": ""})",
                       R"({"TableSchema": "", "BoolList": "", "Type": "TEXT", "TypeHint": ""})"});
  }
  ~Project() {
    // The error_code overload means a failed cleanup does not throw out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
  const fs::path& root() const { return m_root; }

  // Replaces a whole sheet: trunc drops whatever initialization wrote there, and each string
  // becomes one JSONL line. Binary mode keeps "\n" line ends as they are.
  void sheet(const std::string& id, const std::vector<std::string>& lines) const {
    std::ofstream out(m_root / ".korvel" / "data" / (id + ".jsonl"), std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  GenModelsRequest request(ExistingModels existing) const {
    GenModelsRequest r;
    r.project_root = m_root;
    // Generator settings come from the project's own stored config, so the request matches what
    // initialization wrote.
    r.settings = storage::load_config(m_root, false).config.generator.sqlalchemy;
    r.existing = existing;
    return r;
  }

 private:
  // Builds one columns row with every key present. pk "1" marks a primary key, and fk is a
  // QualifiedColumn or empty. QualifiedColumn is table and name joined, e.g. "public.node.tag_id".
  static std::string column(const std::string& table, const std::string& name, const std::string& type,
                            const std::string& pk, const std::string& fk) {
    return R"({"QualifiedTable": ")" + table + R"(", "Column": ")" + name + R"(", "Type": ")" + type +
           R"(", "TypeHint": "", "Not NULL": "", "PK": ")" + pk + R"(", "Unique": "", "FK": ")" + fk +
           R"(", "Default": "", "CheckRule": "", "Description": "", "QualifiedColumn": ")" + table + "." +
           name + R"(", "Color": ""})";
  }
  fs::path m_root;
};

// Lists korvel-codegen- entries in the system temp directory. Comparing the list before and after
// a run shows that the staging directory was removed.
std::vector<fs::path> codegen_temp_dirs() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().starts_with("korvel-codegen-")) found.push_back(entry.path());
  }
  return found;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GenModels, KeepAddsOnlyNewModulesAndLeavesTheRestAlone) {
  Project project;
  const auto temp_before = codegen_temp_dirs();
  GenModelsOutcome replaced = gen_models(project.request(ExistingModels::replace));
  ASSERT_TRUE(replaced.generated);
  ASSERT_GE(replaced.created_files.size(), 3u);
  const fs::path reference = project.root() / "reference";
  // Moving the full output aside leaves output_dir absent, so the keep run starts from a directory
  // that holds only the user's files.
  fs::rename(replaced.output_dir, reference);

  // The user's own copy of one module, and a file that is not a module.
  const std::string kept = replaced.created_files.back();
  const fs::path out = replaced.output_dir;
  // created_files are relative paths and may lie in subdirectories, so the parent has to exist
  // before the stream can open.
  fs::create_directories((out / kept).parent_path());
  std::ofstream(out / kept) << "# mine\n";
  std::ofstream(out / "notes.txt") << "mine\n";

  GenModelsOutcome outcome = gen_models(project.request(ExistingModels::keep));
  ASSERT_TRUE(outcome.generated);
  EXPECT_EQ(outcome.skipped_files, std::vector<std::string>{kept});
  // The keep run must report every module of the full run except the user's copy, in the same
  // order.
  std::vector<std::string> expected_created(replaced.created_files.begin(), replaced.created_files.end() - 1);
  EXPECT_EQ(outcome.created_files, expected_created);
  for (const std::string& file : expected_created)
    EXPECT_EQ(read(out / file), read(reference / file)) << file;
  EXPECT_EQ(read(out / kept), "# mine\n");
  EXPECT_EQ(read(out / "notes.txt"), "mine\n");
  // Only modules come over: no marker, so the directory is still not one korvel replaces blindly.
  EXPECT_FALSE(fs::exists(out / ".korvel-generated"));
  // The staged package directory is gone after a successful run.
  EXPECT_EQ(codegen_temp_dirs(), temp_before);
}

// An unknown key fails while parsing, so the findings callback never runs. A dangling FK parses
// but fails validation, so findings arrive with errors. Neither case may create the output
// directory.
TEST(GenModels, StopsBeforeWritingOnParseOrValidationErrors) {
  struct Case {
    const char* name;
    std::string columns_line;
    bool parse_issue;
  };
  const Case cases[] = {
      {"unknown key", R"({"QualifiedTable": "public.tag", "Column": "id", "Nonsense": "x"})", true},
      {"fk to nowhere",
       R"({"QualifiedTable": "public.tag", "Column": "id", "Type": "INTEGER", "TypeHint": "", "Not NULL": "", )"
       R"("PK": "1", "Unique": "", "FK": "public.nowhere.id", "Default": "", "CheckRule": "", "Description": "", )"
       R"("QualifiedColumn": "public.tag.id", "Color": ""})",
       false},
  };
  for (const Case& c : cases) {
    Project project;
    // This single line replaces all four column rows that Project wrote.
    project.sheet("columns", {c.columns_line});
    bool findings_seen = false;
    GenModelsRequest request = project.request(ExistingModels::replace);
    request.on_findings = [&](const GenModelsFindings&) { findings_seen = true; };
    GenModelsOutcome outcome = gen_models(request);
    EXPECT_TRUE(outcome.failed()) << c.name;
    EXPECT_EQ(outcome.parse_issues.has_value(), c.parse_issue) << c.name;
    EXPECT_EQ(findings_seen, !c.parse_issue) << c.name;
    if (!c.parse_issue) {
      EXPECT_FALSE(outcome.findings.errors.empty()) << c.name;
    }
    EXPECT_FALSE(fs::exists(outcome.output_dir)) << c.name;
  }
}

// Only .py files are collected, as sorted relative paths with forward slashes; .md and .pyc files
// are left out. A missing directory gives an empty list rather than an error.
TEST(GenModels, CollectPythonFilesIsRelativeSortedAndSkipsOtherFiles) {
  Project project;
  const fs::path dir = project.root() / "tree";
  fs::create_directories(dir / "b" / "c");
  for (const char* name : {"b/c/z.py", "a.py", "b/__init__.py", "b/readme.md", "b/c/x.pyc"}) {
    std::ofstream(dir / name) << "";
  }
  EXPECT_EQ(collect_python_files(dir), (std::vector<std::string>{"a.py", "b/__init__.py", "b/c/z.py"}));
  EXPECT_TRUE(collect_python_files(project.root() / "missing").empty());
}

}  // namespace
}  // namespace korvel::generators
