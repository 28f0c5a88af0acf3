#include "korvel/storage/fs_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <system_error>

#include "korvel/util/files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::storage::atomic_replace_dir;
using korvel::storage::BackupCleanup;
using korvel::storage::DirectoryOps;
using korvel::storage::testing::TempDir;
using korvel::util::read_file;
using korvel::util::write_file;

struct Dirs {
  TempDir tmp;
  fs::path target = tmp.path() / "data";
  fs::path staging = tmp.path() / "data.tmp";
  fs::path backup = tmp.path() / "data.bak";
  Dirs() {
    fs::create_directories(target);
    fs::create_directories(staging);
    write_file(target / "tables.jsonl", "old\n");
    write_file(staging / "tables.jsonl", "new\n");
  }
};

TEST(AtomicReplaceDir, SwitchesAndRemovesBackup) {
  Dirs d;
  write_file(d.target / "gone.jsonl", "x");
  atomic_replace_dir(d.target, d.staging);
  EXPECT_EQ(read_file(d.target / "tables.jsonl"), "new\n");
  EXPECT_FALSE(fs::exists(d.target / "gone.jsonl"));
  EXPECT_FALSE(fs::exists(d.staging));
  EXPECT_FALSE(fs::exists(d.backup));
}

TEST(AtomicReplaceDir, KeepsBackupWhenAskedAndReplacesAStaleOne) {
  Dirs d;
  fs::create_directories(d.backup / "stale");
  atomic_replace_dir(d.target, d.staging, std::nullopt, BackupCleanup::keep);
  EXPECT_EQ(read_file(d.target / "tables.jsonl"), "new\n");
  EXPECT_EQ(read_file(d.backup / "tables.jsonl"), "old\n");
  EXPECT_FALSE(fs::exists(d.backup / "stale"));
}

TEST(AtomicReplaceDir, MissingTargetIsCreated) {
  Dirs d;
  fs::remove_all(d.target);
  atomic_replace_dir(d.target, d.staging, d.tmp.path() / "custom.bak");
  EXPECT_EQ(read_file(d.target / "tables.jsonl"), "new\n");
}

TEST(AtomicReplaceDir, MissingReplacementFailsBeforeTouchingTarget) {
  Dirs d;
  fs::remove_all(d.staging);
  fs::create_directories(d.backup);
  try {
    atomic_replace_dir(d.target, d.staging);
    FAIL();
  } catch (const korvel::storage::DirectoryNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Replacement directory does not exist: " + d.staging.string());
  }
  EXPECT_EQ(read_file(d.target / "tables.jsonl"), "old\n");
  EXPECT_TRUE(fs::exists(d.backup));
}

// Directory operations that fail on chosen calls (0-based, counted per kind).
struct FailingOps {
  std::vector<int> failing_renames;
  std::vector<int> failing_removes;
  int renames = 0;
  int removes = 0;
  DirectoryOps ops() {
    return DirectoryOps{
        [this](const fs::path& from, const fs::path& to) {
          if (contains(failing_renames, renames++)) {
            throw fs::filesystem_error("injected rename failure", from, to,
                                       std::make_error_code(std::errc::permission_denied));
          }
          fs::rename(from, to);
        },
        [this](const fs::path& path) {
          if (contains(failing_removes, removes++)) {
            throw fs::filesystem_error("injected remove failure", path, std::make_error_code(std::errc::io_error));
          }
          fs::remove_all(path);
        },
    };
  }
  static bool contains(const std::vector<int>& calls, int call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

TEST(AtomicReplaceDir, FailedSwitchRestoresTheOldDirectory) {
  struct Case {
    const char* name;
    std::vector<int> failing_renames;  // 0: target -> backup, 1: replacement -> target, 2: roll-back
    std::vector<int> failing_removes;  // 0: removing the backup after the switch
    bool expect_throw;
    const char* target_content;  // nullptr: no target
    const char* backup_content;  // nullptr: no backup
  };
  const Case cases[] = {
      {"moving the old target away fails", {0}, {}, true, "old\n", nullptr},
      {"moving the replacement in fails", {1}, {}, true, "old\n", nullptr},
      {"roll-back fails too: old data stays in the backup", {1, 2}, {}, true, nullptr, "old\n"},
      {"removing the backup fails after the switch", {}, {0}, false, "new\n", "old\n"},
  };
  for (const auto& c : cases) {
    Dirs d;
    FailingOps failing{c.failing_renames, c.failing_removes};
    if (c.expect_throw) {
      try {
        atomic_replace_dir(d.target, d.staging, std::nullopt, BackupCleanup::remove, failing.ops());
        ADD_FAILURE() << c.name;
      } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("injected rename failure"), std::string::npos) << c.name;
      }
      EXPECT_EQ(read_file(d.staging / "tables.jsonl"), "new\n") << c.name;
    } else {
      EXPECT_NO_THROW(atomic_replace_dir(d.target, d.staging, std::nullopt, BackupCleanup::remove, failing.ops()))
          << c.name;
      EXPECT_FALSE(fs::exists(d.staging)) << c.name;
    }
    if (c.target_content) {
      EXPECT_EQ(read_file(d.target / "tables.jsonl"), c.target_content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(d.target)) << c.name;
    }
    if (c.backup_content) {
      EXPECT_EQ(read_file(d.backup / "tables.jsonl"), c.backup_content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(d.backup)) << c.name;
    }
  }
}

TEST(WriteOnce, JsonAndGitignoreAreNeverOverwritten) {
  TempDir tmp;
  const fs::path json_path = tmp.path() / "template-config" / "sheet_meta.json";
  auto doc = korvel::util::parse_json(R"({"b": [1, {"x": "é"}], "a": {}})");
  EXPECT_TRUE(korvel::storage::write_json(json_path, doc));
  EXPECT_EQ(read_file(json_path), "{\n  \"b\": [\n    1,\n    {\n      \"x\": \"é\"\n    }\n  ],\n  \"a\": {}\n}\n");
  write_file(json_path, "edited");
  EXPECT_FALSE(korvel::storage::write_json(json_path, doc));
  EXPECT_EQ(read_file(json_path), "edited");

  const fs::path korvel_dir = tmp.path() / ".korvel";
  fs::create_directories(korvel_dir);
  EXPECT_TRUE(korvel::storage::create_gitignore(korvel_dir));
  EXPECT_EQ(read_file(korvel_dir / ".gitignore"),
            "# Korvel generated files (not committed)\nconfig.toml\nschema.xlsx\noutput/\nsqlalchemy-templates/\n"
            "reports/\nstate.json\n*.tmp\n*.bak\n");
  write_file(korvel_dir / ".gitignore", "mine\n");
  EXPECT_FALSE(korvel::storage::create_gitignore(korvel_dir));
  EXPECT_EQ(read_file(korvel_dir / ".gitignore"), "mine\n");
}

}  // namespace
