/*
 * Tests StagedDir, which builds a replacement for a directory in a staging directory beside it and
 * switches it in on commit. Each test builds a target, constructs a StagedDir, writes into path(),
 * and then either commits or lets the object go out of scope. It then checks the target's content
 * and the names left beside it. FailingOps injects failures into the exchange, rename and remove
 * steps through DirectoryOps, so each roll-back path can be driven case by case. Other tests cover
 * leftovers of killed runs, symbolic links, read-only targets and a target that is a regular file.
 */
#include "korvel/util/staged_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "../storage/temp_dir.hpp"
#include "korvel/util/files.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::storage::testing::TempDir;
using korvel::util::DirectoryOps;
using korvel::util::read_file;
using korvel::util::ReadOnlyDirectoryError;
using korvel::util::ReplacedContent;
using korvel::util::StagedDir;
using korvel::util::write_file;

// A pid no process has: a child that has already been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // The child leaves through _exit, so it runs no atexit handlers and flushes no stdio buffers it
  // shares with the test process. Once waitpid has reaped it, the returned pid marks a run as
  // killed in the leftover tests.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator gives no order, so the names are sorted before being compared with a fixed
  // vector.
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sorts a copy, so an expected list can be written in any order and compared with names_in.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A project-like directory: `root/data` holding the old content.
struct Target {
  TempDir tmp;
  // tmp is declared first, so it is constructed before root and dir read its path.
  fs::path root = tmp.path();
  fs::path dir = tmp.path() / "data";
  Target() {
    fs::create_directories(dir);
    // replace() writes only tables.jsonl, so gone.jsonl still being there afterwards would mean
    // the content was merged rather than replaced.
    write_file(dir / "tables.jsonl", "old\n");
    write_file(dir / "gone.jsonl", "x");
  }
  // Stages "new" content for `dir` and switches it in.
  void replace(const DirectoryOps& ops = korvel::util::default_directory_ops()) const {
    StagedDir staged(dir, ops);
    write_file(staged.path() / "tables.jsonl", "new\n");
    // remove_now has commit delete the replaced content at once, which is why the tests expect
    // nothing beside `data` afterwards.
    staged.commit(ReplacedContent::remove_now);
  }
};

TEST(StagedDir, SwitchesTheNewContentInAndLeavesNothingBeside) {
  Target t;
  t.replace();
  EXPECT_EQ(read_file(t.dir / "tables.jsonl"), "new\n");
  EXPECT_FALSE(fs::exists(t.dir / "gone.jsonl"));
  // Only `data` remains in root: neither the staging directory nor the moved-away old content is
  // left.
  EXPECT_EQ(names_in(t.root), std::vector<std::string>{"data"});
}

TEST(StagedDir, MissingTargetAndParentAreCreated) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "output" / "models";
  {
    StagedDir staged(dir);
    write_file(staged.path() / "a.py", "a\n");
    staged.commit(ReplacedContent::remove_now);
  }
  EXPECT_EQ(read_file(dir / "a.py"), "a\n");
  // The parent created on the way holds only `models`, so no staging entry is left next to the new
  // target.
  EXPECT_EQ(names_in(dir.parent_path()), std::vector<std::string>{"models"});
}

TEST(StagedDir, StagingIsBesideTheTargetUnderANameOfItsOwnAndGoesWhenNotCommitted) {
  Target t;
  fs::path first_path;
  try {
    StagedDir first(t.dir);
    // Two stagings for the same target at the same time must get distinct paths.
    StagedDir second(t.dir);
    first_path = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), t.root);
    const std::string name = first.path().filename().string();
    // rfind with position 0 checks that the name starts with a dot, the target's name, the marker
    // and this process's pid, e.g. '.data.korvel-1234-'.
    EXPECT_EQ(name.rfind(".data.korvel-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    write_file(first.path() / "tables.jsonl", "half");
    // Leaving the scope by an exception destroys both StagedDirs without commit. That must remove
    // their staging and keep the old target.
    throw std::runtime_error("disk full");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_EQ(names_in(t.root), std::vector<std::string>{"data"});
  EXPECT_EQ(read_file(t.dir / "tables.jsonl"), "old\n");
}

TEST(StagedDir, KeepsTheModeOfTheReplacedDirectory) {
  Target t;
  // owner_all is mode 0700; the switched-in directory must carry the same bits, not those a fresh
  // directory would get.
  fs::permissions(t.dir, fs::perms::owner_all);
  t.replace();
  EXPECT_EQ(fs::status(t.dir).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// works: the real exchange is used; unsupported: exchange returns false and the switch is done
// with renames; fails: exchange throws.
enum class Exchange { works, unsupported, fails };

// Directory operations that fail on chosen steps.
struct FailingOps {
  Exchange exchange;
  std::vector<int> failing_renames;  // 0-based calls
  bool remove_fails;
  // Counts every rename call, including the ones made to throw, so the indexes in failing_renames
  // follow the call order.
  int renames = 0;
  // The lambdas capture this, so the FailingOps must outlive the DirectoryOps it returns; each
  // loop iteration keeps both alive for its replace().
  DirectoryOps ops() {
    const DirectoryOps& real = korvel::util::default_directory_ops();
    return DirectoryOps{
        [this, &real](const fs::path& a, const fs::path& b) {
          if (exchange == Exchange::fails) {
            throw fs::filesystem_error("injected exchange failure", a, b,
                                       std::make_error_code(std::errc::io_error));
          }
          // Returning false without calling the real exchange is how the unsupported case is
          // signalled.
          return exchange == Exchange::works && real.exchange(a, b);
        },
        [this](const fs::path& from, const fs::path& to) {
          // renames++ runs inside the find, so the counter advances whether or not this call is
          // made to fail.
          if (std::find(failing_renames.begin(), failing_renames.end(), renames++) != failing_renames.end()) {
            throw fs::filesystem_error("injected rename failure", from, to,
                                       std::make_error_code(std::errc::permission_denied));
          }
          fs::rename(from, to);
        },
        [this](const fs::path& path) {
          if (remove_fails) {
            throw fs::filesystem_error("injected remove failure", path,
                                       std::make_error_code(std::errc::io_error));
          }
          fs::remove_all(path);
        },
    };
  }
};

TEST(StagedDir, FailedSwitchKeepsTheOldContent) {
  struct Case {
    const char* name;
    Exchange exchange;
    std::vector<int> failing_renames;  // without exchange: 0 old target away, 1 staging in, 2 roll-back
    bool remove_fails;
    bool expect_throw;
    const char* target_content;  // nullptr: no target
    // Suffixes of the entries beside the target afterwards (".old": moved away, ".tmp": staging
    // path), each holding the old content.
    std::vector<std::string> left_beside;
  };
  // Each row gives the failing steps, whether replace() throws, what tables.jsonl holds
  // afterwards, and which entries are left. Example: with no exchange and renames 1 and 2 failing,
  // the old target was moved away (call 0), staging could not come in (call 1) and moving the old
  // one back failed (call 2). So no target exists and only a .old entry holds the old content.
  const Case cases[] = {
      {"exchange", Exchange::works, {}, false, false, "new\n", {}},
      {"exchange fails", Exchange::fails, {}, false, true, "old\n", {}},
      {"no exchange: two renames", Exchange::unsupported, {}, false, false, "new\n", {}},
      {"no exchange: moving the old target away fails", Exchange::unsupported, {0}, false, true, "old\n", {}},
      {"no exchange: moving the staging in fails", Exchange::unsupported, {1}, false, true, "old\n", {}},
      // The old content stays under a name of this run's; the next run puts it back.
      {"no exchange: roll-back fails too", Exchange::unsupported, {1, 2}, false, true, nullptr, {".old"}},
      {"removing the replaced content fails", Exchange::works, {}, true, false, "new\n", {".tmp"}},
      {"no exchange: removing the old one fails", Exchange::unsupported, {}, true, false, "new\n", {".old"}},
  };
  for (const Case& c : cases) {
    Target t;
    // A fresh Target and a fresh counter per case, so the rename indexes start at 0 each time.
    FailingOps failing{c.exchange, c.failing_renames, c.remove_fails};
    const DirectoryOps ops = failing.ops();
    if (c.expect_throw) {
      EXPECT_THROW(t.replace(ops), fs::filesystem_error) << c.name;
    } else {
      EXPECT_NO_THROW(t.replace(ops)) << c.name;
    }
    if (c.target_content) {
      EXPECT_EQ(read_file(t.dir / "tables.jsonl"), c.target_content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(t.dir)) << c.name;
    }
    std::vector<std::string> beside;
    for (const std::string& name : names_in(t.root)) {
      if (name == "data") continue;
      // Keeps only the suffix from the last dot, e.g. '.old', so the rest of the generated name
      // does not matter.
      beside.push_back(name.substr(name.rfind('.')));
      EXPECT_EQ(read_file(t.root / name / "tables.jsonl"), "old\n") << c.name;
    }
    EXPECT_EQ(beside, c.left_beside) << c.name;
  }
}

TEST(StagedDir, NextRunRemovesWhatKilledRunsLeftAndKeepsWhatRunningOnesUse) {
  Target t;
  // getppid always names a running process, so entries with that pid count as in use, while dead
  // names no running one.
  const std::string dead = std::to_string(dead_pid());
  const std::string alive = std::to_string(::getppid());
  // Kept: both kinds of entry of a live run, a name without marker and pid, and a dead run's entry
  // for a different target, `other`.
  const std::vector<std::string> kept = {".data.korvel-" + alive + "-5e6f.tmp",
                                         ".data.korvel-" + alive + "-5e6f.old", ".data.tmp",
                                         ".other.korvel-" + dead + "-7a8b.tmp"};
  // A subdirectory makes each entry non-empty, so only a recursive removal would clear them.
  for (const std::string& name : kept) fs::create_directories(t.root / name / "sub");
  // Staging of a killed run, and the old target a killed run had moved away (the switch had
  // completed: the target is there).
  for (const std::string& name :
       {".data.korvel-" + dead + "-1a2b.tmp", ".data.korvel-" + dead + "-3c4d.old"}) {
    fs::create_directories(t.root / name / "sub");
  }
  t.replace();
  std::vector<std::string> expected = kept;
  expected.push_back("data");
  // Only the two dead-run entries for `data` are gone; everything in kept is untouched.
  EXPECT_EQ(names_in(t.root), sorted(expected));
  EXPECT_EQ(read_file(t.dir / "tables.jsonl"), "new\n");
}

TEST(StagedDir, TargetAKilledRunMovedAwayComesBackWhenTheNextRunFails) {
  Target t;
  // A killed run that moved the target away and never switched anything in: only the .old entry
  // holds the content.
  fs::rename(t.dir, t.root / (".data.korvel-" + std::to_string(dead_pid()) + "-1a2b.old"));
  { StagedDir staged(t.dir); }
  EXPECT_EQ(read_file(t.dir / "tables.jsonl"), "old\n");
  EXPECT_EQ(names_in(t.root), std::vector<std::string>{"data"});
}

TEST(StagedDir, SymbolicLinkStaysAndItsTargetGetsTheNewContent) {
  TempDir tmp;
  const fs::path real = tmp.path() / "elsewhere" / "store";
  fs::create_directories(real);
  write_file(real / "tables.jsonl", "old\n");
  fs::create_directories(tmp.path() / "project");
  const fs::path link = tmp.path() / "project" / "data";
  fs::create_directory_symlink("../elsewhere/store", link);
  {
    StagedDir staged(link);
    // target() is the canonical directory the link resolves to, and staging is created beside that
    // directory, not beside the link.
    EXPECT_EQ(staged.target(), fs::canonical(real));
    EXPECT_EQ(staged.path().parent_path(), fs::canonical(real.parent_path()));
    write_file(staged.path() / "tables.jsonl", "new\n");
    staged.commit(ReplacedContent::remove_now);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  // The link itself is left as it was, relative text included.
  EXPECT_EQ(fs::read_symlink(link), "../elsewhere/store");
  EXPECT_EQ(read_file(real / "tables.jsonl"), "new\n");
  EXPECT_EQ(names_in(tmp.path() / "project"), std::vector<std::string>{"data"});
  EXPECT_EQ(names_in(real.parent_path()), std::vector<std::string>{"store"});
}

TEST(StagedDir, DanglingLinkGetsItsTargetCreated) {
  TempDir tmp;
  const fs::path link = tmp.path() / "models";
  // An absolute link to a path that does not exist yet.
  fs::create_directory_symlink(tmp.path() / "real" / "models", link);
  {
    StagedDir staged(link);
    write_file(staged.path() / "a.py", "a\n");
    staged.commit(ReplacedContent::remove_now);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(tmp.path() / "real" / "models" / "a.py"), "a\n");
}

// Permission bits alone, for root as for anyone else.
TEST(StagedDir, ReadOnlyTargetIsRefusedAndKept) {
  {
    Target t;
    fs::permissions(t.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    try {
      StagedDir staged(t.dir);
      ADD_FAILURE() << "read-only directory accepted";
    } catch (const ReadOnlyDirectoryError& error) {
      EXPECT_EQ(std::string(error.what()), "Directory '" + t.dir.string() +
                                               "' is read-only; make it writable (chmod u+w) to let korvel "
                                               "replace its content");
    }
    // The constructor refuses before it creates any staging, so root still holds only `data`.
    EXPECT_EQ(names_in(t.root), std::vector<std::string>{"data"});
    // Write access is restored so TempDir can delete the tree.
    fs::permissions(t.dir, fs::perms::owner_all);
  }
  {
    // Made read-only while the run was building its replacement.
    Target t;
    StagedDir staged(t.dir);
    write_file(staged.path() / "tables.jsonl", "new\n");
    fs::permissions(t.dir, fs::perms::owner_read | fs::perms::owner_exec);
    // commit() with its default argument checks the target again and refuses, so nothing is
    // switched.
    EXPECT_THROW(staged.commit(), ReadOnlyDirectoryError);
    fs::permissions(t.dir, fs::perms::owner_all);
    // Checked after write access is restored: the old content stayed in place.
    EXPECT_EQ(read_file(t.dir / "tables.jsonl"), "old\n");
  }
}

TEST(StagedDir, TargetThatIsAFileIsRefused) {
  TempDir tmp;
  write_file(tmp.path() / "data", "x");
  // A regular file at the target path is refused with FileError, and nothing is created beside it.
  EXPECT_THROW(StagedDir staged(tmp.path() / "data"), korvel::util::FileError);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"data"});
}

}  // namespace
