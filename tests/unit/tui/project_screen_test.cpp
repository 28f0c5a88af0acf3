/*
 * Tests the project screen through ScreenHarness on real temporary projects, with the database row
 * fixed by an injected probe. Before mounting, the screen shows a loading text. Mounting builds
 * the diagnostics and fills the checklist and the last-job panel, and remounting builds them
 * again. Buttons are pressed by id, and the harness shell records the logs and settings requests
 * they send.
 */
#include "korvel/tui/screens/project/project_screen.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/util/files.hpp"
#include "screen_test_support.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;
using Harness = testing::ScreenHarness<ProjectScreen>;

// Keeps the database row a fixed warning, so the screens never reach a server.
support::StatusItem no_database(const storage::KorvelToolConfig&) {
  return {"Database connection: not configured", support::CheckState::warn};
}

// The harness starts unmounted, so tests can render the loading state before calling mount.
std::unique_ptr<Harness> open(const fs::path& root) {
  auto screen =
      std::make_unique<ProjectScreen>(shell::ScreenPaths{root, root / ".korvel/output/logs"}, no_database);
  return std::make_unique<Harness>(std::move(screen));
}

// A missing text fails with the whole rendered screen, which shows what was drawn instead.
void contains_all(const std::string& screen, const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
}

TEST(ProjectScreen, LoadingThenNotInitialised) {
  TempDir dir;
  auto h = open(dir.path());
  contains_all(h->render(), {"Project", "Loading project diagnostics..."});
  h->mount();
  const std::string screen = h->render();
  contains_all(screen,
               {"⚠ Project not initialized", "This project has not been initialized yet.", "Run: korvel init",
                "Or run \"Initialize project\" from Command palette.", " Last Job ", "No jobs yet"});
  // A project that is not initialized shows no checklist section at all.
  EXPECT_EQ(screen.find("Status Checklist"), std::string::npos);
}

// A successful job with one warning is shown with the ⚠ prefix. Pressing Open logs sends the log's
// file stem to the shell as the job id.
TEST(ProjectScreen, ChecklistAndLastJobWithOpenLogs) {
  TempDir dir;
  storage::initialize_project(dir.path());
  const fs::path logs = dir.path() / ".korvel/output/logs";
  fs::create_directories(logs);
  util::write_file(
      logs / "1f0c.jsonl",
      "{\"type\": \"meta\", \"title\": \"sync\"}\n"
      "{\"type\": \"result\", \"status\": \"success\", \"title\": \"Sync done\", \"errors\": [], "
      "\"warnings\": [\"w\"], \"details\": {}}\n");
  auto h = open(dir.path());
  h->mount();
  contains_all(h->render(),
               {" Status Checklist ", "✓ .korvel/ directory", "✓ Config loaded",
                "✗ XLSX path: .korvel/output/schema.xlsx", "⚠ Database connection: not configured",
                "⚠ Sync done (success)", "Errors: 0 | Warnings: 1", "Open logs"});
  auto* last = h->ui.root()->find_as<Button>("open-logs");
  ASSERT_NE(last, nullptr);
  ASSERT_TRUE(h->press("open-logs"));
  EXPECT_EQ(h->shell.logs_requests, (std::vector<std::optional<std::string>>{"1f0c"}));

  // Every visit rebuilds: a workbook made elsewhere shows up.
  util::write_file(dir.path() / ".korvel/output/schema.xlsx", "PK");
  // Unmounting and mounting again builds the diagnostics afresh, so the workbook written just
  // above is picked up.
  h->screen->unmount();
  h->mount();
  contains_all(h->render(), {"✓ XLSX path: .korvel/output/schema.xlsx"});
}

// output_dir = 5 parses as TOML but has the wrong type, so loading the config fails. The Go to
// Settings button sends one settings request.
TEST(ProjectScreen, ConfigurationErrorOffersTheSettings) {
  TempDir dir;
  storage::initialize_project(dir.path());
  util::write_file(dir.path() / ".korvel/config.toml", "[paths]\noutput_dir = 5\n");
  auto h = open(dir.path());
  h->mount();
  contains_all(h->render(),
               {"✗ Config load failed", "⚠ Configuration error", "Go to Settings", "No jobs yet"});
  ASSERT_TRUE(h->press("go-settings"));
  EXPECT_EQ(h->shell.settings_requests, 1);
}

}  // namespace
}  // namespace korvel::tui::screens
