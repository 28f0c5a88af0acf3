/*
 * Tests the file helpers: atomic writes through symlink chains, following links to their final
 * target, and removing staging entries left by processes that no longer exist.
 */
#include "korvel/util/files.hpp"

#include <gtest/gtest.h>

#include "../storage/temp_dir.hpp"

namespace korvel::util {
namespace {

using storage::testing::TempDir;

TEST(WriteFileAtomic, ReplacesWhatALinkNamesAndKeepsTheLink) {
  TempDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "elsewhere" / "config.toml", "old");
  fs::create_symlink("elsewhere/config.toml", dir.path() / "link.toml");
  fs::create_symlink("link.toml", dir.path() / "link2.toml");

  // The write follows link2 → link → elsewhere/config.toml and replaces the final file, leaving
  // both links as links.
  write_file_atomic(dir.path() / "link2.toml", "new");

  EXPECT_TRUE(fs::is_symlink(dir.path() / "link2.toml"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.toml"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere" / "config.toml"), "new");
  // Exactly one entry remains, so no staging file is left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "elsewhere"), fs::directory_iterator()), 1);
}

TEST(ResolveFinalLink, FollowsChainsAndRefusesLoops) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  // A path that does not exist and is no link comes back unchanged; a dangling link yields its
  // target.
  EXPECT_EQ(resolve_final_link(plain), plain);
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_EQ(resolve_final_link(dir.path() / "dangling"), dir.path() / "missing");
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  // Two links naming each other form a loop, which ends in FileError.
  EXPECT_THROW(resolve_final_link(dir.path() / "a"), FileError);
}

TEST(RemoveStaleStaging, RemovesOnlyWhatDeadProcessesLeft) {
  TempDir dir;
  const fs::path target = dir.path() / "schema.xlsx";
  const fs::path mine = staging_sibling(target);
  EXPECT_EQ(mine.parent_path(), dir.path());
  // Each call gives a new name in the target's own directory, so two writers do not share one.
  EXPECT_NE(mine, staging_sibling(target));
  write_file(mine, "in progress");
  // Above the kernel's largest process id: no process has it.
  const fs::path dead = dir.path() / ".schema.xlsx.korvel-999999999-00000000.tmp";
  fs::create_directories(dead / "part");
  const fs::path unrelated = dir.path() / ".other.xlsx.korvel-999999999-00000000.tmp";
  write_file(unrelated, "x");
  const fs::path users = dir.path() / ".schema.xlsx.korvel-notes.tmp";
  write_file(users, "x");

  // Only staging entries for this target whose process id is dead are removed, directories
  // included; the own file, another target's entry and a name without a process id stay.
  remove_stale_staging(target);

  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(users));
}

}  // namespace
}  // namespace korvel::util
