/*
 * Tests for command dispatch. run_handler turns exceptions that escape a handler into stderr text
 * and exit statuses, following the command's list of known failures. The command table names each
 * command once, in a fixed order, and find_command returns those same entries. A fresh ParsedArgs
 * reads as defaults.
 */
#include "korvel/cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "korvel/storage/config.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/storage/project_lock.hpp"

namespace korvel::cli {
namespace {

int throws_runtime(const ParsedArgs&) { throw std::runtime_error("disk on fire"); }
// Throwing an int, which is not a std::exception, reaches the catch-all "unexpected failure" path.
int throws_other(const ParsedArgs&) { throw 42; }
int throws_config(const ParsedArgs&) {
  throw storage::ConfigError("/p/.korvel/config.toml", "Invalid TOML: x");
}
int throws_locked(const ParsedArgs&) { throw storage::ProjectLockedError(); }
int throws_repair(const ParsedArgs&) { throw storage::InitRepairRequiredError({"/p/a.toml", "/p/b.ini"}); }
// Returns 3 only when flag x is set, which the test sets before running the cases.
int returns_three(const ParsedArgs& args) { return args.get_flag("x") ? 3 : 4; }

TEST(RunHandler, EscapingErrorsBecomeMessagesAndStatusesAsTheCommandDeclares) {
  ParsedArgs args;
  args.set("x", true);
  // Each entry pairs a type check with the form its message takes; invalid_config is the form that
  // yields status 2 in the cases below.
  constexpr KnownFailure known[] = {
      {is_a<storage::ConfigError>, FailureForm::invalid_config},
      {is_a<storage::ProjectLockedError>, FailureForm::as_is},
      {is_a<storage::InitRepairRequiredError>, FailureForm::repair_list},
  };
  struct Case {
    Handler handler;
    std::span<const KnownFailure> known;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {throws_runtime, known, 1, "Error doing it: disk on fire\n"},
      {throws_other, known, 1, "Error: unexpected failure\n"},
      {returns_three, known, 3, ""},
      {throws_config, known, 2, "Error: Invalid config: /p/.korvel/config.toml: Invalid TOML: x\n"},
      {throws_locked, known, 1, "Error: another korvel command is changing this project\n"},
      {throws_repair, known, 1,
       "Error: Project has invalid init-managed file(s). Run `korvel init --repair` or `korvel init "
       "--force`.\n"
       "  - /p/a.toml\n  - /p/b.ini\n"},
      // A command that does not foresee an error shows it with its own prefix.
      {throws_config, {}, 1, "Error doing it: Invalid TOML: x\n"},
  };
  for (const Case& c : cases) {
    // "Error doing it: " is the prefix used for errors the command does not list as known.
    const CommandEntry command{
        "test", "", OutputOptions::shared, nullptr, c.handler, "Error doing it: ", c.known};
    ::testing::internal::CaptureStderr();
    int status = run_handler(command, args);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.err);
  }
}

TEST(CommandTable, NamesEveryCommandOnce) {
  // The order matters: each name is checked against the table entry at the same index.
  const char* names[] = {"init", "xlsx", "sync", "validate", "gen", "import", "tui", "version", "migrations"};
  ASSERT_EQ(command_table().size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(command_table()[i]->name, names[i]);
    EXPECT_NE(command_table()[i]->handler, nullptr);
    EXPECT_EQ(find_command(names[i]), command_table()[i]);
  }
  EXPECT_EQ(find_command("nope"), nullptr);
  EXPECT_EQ(find_command("version")->help, "Print application version");
}

TEST(ParsedArgsRecord, MissingValuesReadAsDefaults) {
  ParsedArgs args;
  EXPECT_EQ(args.format(), "auto");
  EXPECT_FALSE(args.no_color());
  EXPECT_EQ(args.command(), "");
  EXPECT_EQ(args.get_string("xlsx_path"), std::nullopt);
  EXPECT_EQ(args.get_int("max_dml_diffs"), std::nullopt);
  EXPECT_TRUE(args.get_list("args").empty());
  args.set("format", std::string("plain"));
  // A second set() of the same key replaces the first value.
  args.set("format", std::string("rich"));
  // A monostate value is stored, but has() reports the key as absent.
  args.set("target", std::monostate{});
  args.set("max_dml_diffs", 5LL);
  EXPECT_EQ(args.format(), "rich");
  EXPECT_FALSE(args.has("target"));
  EXPECT_TRUE(args.has("format"));
  EXPECT_EQ(args.get_string("max_dml_diffs"), std::nullopt);  // another kind reads as absent
  EXPECT_EQ(args.get_int("max_dml_diffs"), 5);
  // Three values: format, target (kept even though it reads as absent) and max_dml_diffs.
  EXPECT_EQ(args.values().size(), 3u);
}

}  // namespace
}  // namespace korvel::cli
