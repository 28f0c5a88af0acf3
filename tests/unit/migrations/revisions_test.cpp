/*
 * Covers reading revision metadata from Python revision files as plain text, scanning a versions
 * directory, ordering revisions into one linear chain, choosing the revisions an upgrade or
 * downgrade runs, and printing a revision line. The scan functions work on file text alone;
 * scan_history builds RevisionItem values from a directory, and linear_chain's result feeds
 * pending_after and plan_over_chain.
 */
#include "korvel/migrations/revisions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "korvel/migrations/errors.hpp"

namespace fs = std::filesystem;
using namespace korvel::migrations;

TEST(RevisionScan, RevisionAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  // An id is taken only when the value is one quoted word of letters, digits and underscores with
  // nothing after it. The name must stand alone, an annotation may come before '=', and the first
  // matching line wins.
  const Case cases[] = {
      {"revision = 'abc123'\n", "abc123"},
      {"revision: str = \"a_b\"\n", "a_b"},
      {"  revision   =   'x1'   \n", "x1"},
      {"down_revision = 'zz'\nrevision = 'yy'\n", "yy"},
      {"revision = 'has-dash'\n", std::nullopt},
      {"revision = 'a' # comment\n", std::nullopt},
      {"revision = some_name\n", std::nullopt},
      {"my_revision = 'q'\n", std::nullopt},
      {"x = 1\nrevision = 'first'\nrevision = 'second'\n", "first"},
      {"\"\"\"doc\"\"\"\nrevision: Union[str, None] = 'u1'", "u1"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_revision_id(c.text), c.id) << c.text;
}

TEST(RevisionScan, DownRevisionAssignment) {
  struct Case {
    const char* text;
    std::optional<std::string> down;
  };
  // None and an empty tuple mean no parent, and a tuple yields its first element; a list or an id
  // with a dash gives nothing.
  const Case cases[] = {
      {"down_revision = 'a1'\n", "a1"},          {"down_revision: Union[str, None] = \"b2\"\n", "b2"},
      {"down_revision = None\n", std::nullopt},  {"down_revision = ('m1', 'm2')\n", "m1"},
      {"down_revision = ()\n", std::nullopt},    {"down_revision = ['m1']\n", std::nullopt},
      {"down_revision = 'a-b'\n", std::nullopt}, {"revision = 'x'\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_down_revision(c.text), c.down) << c.text;
}

TEST(RevisionScan, MessageFromDocstringElseFileName) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The message is the trimmed first line of a docstring only when it opens the file. A comment, a
  // blank line or empty text falls back to the file name without directory or extension. A fourth
  // quote after the opening three stays as text.
  const Case cases[] = {
      {"\"\"\"add users\n\nRevision ID: a\n\"\"\"\n", "add users"},
      {"'''  spaced  '''\n", "spaced"},
      {"\"\"\"\"quoted\" words\n", "quoted\" words"},
      {"# comment\n\"\"\"late docstring\"\"\"\n", "0001_add"},
      {"\n\"\"\"after a blank line\"\"\"\n", "0001_add"},
      {"", "0001_add"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_message(c.text, "/v/0001_add.py"), c.expected) << c.text;
}

namespace {

class VersionsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws in the name make clashes between runs unlikely.
    m_dir = fs::temp_directory_path() / ("korvel-mig-scan-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(m_dir, ec);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }
  fs::path m_dir;
};

}  // namespace

// Only a_first.py and b_second.py yield items. __init__.py, non-.py files, files without a
// revision line and directories are skipped, and c_dup.py repeats id b after b_second.py in name
// order, so it is dropped. Items follow that name order, with the docstring or else the file stem
// as message.
TEST_F(VersionsDir, ScanKeepsFirstFileOfAnIdAndSkipsOthers) {
  write("b_second.py", "\"\"\"second\"\"\"\nrevision = 'b'\ndown_revision = 'a'\n");
  write("a_first.py", "revision = 'a'\ndown_revision = None\n");
  write("c_dup.py", "\"\"\"dup of b\"\"\"\nrevision = 'b'\ndown_revision = None\n");
  write("__init__.py", "revision = 'init'\n");
  write("notes.txt", "revision = 'txt'\n");
  write("d_none.py", "print('no revision here')\n");
  fs::create_directories(m_dir / "e_dir.py");
  const std::vector<RevisionItem> items = scan_history(m_dir);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (RevisionItem{"a", std::nullopt, "a_first"}));
  EXPECT_EQ(items[1], (RevisionItem{"b", "a", "second"}));
  EXPECT_EQ(find_revision_file(m_dir, "b"), m_dir / "b_second.py");
  EXPECT_EQ(find_revision_file(m_dir, "zz"), std::nullopt);
}

TEST_F(VersionsDir, MissingDirectoryIsAnEnvironmentError) {
  EXPECT_THROW(scan_history(m_dir / "nope"), AlembicEnvironmentError);
}

namespace {

RevisionItem rev(std::string id, std::optional<std::string> down) {
  // The message stays empty because the chain tests look only at ids.
  return {std::move(id), std::move(down), ""};
}

std::vector<std::string> ids(const std::vector<RevisionItem>& items) {
  std::vector<std::string> out;
  for (const RevisionItem& item : items) out.push_back(item.revision);
  return out;
}

}  // namespace

TEST(Chain, FollowsDownRevisionsFromTheSingleHead) {
  // History order need not be chain order.
  const std::vector<RevisionItem> history = {rev("c", "b"), rev("a", std::nullopt), rev("b", "a")};
  // Input order c, a, b still gives a, b, c: the chain follows parents from the single head and is
  // returned root first.
  EXPECT_EQ(ids(linear_chain(history)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(linear_chain({}).empty());
  // A down revision outside the history ends the chain there.
  EXPECT_EQ(ids(linear_chain({rev("y", "gone"), rev("z", "y")})), (std::vector<std::string>{"y", "z"}));
}

TEST(Chain, BranchesMergesAndCyclesAreRejected) {
  // Every history here is rejected: more than one head in the first two, no head at all because
  // each revision is another's parent, or a head whose parents run into a cycle.
  const std::vector<std::vector<RevisionItem>> bad = {
      {rev("a", std::nullopt), rev("b", "a"), rev("c", "a")},                 // two heads
      {rev("a", std::nullopt), rev("b", "a"), rev("c", "a"), rev("m", "b")},  // merge keeps only b
      {rev("a", "b"), rev("b", "a")},                                         // no head at all
      {rev("a", "c"), rev("b", "a"), rev("c", "b"), rev("d", "c")},           // head leads into a loop
  };
  for (const auto& history : bad) EXPECT_THROW(linear_chain(history), BranchedHistoryError);
}

TEST(Chain, PendingAndPlansOverABC) {
  const std::vector<RevisionItem> chain =
      linear_chain({rev("a", std::nullopt), rev("b", "a"), rev("c", "b")});
  EXPECT_EQ(ids(pending_after(chain, "b")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids(pending_after(chain, std::nullopt)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(pending_after(chain, "c").empty());

  struct Case {
    std::optional<std::string> current;
    const char* direction;
    const char* target;
    std::vector<std::string> expected;
  };
  // An upgrade lists revisions after current up to target, oldest first. A downgrade lists from
  // current down to just above target, newest first, so c to a gives c then b. An upgrade to an
  // earlier target, a downgrade to current, and a downgrade from an empty database all give
  // nothing.
  const Case cases[] = {
      {"b", "downgrade", "a", {"b"}},       {"b", "downgrade", "b", {}},
      {"b", "upgrade", "c", {"c"}},         {"b", "upgrade", "a", {}},
      {"c", "downgrade", "a", {"c", "b"}},  {std::nullopt, "upgrade", "b", {"a", "b"}},
      {std::nullopt, "downgrade", "a", {}},
  };
  for (const Case& c : cases) {
    const MigrationPlan plan = plan_over_chain(chain, c.current, c.direction, c.target);
    EXPECT_EQ(ids(plan.revisions), c.expected) << c.direction << " to " << c.target;
    EXPECT_EQ(plan.direction, c.direction);
    EXPECT_EQ(plan.target, c.target);
  }
}

TEST(Chain, PlanAndPendingErrors) {
  const std::vector<RevisionItem> chain = linear_chain({rev("a", std::nullopt), rev("b", "a")});
  // Only 'upgrade' and 'downgrade' are accepted, and 'head' is looked up as a plain id, not as an
  // alias.
  EXPECT_THROW(plan_over_chain(chain, "a", "sideways", "b"), std::invalid_argument);
  try {
    plan_over_chain(chain, "a", "upgrade", "head");
    FAIL();
  } catch (const AlembicCommandError& e) {
    EXPECT_STREQ(e.what(), "Unknown target revision 'head'");
  }
  try {
    pending_after(chain, "zz");
    FAIL();
  } catch (const AlembicCommandError& e) {
    EXPECT_STREQ(e.what(), "Current database revision 'zz' not found in local history");
  }
  // An unknown current revision fails planning as well.
  EXPECT_THROW(plan_over_chain(chain, "zz", "upgrade", "b"), AlembicCommandError);
}

TEST(RevisionLine, FlagsInFixedOrderAndMessageAfterTwoBlanks) {
  RevisionItem item{"abc", std::nullopt, "add users"};
  // With no flags set the bracket is left out; the message follows two blanks.
  EXPECT_EQ(format_revision_line(item), "- abc  add users");
  item.is_applied = true;
  item.is_head = true;
  item.is_current = true;
  // Flags print in the fixed order current, head, applied, whatever order they were set in.
  EXPECT_EQ(format_revision_line(item), "- abc [current | head | applied]  add users");
  item.is_current = false;
  item.message.clear();
  // An empty message drops the two blanks too.
  EXPECT_EQ(format_revision_line(item), "- abc [head | applied]");
}
