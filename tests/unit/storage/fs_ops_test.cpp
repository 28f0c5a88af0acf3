/*
 * Checks that write_json and create_gitignore write only when their target is absent. The first
 * call returns true and writes the expected text, with parent directories created as needed. After
 * a user edit, a second call returns false and leaves the edit in place.
 */
#include "korvel/storage/fs_ops.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvel/util/files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::storage::testing::TempDir;
using korvel::util::read_file;
using korvel::util::write_file;

TEST(WriteOnce, JsonAndGitignoreAreNeverOverwritten) {
  TempDir tmp;
  const fs::path json_path = tmp.path() / "template-config" / "sheet_meta.json";
  // Keys are given out of alphabetical order and hold a non-ASCII value, so the expected text
  // shows two-space indentation, kept key order and unescaped UTF-8.
  auto doc = korvel::util::parse_json(R"({"b": [1, {"x": "é"}], "a": {}})");
  EXPECT_TRUE(korvel::storage::write_json(json_path, doc));
  EXPECT_EQ(read_file(json_path),
            "{\n  \"b\": [\n    1,\n    {\n      \"x\": \"é\"\n    }\n  ],\n  \"a\": {}\n}\n");
  write_file(json_path, "edited");
  EXPECT_FALSE(korvel::storage::write_json(json_path, doc));
  EXPECT_EQ(read_file(json_path), "edited");

  const fs::path korvel_dir = tmp.path() / ".korvel";
  fs::create_directories(korvel_dir);
  EXPECT_TRUE(korvel::storage::create_gitignore(korvel_dir));
  EXPECT_EQ(
      read_file(korvel_dir / ".gitignore"),
      "# Korvel generated files (not committed)\nconfig.toml\nschema.xlsx\noutput/\nsqlalchemy-templates/\n"
      "reports/\nstate.json\n*.tmp\n*.bak\n");
  // Any existing content, not just the default, counts as already present.
  write_file(korvel_dir / ".gitignore", "mine\n");
  EXPECT_FALSE(korvel::storage::create_gitignore(korvel_dir));
  EXPECT_EQ(read_file(korvel_dir / ".gitignore"), "mine\n");
}

}  // namespace
