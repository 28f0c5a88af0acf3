/*
 * Checks how the program version is found. The version is read from the [project] table of a
 * pyproject.toml file and trimmed, and non-string, blank or unreadable values are rejected.
 * resolve_version takes the first candidate file that gives a version, and otherwise falls back to
 * the built-in value. version_candidates lists the file beside the executable, then the one in its
 * parent directory. Each test works in its own temporary directory.
 */
#include "korvel/cli/version.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

class VersionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and test name make the directory unique to each test. remove_all first
    // clears anything a previous run left behind.
    m_dir = fs::temp_directory_path() /
            ("korvel-version-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path path = m_dir / name;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path m_dir;
};

TEST_F(VersionFiles, ReadsTrimmedTextVersionOfTheProjectTable) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // Basic-string escapes such as \t and \n are decoded before trimming, and literal single-quoted
  // strings are accepted. Only version under [project] counts. Malformed TOML and invalid UTF-8
  // give no version.
  const Case cases[] = {
      {"[project]\nversion = \"  1.2.3 \"\n", "1.2.3"},
      {"[project]\nname = \"korvel\"\nversion = '0.4.0'\n", "0.4.0"},
      {"[project]\nversion = \"\\t2.0\\n\"\n", "2.0"},
      {"[project]\nversion = \"   \"\n", std::nullopt},
      {"[project]\nversion = \"\"\n", std::nullopt},
      {"[project]\nversion = 5\n", std::nullopt},
      {"[project]\nversion = [\"1\"]\n", std::nullopt},
      {"project = \"1.0\"\n", std::nullopt},
      {"[tool.poetry]\nversion = \"1.0\"\n", std::nullopt},
      {"[project\nversion = \"1.0\"\n", std::nullopt},
      {"[project]\nversion = \"\xff\"\n", std::nullopt},
      {"", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    fs::path file = write("case" + std::to_string(i++) + ".toml", c.content);
    EXPECT_EQ(read_pyproject_version(file), c.expected) << c.content;
  }
  EXPECT_EQ(read_pyproject_version(m_dir / "missing.toml"), std::nullopt);
  // A directory path reads as no version rather than as a failure.
  EXPECT_EQ(read_pyproject_version(m_dir), std::nullopt);  // a directory
}

TEST_F(VersionFiles, FirstUsableCandidateWinsThenTheBuiltInVersion) {
  fs::path blank = write("blank.toml", "[project]\nversion = \" \"\n");
  fs::path broken = write("broken.toml", "not toml [");
  fs::path good = write("good.toml", "[project]\nversion = \"7.1\"\n");
  fs::path other = write("other.toml", "[project]\nversion = \"8.0\"\n");
  // The missing, blank and broken files are skipped, and "good" is used before "other" is read.
  EXPECT_EQ(resolve_version({m_dir / "none.toml", blank, broken, good, other}), "7.1");
  std::string built_in = resolve_version({});
  EXPECT_FALSE(built_in.empty());
  // When no candidate gives a version, the result is the built-in version: KORVEL_VERSION when
  // defined, otherwise "0.0.0".
  EXPECT_EQ(resolve_version({blank, broken}), built_in);
#ifdef KORVEL_VERSION
  EXPECT_EQ(built_in, KORVEL_VERSION);
#else
  EXPECT_EQ(built_in, "0.0.0");
#endif
}

TEST(VersionCandidates, BesideTheExecutableThenItsParent) {
  auto candidates = version_candidates();
  ASSERT_EQ(candidates.size(), 2u);
  // /proc/self/exe is a Linux path that links to the running executable.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(candidates[0], exe.parent_path() / "pyproject.toml");
  EXPECT_EQ(candidates[1], exe.parent_path().parent_path() / "pyproject.toml");
  // program_version returns a reference to one shared value, the same object on every call.
  EXPECT_EQ(&program_version(), &program_version());
}

}  // namespace
}  // namespace korvel::cli
