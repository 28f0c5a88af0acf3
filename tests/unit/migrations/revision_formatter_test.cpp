/*
 * Checks how formatter commands for a generated revision are found and run: the order of
 * candidates, stopping at the first formatter that succeeds, the failure text built when none
 * does, and the process runner with its input and captured outputs. Fake formatters are small
 * shell scripts written into temporary directories, so every test starts real processes.
 */
#include "korvel/migrations/revision_formatter.hpp"

#include <gtest/gtest.h>

#include "../storage/temp_dir.hpp"
#include "korvel/util/files.hpp"

using namespace korvel::migrations;
using korvel::storage::testing::TempDir;

namespace {

// A shell script standing in for a formatter: real processes, real files.
fs::path script(const fs::path& path, const std::string& body) {
  // owner_all replaces the file mode so the owner can execute the script.
  fs::create_directories(path.parent_path());
  korvel::util::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

struct Scene {
  TempDir dir;
  fs::path revision;
  Scene() {
    revision = dir.path() / "alembic" / "versions" / "0001_x.py";
    fs::create_directories(revision.parent_path());
    // The doubled blanks give a formatter something visible to change and let a test confirm the
    // file was left untouched.
    korvel::util::write_file(revision, "x  =  1\n");
  }
  std::string text() const { return korvel::util::read_file(revision); }
};

}  // namespace

TEST(RevisionFormatter, CandidatesInOrder) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  script(bin / "ruff", "exit 0");
  script(bin / "black", "exit 0");
  script(dir.path() / ".venv" / "bin" / "ruff", "exit 0");
  script(dir.path() / ".venv" / "bin" / "black", "exit 0");

  // The arguments are an interpreter, a PATH-style string and a project root. The expected order
  // is the interpreter's modules first, then the PATH directory, then the project's .venv/bin,
  // each trying ruff before black, with ruff given a 'format' subcommand.
  const auto candidates = formatter_candidates("/py/python", bin.string(), dir.path());
  std::vector<std::vector<std::string>> programs;
  for (const auto& c : candidates) programs.push_back(c.program);
  EXPECT_EQ(programs, (std::vector<std::vector<std::string>>{
                          {"/py/python", "-m", "ruff", "format"},
                          {"/py/python", "-m", "black"},
                          {(bin / "ruff").string(), "format"},
                          {(bin / "black").string()},
                          {(dir.path() / ".venv/bin/ruff").string(), "format"},
                          {(dir.path() / ".venv/bin/black").string()},
                      }));
  // No interpreter and directories without scripts give an empty list.
  EXPECT_TRUE(formatter_candidates("", (dir.path() / "none").string(), dir.path() / "none").empty());
}

TEST(RevisionFormatter, FirstSuccessFormatsAndEndsTheSearch) {
  Scene scene;
  const fs::path bin = scene.dir.path() / "bin";
  // Reads the revision on stdin in the revision's folder, as the real formatters are run.
  const fs::path good =
      script(bin / "good", "[ \"$(basename \"$PWD\")\" = versions ] || exit 3\nsed 's/  */ /g'");
  // This script leaves a marker in its working directory if it ever runs.
  const fs::path later = script(bin / "later", "touch \"$PWD/later-ran\"; cat");
  const FormatResult result =
      format_revision(scene.revision, {{{good.string()}, {}}, {{later.string()}, {}}});
  EXPECT_TRUE(result.formatted) << result.failure_detail;
  EXPECT_EQ(scene.text(), "x = 1\n");
  // The missing marker shows the second candidate never started once the first had succeeded.
  EXPECT_FALSE(fs::exists(scene.revision.parent_path() / "later-ran"));
}

TEST(RevisionFormatter, FailureDetails) {
  struct Case {
    std::vector<std::string> bodies;
    // "{0}" and "{1}" stand for the first and second fake interpreter.
    std::string detail;
  };
  // Each reported failure is the command line, a colon, then its stderr or 'exit status N', joined
  // by '; '. A candidate whose interpreter lacks the module is dropped and not reported.
  const std::vector<Case> cases = {
      {{}, "No formatter commands available"},
      // An interpreter without the module has no such candidate at all.
      {{"echo \"$0: No module named ruff\" >&2; exit 1",
        "echo \"$0: Error while finding module specification for 'black' (ModuleNotFoundError: No module "
        "named "
        "'black')\" >&2; exit 1"},
       "No formatter commands available"},
      {{"echo 'error: Failed to parse' >&2; exit 2", "exit 1", "exit 5"},
       "{0} -m ruff: error: Failed to parse; {1} -m black: exit status 1"},
      // Success without output would empty the revision: a failure, the file untouched.
      {{"exit 0"}, "{0} -m ruff: no output"},
  };
  for (const Case& c : cases) {
    Scene scene;
    std::vector<FormatterCommand> candidates;
    std::string detail = c.detail;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      const std::string module = i == 0 ? "ruff" : "black";
      const fs::path python = script(scene.dir.path() / ("python" + std::to_string(i)), c.bodies[i]);
      candidates.push_back({{python.string(), "-m", module}, module});
      // The script paths live in a temp directory, so the placeholders are filled in here.
      const std::string placeholder = "{" + std::to_string(i) + "}";
      if (const std::size_t at = detail.find(placeholder); at != std::string::npos) {
        detail.replace(at, placeholder.size(), python.string());
      }
    }
    const FormatResult result = format_revision(scene.revision, candidates);
    EXPECT_FALSE(result.formatted);
    EXPECT_EQ(result.failure_detail, detail);
    // Every failure leaves the revision exactly as written.
    EXPECT_EQ(scene.text(), "x  =  1\n");
  }
}

TEST(RevisionFormatter, ProgramThatCannotStartIsAFailure) {
  Scene scene;
  const std::string missing = (scene.dir.path() / "missing").string();
  const FormatResult result = format_revision(scene.revision, {{{missing}, {}}});
  EXPECT_FALSE(result.formatted);
  // For a candidate with an empty module field the reported command line is the program followed
  // by the revision path, with the system's error text after it.
  EXPECT_EQ(result.failure_detail, missing + " " + scene.revision.string() + ": No such file or directory");
}

TEST(RevisionFormatter, RunCommandPassesInputAndCapturesBothOutputs) {
  TempDir dir;
  // More than a pipe holds, so a runner that waited on a full pipe would hang here.
  const std::string input(1 << 20, 'a');
  const CommandResult result =
      run_command({"/bin/sh", "-c", "wc -c; echo oops >&2; pwd >&2; exit 4"}, dir.path(), input);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_status, 4);
  // 1 << 20 bytes of input make wc -c print 1048576.
  EXPECT_EQ(result.out, "1048576\n");
  // stdout and stderr are kept apart, and pwd shows that the command ran in the given directory.
  EXPECT_EQ(result.err, "oops\n" + dir.path().string() + "\n");
}
