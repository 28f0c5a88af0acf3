/*
 * Tests how Alembic environment paths are discovered from an ini file and how version_locations
 * values are split. The Project fixture creates a fresh, randomly named temporary directory with
 * an alembic subdirectory for each test and removes it afterwards. Its write helper creates parent
 * directories before writing a file relative to that root. The cases cover default scaffolding
 * paths, trimming and %(here)s expansion, fallback roots, and the error raised for an ini that
 * cannot be parsed.
 */
#include "korvel/migrations/environment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "korvel/migrations/errors.hpp"

namespace fs = std::filesystem;
using namespace korvel::migrations;

namespace {

class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws make the directory name unlikely to collide between concurrent test
    // runs.
    m_root = fs::temp_directory_path() / ("korvel-mig-env-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_root / "alembic");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing if removal fails.
    fs::remove_all(m_root, ec);
  }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((m_root / relative).parent_path());
    std::ofstream(m_root / relative) << text;
  }
  fs::path m_root;
};

}  // namespace

TEST(VersionLocations, SplitRules) {
  struct Case {
    const char* value;
    std::optional<std::string> separator;
    std::vector<std::string> expected;
  };
  // With no separator, values split on commas and whitespace and empty items are dropped. "os"
  // splits on ':' and keeps spaces inside an item. Any other string is used literally as the
  // separator, with items trimmed. An empty value yields no items.
  const Case cases[] = {
      {"a/versions", std::nullopt, {"a/versions"}},   {"a, b c,,\td", std::nullopt, {"a", "b", "c", "d"}},
      {"a:b", std::string("os"), {"a", "b"}},         {"a b:c", std::string("os"), {"a b", "c"}},
      {"a;b ; c", std::string(";"), {"a", "b", "c"}}, {"a, b", std::string(";"), {"a, b"}},
      {"x::y", std::string("::"), {"x", "y"}},        {"", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_version_locations(c.value, c.separator), c.expected) << c.value;
}

TEST_F(Project, DefaultIniOfInitPointsAtTheScaffolding) {
  write("alembic/alembic.ini",
        "[alembic]\nscript_location = alembic\nversion_locations = alembic/versions\n"
        "version_table_schema = public\npath_separator = os\n");
  const AlembicEnvironment env = discover_environment(m_root, "alembic/alembic.ini");
  EXPECT_EQ(env.ini_path, m_root / "alembic/alembic.ini");
  EXPECT_EQ(env.root, m_root / "alembic");
  EXPECT_EQ(env.env_py, m_root / "alembic/env.py");
  EXPECT_EQ(env.script_template, m_root / "alembic/script.py.mako");
  EXPECT_EQ(env.versions_dir, m_root / "alembic/versions");
  // complete() requires the versions directory, env.py and the script template. The test adds them
  // one at a time and it stays false until the last one exists.
  EXPECT_FALSE(env.complete());
  fs::create_directories(m_root / "alembic/versions");
  write("alembic/env.py", "");
  EXPECT_FALSE(env.complete());
  write("alembic/script.py.mako", "");
  EXPECT_TRUE(env.complete());
}

TEST_F(Project, OptionsAreTrimmedHereIsExpandedAndEmptyMeansAbsent) {
  write("conf/alembic.ini",
        "[alembic]\nscript_location = %(here)s/../migr  \nversion_locations =\nversion_table_schema = "
        "  audit\n");
  const AlembicEnvironment env = discover_environment(m_root, "conf/alembic.ini");
  // %(here)s expands to the ini's directory conf, so conf/../migr resolves to m_root/migr. The
  // trailing spaces after it are trimmed.
  EXPECT_EQ(env.root, m_root / "migr");
  EXPECT_EQ(env.versions_dir, m_root / "migr/versions");
  // The empty version_locations option counts as absent and falls back to the root's versions
  // directory.
  EXPECT_EQ(env.version_locations, std::vector<fs::path>{m_root / "migr/versions"});
  EXPECT_EQ(env.version_table_schema, "audit");
}

TEST_F(Project, WithoutScriptLocationTheIniDirectoryIsTheRoot) {
  write("alembic/alembic.ini", "[alembic]\nversion_locations = revs other\n");
  const AlembicEnvironment env = discover_environment(m_root, "alembic/alembic.ini");
  // With no script_location, the root is the ini's own directory.
  EXPECT_EQ(env.root, m_root / "alembic");
  // Relative version locations are taken from the project root, not from the ini.
  EXPECT_EQ(env.versions_dir, m_root / "revs");
  EXPECT_EQ(env.version_locations, (std::vector<fs::path>{m_root / "revs", m_root / "other"}));
  // version_table_schema defaults to "public" when the option is missing.
  EXPECT_EQ(env.version_table_schema, "public");
}

TEST_F(Project, NoInterpolationOfOtherTokensAndAbsolutePathsKept) {
  write("alembic/alembic.ini", "[alembic]\nscript_location = /abs/env\nversion_locations = %(foo)s/v\n");
  const AlembicEnvironment env = discover_environment(m_root, m_root / "alembic/alembic.ini");
  // Only %(here)s is expanded. Other %(...)s tokens stay literal and are resolved like any
  // relative path.
  EXPECT_EQ(env.root, fs::path("/abs/env"));
  EXPECT_EQ(env.versions_dir, m_root / "%(foo)s/v");
}

TEST_F(Project, MissingIniGivesDefaultsAndBrokenIniIsAnEnvironmentError) {
  // A missing ini file is not an error: the default root is used and the environment is simply
  // incomplete.
  const AlembicEnvironment env = discover_environment(m_root, "alembic/alembic.ini");
  EXPECT_EQ(env.root, m_root / "alembic");
  EXPECT_FALSE(env.complete());
  // The unterminated section header makes parsing fail, which surfaces as AlembicEnvironmentError.
  write("alembic/alembic.ini", "[alembic\nscript_location = x\n");
  EXPECT_THROW(discover_environment(m_root, "alembic/alembic.ini"), AlembicEnvironmentError);
}
