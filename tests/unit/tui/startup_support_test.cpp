// What the interface's start writes: the generated style sheets and the startup metrics record.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../storage/temp_dir.hpp"
#include "korvel/tui/support/generated_styles.hpp"
#include "korvel/tui/support/startup_profiler.hpp"
#include "korvel/tui/toolkit/style_sheet.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/tui/toolkit/widgets.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui::support {
namespace {

using storage::testing::TempDir;

// Points the system's temporary directory somewhere else for one test.
class TmpdirOverride {
 public:
  // Saves the current TMPDIR, if any, then overwrites it for the whole process until the
  // destructor runs.
  explicit TmpdirOverride(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) m_old = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // Restores the saved value, or unsets TMPDIR if it was unset before, so no empty value is left
  // behind.
  ~TmpdirOverride() {
    if (m_old) {
      ::setenv("TMPDIR", m_old->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset, which tells the destructor to unset it rather than set it.
  std::optional<std::string> m_old;
};

// Splits on newlines. getline drops each '\n', and a trailing newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// --- style sheets ----------------------------------------------------------------------------

TEST(GeneratedStyles, SheetsParseAndTakeEveryColourFromTheTokens) {
  // Both sheets must start with the generated-file header comment and parse with no errors.
  for (const std::string& text : {get_app_tcss(), get_screens_tcss()}) {
    const auto lines = lines_of(text);
    EXPECT_TRUE(lines.front().starts_with("/* Generated from the design tokens")) << lines.front();
    StyleSheet sheet = StyleSheet::parse(text, "generated.tcss");
    EXPECT_TRUE(sheet.errors().empty()) << sheet.errors().front();
    // Colours appear only as the token variables' values, each the palette's value.
    const std::regex variable(R"(\$([a-z0-9-]+): (#[0-9a-fA-F]{6});)");
    for (const auto& line : lines) {
      std::smatch match;
      if (std::regex_match(line, match, variable)) {
        std::string token = match[1];
        // Dashes become dots to get the palette name, e.g. "ui-surface-1" becomes "ui.surface.1".
        // The variable's value must then equal that token's hex.
        for (char& c : token) c = c == '-' ? '.' : c;
        EXPECT_EQ(util::token_hex(token), match[2].str()) << line;
      } else {
        // Every other line must have no '#' at or after its first '{', or anywhere if it has no
        // '{'. A '#' before the brace, as in an id selector like #error-content, is allowed.
        EXPECT_EQ(line.find('#', line.find('{') == std::string::npos ? 0 : line.find('{')), std::string::npos)
            << "colour literal in: " << line;
      }
    }
  }
}

// Shorthand for the palette colour of a token name.
Color token(std::string_view name) { return util::token_color(name); }

// Builds a screen from stock widget types plus utility classes, applies only the app sheet, and
// checks the computed styles. The bottom-right cell having the ui.bg background shows that the
// screen's background fills the whole 100x30 buffer.
TEST(GeneratedStyles, ShellSheetStylesTheStockChromeAndClasses) {
  Ui ui;
  auto screen = std::make_unique<Widget>("Screen");
  auto& header = screen->add(std::make_unique<Widget>("Header"));
  auto& sidebar = screen->add(vertical());
  sidebar.add_class("sidebar");
  auto& muted = screen->emplace<Label>("note");
  muted.add_class("text-muted");
  auto& error = screen->emplace<Label>("bad");
  error.add_class("status-error");
  auto& input = screen->emplace<TextInput>("", "deploy/alembic.ini");
  auto& footer = screen->add(std::make_unique<Widget>("Footer"));
  ui.set_root(std::move(screen));
  ui.add_style_sheet(StyleSheet::parse(get_app_tcss(), APP_TCSS_FILENAME));
  CellBuffer buffer(100, 30);
  ui.render(buffer);
  EXPECT_EQ(buffer.at(99, 29).style.bg, token("ui.bg"));
  EXPECT_EQ(header.style().height, Dimension::cells(3));
  EXPECT_EQ(header.style().padding, (Edges{0, 1, 0, 1}));
  EXPECT_EQ(header.style().text.bg, token("ui.surface.1"));
  EXPECT_EQ(header.style().border_color, token("border.default"));
  EXPECT_EQ(footer.style().height, Dimension::cells(1));
  EXPECT_EQ(sidebar.style().width, Dimension::cells(24));
  EXPECT_EQ(muted.style().text.fg, token("text.muted"));
  EXPECT_EQ(error.style().text.fg, token("status.error.bg"));
  EXPECT_EQ(input.part_style("input--placeholder").fg, token("text.placeholder"));
}

// With a 60-wide error box in a 120-wide buffer, centring gives x = (120 − 60) / 2 = 30. The
// buttons pick up the primary and secondary looks from the screens sheet.
TEST(GeneratedStyles, ScreensSheetStylesPanelsButtonsAndTheLoadingScreen) {
  Ui ui;
  auto screen = std::make_unique<Widget>("LoadingScreen");
  auto& error_box = screen->add(vertical());
  error_box.set_id("error-content");
  auto& message = error_box.emplace<Label>("Configuration error");
  message.set_id("error-message");
  auto& detail = error_box.emplace<Label>("details");
  detail.set_id("error-detail");
  auto& run = error_box.emplace<Button>("Run", ButtonVariant::primary);
  auto& cancel = error_box.emplace<Button>("Cancel");
  cancel.add_class("button-secondary");
  auto& title = error_box.emplace<Label>("Initialize project");
  title.add_class("panel-title");
  ui.set_root(std::move(screen));
  ui.add_style_sheet(StyleSheet::parse(get_screens_tcss(), SCREENS_TCSS_FILENAME));
  CellBuffer buffer(120, 40);
  ui.render(buffer);
  EXPECT_EQ(error_box.rect().width, 60);
  EXPECT_EQ(error_box.rect().x, 30);  // centred
  EXPECT_EQ(error_box.style().padding, (Edges{1, 2, 1, 2}));
  EXPECT_EQ(message.style().text.fg, token("status.error.bg"));
  EXPECT_EQ(detail.style().margin.top, 1);
  EXPECT_EQ(detail.style().text.fg, token("text.muted"));
  EXPECT_EQ(run.style().text.bg, token("ui.accent"));
  EXPECT_EQ(run.style().border, BorderKind::round);
  EXPECT_EQ(cancel.style().text.bg, token("ui.surface.3"));
  EXPECT_TRUE(title.style().text.bold);
}

// The file planted as "stale" is overwritten. The returned paths point into the given directory,
// and both files hold exactly the generated text.
TEST(GeneratedStyles, WrittenIntoTheStylesDirectoryOverwritingEarlierFiles) {
  TempDir dir;
  const fs::path styles = dir.path() / "install" / "styles";
  fs::create_directories(styles);
  util::write_file(styles / "app_generated.tcss", "stale");
  GeneratedStyleSheets paths = ensure_generated_tcss(styles);
  EXPECT_EQ(paths.app, styles / "app_generated.tcss");
  EXPECT_EQ(paths.screens, styles / "screens_generated.tcss");
  EXPECT_EQ(util::read_file(paths.app), get_app_tcss());
  EXPECT_EQ(util::read_file(paths.screens), get_screens_tcss());
}

// A plain file sits where the install directory should be, so the styles directory cannot be
// created. The sheets then go under $TMPDIR/korvel/tui/styles and still parse.
TEST(GeneratedStyles, UnwritableInstallationFallsBackToTheTemporaryDirectory) {
  TempDir dir;
  TmpdirOverride tmp(dir.path() / "tmp");
  fs::create_directories(dir.path() / "tmp");
  util::write_file(dir.path() / "install", "a file where the installation directory should be");
  GeneratedStyleSheets paths = ensure_generated_tcss(dir.path() / "install" / "styles");
  EXPECT_EQ(paths.app, dir.path() / "tmp" / "korvel" / "tui" / "styles" / "app_generated.tcss");
  EXPECT_EQ(util::read_file(paths.screens), get_screens_tcss());
  // The shell loads them from there without errors.
  EXPECT_TRUE(StyleSheet::parse(util::read_file(paths.app), paths.app.string()).errors().empty());
}

// Both the install path and the fallback's korvel directory are blocked by files, so no location
// works and util::FileError is thrown.
TEST(GeneratedStyles, FailureInTheFallbackTooIsRaised) {
  TempDir dir;
  fs::create_directories(dir.path() / "tmp");
  util::write_file(dir.path() / "tmp" / "korvel", "");  // where the fallback directory should be
  TmpdirOverride tmp(dir.path() / "tmp");
  util::write_file(dir.path() / "install", "");
  EXPECT_THROW(ensure_generated_tcss(dir.path() / "install" / "styles"), util::FileError);
}

// --- startup metrics -------------------------------------------------------------------------

TEST(StartupProfiling, SwitchedOnByFourWordsInAnyCaseAndSpacing) {
  // Surrounding whitespace is ignored and case does not matter. Only yes, 1, on and true switch
  // profiling on, so "y", "2", "0", "no", an empty value and an unset variable all leave it off.
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},  {" Yes ", true}, {"1", true},   {"on", true},
                        {"TRUE", true},        {"2", false}, {"0", false},    {"no", false}, {"y", false}};
  for (const auto& c : cases)
    EXPECT_EQ(startup_profiling_enabled(c.value), c.on) << c.value.value_or("(unset)");

  ::setenv("KORVEL_PROFILE_STARTUP", "\tyes\n", 1);
  // from_env reads KORVEL_PROFILE_STARTUP and returns a profiler only when the value is on. The
  // tab and newline around "yes" are trimmed.
  EXPECT_NE(StartupProfiler::from_env("/p"), nullptr);
  ::setenv("KORVEL_PROFILE_STARTUP", "2", 1);
  EXPECT_EQ(StartupProfiler::from_env("/p"), nullptr);
  ::unsetenv("KORVEL_PROFILE_STARTUP");
  EXPECT_EQ(StartupProfiler::from_env("/p"), nullptr);
}

// The constructor takes the project root, the enabled flag and a fallback directory. Recording a
// name again keeps its first position but takes the newer value, so css_generation stays first
// with 7.5. A negative duration is stored as 0.0.
TEST(StartupProfiling, RecordMembersInOrder) {
  TempDir dir;
  StartupProfiler profiler("/work/проект", true, dir.path() / "tmp");
  profiler.record_duration("css_generation", 1.23456);
  profiler.record_duration("config_loading", -4.0);
  profiler.record_duration("registry_build", 2.0);
  profiler.record_duration("css_generation", 7.5);  // keeps its place
  profiler.record_stage_from("bootstrap_phase", profiler.started_at());
  const std::string line = profiler.record_line();
  // Non-ASCII escaped as by json.dumps' default.
  EXPECT_NE(line.find(R"("project_root": "/work/\u043f\u0440\u043e\u0435\u043a\u0442")"), std::string::npos)
      << line;
  const util::Json record = util::parse_json(line);
  std::vector<std::string> keys;
  for (const auto& member : record.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "run_id", "started_at_utc", "finished_at_utc",
                                            "project_root", "stages_ms", "total_ms", "status", "error"}));
  EXPECT_EQ(record.get("event")->as_string(), "tui_startup");
  // The run id is 32 lowercase hex digits and equals the profiler's own run_id().
  EXPECT_TRUE(std::regex_match(record.get("run_id")->as_string(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(record.get("run_id")->as_string(), profiler.run_id());
  // Timestamps are UTC with microseconds and an explicit +00:00 offset.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)");
  EXPECT_TRUE(std::regex_match(record.get("started_at_utc")->as_string(), utc));
  EXPECT_TRUE(std::regex_match(record.get("finished_at_utc")->as_string(), utc));
  EXPECT_EQ(record.get("project_root")->as_string(), "/work/проект");
  const auto& stages = record.get("stages_ms")->as_object();
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages.members()[0].key, "css_generation");
  EXPECT_EQ(stages.members()[0].value, util::Json(7.5));
  EXPECT_EQ(stages.members()[1].value, util::Json(0.0));
  EXPECT_EQ(stages.members()[3].key, "bootstrap_phase");
  // total_ms spans the whole run, so it is at least the bootstrap stage, which was measured from
  // the start.
  EXPECT_GE(record.get("total_ms")->as_double(), stages.members()[3].value.as_double());
  EXPECT_EQ(record.get("status")->as_string(), "ok");
  EXPECT_TRUE(record.get("error")->is_null());

  // record_error switches the status to "error" and stores the message. record_line can be called
  // again and reflects the change.
  profiler.record_error("Config error: bad");
  const util::Json failed = util::parse_json(profiler.record_line());
  EXPECT_EQ(failed.get("status")->as_string(), "error");
  EXPECT_EQ(failed.get("error")->as_string(), "Config error: bad");
}

// Durations are rounded to three decimals: 12.34449 becomes 12.344 and 0.0004 becomes 0.0. Members
// are written with ": " and ", " separators.
TEST(StartupProfiling, DurationsRoundedToThreeDecimals) {
  StartupProfiler profiler("/p");
  profiler.record_duration("a", 12.34449);
  profiler.record_duration("b", 0.0004);
  EXPECT_NE(profiler.record_line().find(R"("stages_ms": {"a": 12.344, "b": 0.0})"), std::string::npos)
      << profiler.record_line();
}

// Two profilers writing to the same logs directory leave two lines, so each run appends rather
// than overwrites. A duration recorded after the first flush is never written. Because the logs
// directory worked, the fallback directory is never created.
TEST(StartupProfiling, OneLinePerRunInTheLogsDirectory) {
  TempDir dir;
  const fs::path logs = dir.path() / "project" / ".korvel" / "output" / "logs";
  for (int run = 0; run < 2; ++run) {
    StartupProfiler profiler(dir.path() / "project", true, dir.path() / "tmp");
    profiler.record_duration("css_generation", 1.0);
    profiler.set_logs_dir(logs);
    profiler.flush();
    profiler.record_duration("main_app_lifetime", 900.0);
    profiler.flush();  // already written: nothing more
    EXPECT_TRUE(profiler.flushed());
  }
  const auto lines = lines_of(util::read_file(logs / "startup_metrics.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("main_app_lifetime"), std::string::npos);
    EXPECT_EQ(line.find("\"type\""), std::string::npos);  // not mistaken for a job log record
  }
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
}

// The first profiler is never given a logs directory, and the second's directory lies under a
// plain file. Both therefore append to the fallback file, giving two lines.
TEST(StartupProfiling, TemporaryDirectoryWhenTheLogsDirectoryIsUnknownOrUnwritable) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp" / "korvel";
  {
    StartupProfiler unknown("/p", true, tmp);
    unknown.flush();
  }
  util::write_file(dir.path() / "logs", "");  // a file: the directory cannot be made
  StartupProfiler unwritable("/p", true, tmp);
  unwritable.set_logs_dir(dir.path() / "logs" / "sub");
  unwritable.flush();
  EXPECT_EQ(lines_of(util::read_file(tmp / "startup_metrics.jsonl")).size(), 2u);
}

// When both the logs path and the fallback are blocked, flush does not throw and flushed() stays
// false. Once a usable logs directory is set, a later flush writes the one line.
TEST(StartupProfiling, NothingWrittenAnywhereIsRetriedByALaterFlush) {
  TempDir dir;
  util::write_file(dir.path() / "blocked", "");
  StartupProfiler profiler("/p", true, dir.path() / "blocked" / "korvel");
  profiler.set_logs_dir(dir.path() / "blocked" / "logs");
  EXPECT_NO_THROW(profiler.flush());
  EXPECT_FALSE(profiler.flushed());
  profiler.set_logs_dir(dir.path() / "logs");
  profiler.flush();
  EXPECT_TRUE(profiler.flushed());
  EXPECT_EQ(lines_of(util::read_file(dir.path() / "logs" / "startup_metrics.jsonl")).size(), 1u);
}

// A disabled profiler creates neither directory, and its record leaves out the durations passed to
// it.
TEST(StartupProfiling, DisabledProfilerRecordsAndWritesNothing) {
  TempDir dir;
  StartupProfiler profiler("/p", false, dir.path() / "tmp");
  profiler.set_logs_dir(dir.path() / "logs");
  profiler.record_duration("css_generation", 3.0);
  profiler.flush();
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
  EXPECT_EQ(profiler.record_line().find("css_generation"), std::string::npos);
}

}  // namespace
}  // namespace korvel::tui::support
