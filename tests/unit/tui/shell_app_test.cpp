// The main shell off-terminal: a real event loop and worker threads, a temporary project, keys
// injected into the interface and the frame rendered into a buffer.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/shell/shell.hpp"
#include "korvel/tui/shell/shell_jobs.hpp"

namespace korvel::tui::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Missing parent directories are created first so config files under a fresh temp project can be
// written; binary mode keeps bytes exactly as given, which the 6-byte size check in
// ConfigSignatureTest relies on.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file through stream iterators; if the file cannot be opened, the iterator
  // starts at end and the result is an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// Turns each InitializationSink callback into one string so tests can compare order and text; an
// error without detail is recorded with "-" after the separator.
class RecordingSink : public InitializationSink {
 public:
  std::vector<std::string> events;
  void operation_started(std::string_view name) override { events.push_back("started " + std::string(name)); }
  void operation_completed(std::string_view name) override {
    events.push_back("completed " + std::string(name));
  }
  void error(std::string_view message, std::optional<std::string> detail) override {
    events.push_back("error " + std::string(message) + " | " + detail.value_or("-"));
  }
  void initialization_complete() override { events.push_back("complete"); }
};

class ShellTest : public ::testing::Test {
 protected:
  // An optional config is written before initialize_app so initialization reads it; then the app
  // is built, notifications are captured in m_notes, the shell is mounted, and the loop runs until
  // the host holds a screen.
  void start(const std::string& config_text = {}) {
    if (!config_text.empty()) write_text(storage::get_config_path(m_dir.path()), config_text);
    RecordingSink sink;
    InitResult init = initialize_app(m_dir.path(), sink, support::GeneratedStyleSheets{"a.tcss", "b.tcss"});
    m_shell = std::make_unique<KorvelTuiApp>(m_ui, m_loop, nullptr, m_dir.path(), std::move(init));
    m_shell->set_notification_hook([this](const std::string& text, Severity) { m_notes.push_back(text); });
    m_shell->mount();
    settle([this] { return m_shell->host().screen() != nullptr; });
  }
  void TearDown() override {
    // shutdown runs only when start created the shell, so plain TEST cases and tests that never
    // call start skip it.
    if (m_shell) m_shell->shutdown();
  }

  // Runs the loop until `done` holds (bounded: a failing test ends instead of hanging).
  void settle(const std::function<bool()>& done) {
    // At most 500 iterations of up to 20 ms each, about 10 s in all; the EXPECT_TRUE afterwards
    // reports a condition that never became true.
    for (int i = 0; i < 500 && !done(); ++i) m_loop.run_once(20ms);
    EXPECT_TRUE(done());
  }
  // Each call renders into a new buffer of the given size, and the width passed here is what
  // drives the layout mode checks in NarrowTerminalHidesTheSidebarUntilToggled.
  std::string frame(int width = 120, int height = 40) {
    CellBuffer buffer(width, height);
    m_ui.render(buffer);
    return buffer.to_text();
  }
  // Uses the default 120x40 frame, which is wide enough for the sidebar.
  bool shows(const std::string& text) { return frame().find(text) != std::string::npos; }

  storage::testing::TempDir m_dir;
  Ui m_ui;
  EventLoop m_loop;
  std::unique_ptr<KorvelTuiApp> m_shell;
  std::vector<std::string> m_notes;
};

TEST_F(ShellTest, StartStepsReportInOrderAndAConfigErrorDoesNotStopThem) {
  // Malformed TOML written before initialization: the config step reports an error, but the later
  // steps still start and the run reaches "complete".
  write_text(storage::get_config_path(m_dir.path()), "[paths\n");
  RecordingSink sink;
  InitResult init = initialize_app(m_dir.path(), sink, support::GeneratedStyleSheets{"a.tcss", "b.tcss"});
  ASSERT_EQ(sink.events.size(), 8u);
  EXPECT_EQ(sink.events[0], "started Generating CSS...");
  EXPECT_EQ(sink.events[1], "completed Generating CSS...");
  EXPECT_EQ(sink.events[2], "started Loading configuration...");
  // The error entry takes index 3, where a completed message would otherwise be; the registry step
  // still starts at index 5.
  EXPECT_TRUE(sink.events[3].starts_with("error Configuration loading failed | ")) << sink.events[3];
  EXPECT_EQ(sink.events[5], "started Building registry...");
  EXPECT_EQ(sink.events[7], "complete");
  // Config is absent, yet logs_dir, the 8-screen registry, the "—" database status and the project
  // name from the directory name are all still filled in.
  EXPECT_FALSE(init.config);
  EXPECT_EQ(init.logs_dir, m_dir.path() / ".korvel/output/logs");
  EXPECT_EQ(init.registry.visible_ids().size(), 8u);
  EXPECT_EQ(init.db_status, "—");
  EXPECT_EQ(init.project_name, m_dir.path().filename().string());
}

TEST(LoadingStateMachineTest, SettledStagesIgnoreLaterMessages) {
  LoadingStateMachine machine;
  EXPECT_EQ(machine.stage(), LoadingStateMachine::Stage::idle);
  EXPECT_EQ(machine.state().current_operation, "Initializing...");
  machine.operation_started("Generating CSS...");
  machine.operation_completed("Generating CSS...");
  // After start and complete of one operation, the machine is in progress, not settled.
  EXPECT_EQ(machine.stage(), LoadingStateMachine::Stage::in_progress);
  machine.error("Configuration loading failed", "bad");
  machine.operation_started("Building registry...");
  machine.initialization_complete();
  // Once error is recorded, the later start and complete calls change nothing: the stage stays
  // error, the current operation stays on the last one before the error, and is_complete stays
  // false.
  EXPECT_EQ(machine.stage(), LoadingStateMachine::Stage::error);
  EXPECT_EQ(machine.state().current_operation, "Generating CSS...");
  EXPECT_EQ(machine.state().completed_operations, std::vector<std::string>{"Generating CSS..."});
  EXPECT_TRUE(machine.state().has_error());
  EXPECT_FALSE(machine.state().is_complete);
}

TEST(LoadingScreenTest, ErrorFaceStaysAndShowsTextLiterally) {
  Ui ui;
  auto screen = std::make_unique<LoadingScreen>();
  LoadingScreen& loading = *screen;
  ui.set_root(std::move(screen));
  CellBuffer buffer(80, 24);
  ui.render(buffer);
  EXPECT_NE(buffer.to_text().find("Initializing..."), std::string::npos);
  // Markup-like text must appear verbatim, and the status update that follows must not replace the
  // error face.
  loading.set_error("Initialization failed", "[bold]An unexpected error[/]");
  loading.update_status("Building registry...");
  ui.render(buffer);
  const std::string text = buffer.to_text();
  EXPECT_NE(text.find("Initialization failed"), std::string::npos);
  EXPECT_NE(text.find("[bold]An unexpected error[/]"), std::string::npos);
  EXPECT_NE(text.find("Run `korvel init --repair` to fix initialization"), std::string::npos);
  EXPECT_EQ(text.find("Building registry..."), std::string::npos);
}

TEST_F(ShellTest, MountShowsTheFrameAndTheDefaultScreen) {
  start();
  EXPECT_EQ(m_shell->current_screen_id(), "project");
  const std::string text = frame();
  for (const char* part :
       {"korvel tui", "project:", "db:", "Navigation", "▸ Project", "Job:", "IDLE", "Ctrl+P Commands"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // Without database settings the probe says "off" without connecting anywhere.
  settle([this] { return m_shell->header().db_status() == "off"; });
}

TEST_F(ShellTest, GoKeysNavigateAndHiddenScreensStayAway) {
  // With logs disabled, "l" must leave the current screen as it is and the sidebar must not list
  // Logs.
  start("[tui]\ndisabled_screens = [\"logs\"]\n");
  m_ui.dispatch(key("y"));
  settle([this] { return m_shell->host().screen() != nullptr; });
  EXPECT_EQ(m_shell->current_screen_id(), "sync");
  EXPECT_TRUE(shows("▸ Sync"));
  m_ui.dispatch(key("l"));
  EXPECT_EQ(m_shell->current_screen_id(), "sync");
  EXPECT_EQ(frame().find("Logs"), std::string::npos);
}

TEST_F(ShellTest, QuickSuccessiveKeysShowOnlyTheLastScreen) {
  start();
  // Two navigation keys are sent before the loop runs; only the last request may end up shown.
  m_ui.dispatch(key("v"));
  m_ui.dispatch(key("c"));
  settle([this] { return m_shell->host().screen() != nullptr; });
  // Waiting for workers and running the loop a few more times lets any late Validate build
  // complete, so the check below proves that build was dropped.
  m_shell->wait_for_workers();
  for (int i = 0; i < 20; ++i) m_loop.run_once(5ms);
  EXPECT_EQ(m_shell->current_screen_id(), "codegen");
  EXPECT_TRUE(shows("Codegen"));
  // The Validate screen was never built: visiting it now goes through the loading placeholder.
  m_ui.dispatch(key("v"));
  EXPECT_TRUE(shows("Loading Validate..."));
  settle([this] { return m_shell->host().screen() != nullptr; });
  // Codegen is cached: back at once, without the placeholder.
  m_ui.dispatch(key("c"));
  EXPECT_NE(m_shell->host().screen(), nullptr);
  EXPECT_FALSE(shows("Loading Codegen..."));
}

TEST_F(ShellTest, NarrowTerminalHidesTheSidebarUntilToggled) {
  start();
  frame(120, 40);
  EXPECT_TRUE(m_shell->sidebar().is_visible());
  // Width 99 switches to narrow layout and hides the sidebar; going back to 120 restores wide
  // layout but leaves the sidebar hidden until ctrl+b.
  frame(99, 40);
  EXPECT_EQ(m_shell->layout_mode(), LayoutMode::narrow);
  EXPECT_FALSE(m_shell->sidebar().is_visible());
  EXPECT_EQ(frame(99, 40).find("Navigation"), std::string::npos) << frame(99, 40);
  frame(120, 40);
  EXPECT_EQ(m_shell->layout_mode(), LayoutMode::wide);
  EXPECT_FALSE(m_shell->sidebar().is_visible());
  m_ui.dispatch(key("ctrl+b"));
  EXPECT_TRUE(m_shell->sidebar().is_visible());
  EXPECT_TRUE(m_shell->sidebar().has_focus());
  m_ui.dispatch(key("ctrl+b"));
  EXPECT_FALSE(m_shell->sidebar().is_visible());
  m_ui.dispatch(key("ctrl+b"));
  // Focus is cleared while the sidebar is visible, so this ctrl+b must give it focus rather than
  // hide it.
  m_ui.focus(nullptr);
  m_ui.dispatch(key("ctrl+b"));  // visible without focus: focused, not hidden
  EXPECT_TRUE(m_shell->sidebar().is_visible());
  EXPECT_TRUE(m_shell->sidebar().has_focus());
}

TEST_F(ShellTest, ConfigWatchReportsEachDistinctFailureOnceAndTheRecovery) {
  start();
  const fs::path config = storage::get_config_path(m_dir.path());
  auto save = [&](const std::string& text, int tick) {
    write_text(config, text);
    // Each save moves the modification time forward by tick seconds, so every save gets a time
    // different from the one before and check_config sees a change.
    fs::last_write_time(config, fs::file_time_type::clock::now() + std::chrono::seconds(tick));
    m_shell->check_config();
  };
  save("[paths\n", 1);
  // The same parse failure a second time must not produce a second note.
  save("[paths\n", 2);
  EXPECT_EQ(m_notes.size(), 1u);
  ASSERT_FALSE(m_notes.empty());
  EXPECT_TRUE(m_notes[0].starts_with("Config reload failed: ")) << m_notes[0];
  EXPECT_TRUE(m_shell->toast().shown());
  save("[tui]\ndisabled_screens = [\"logs\", \"project\"]\n", 3);
  ASSERT_EQ(m_notes.size(), 2u);
  EXPECT_EQ(m_notes[1], "Config reloaded");
  // The reload took effect: the current screen is hidden now, so the new default is shown.
  EXPECT_EQ(m_shell->registry().visible_ids().size(), 6u);
  EXPECT_EQ(m_shell->current_screen_id(), "sync");
  settle([this] { return m_shell->host().screen() != nullptr; });
  EXPECT_EQ(frame().find("Logs"), std::string::npos);
  // A successful reload after a successful one says nothing.
  save("[tui]\n", 4);
  EXPECT_EQ(m_notes.size(), 2u);
}

TEST_F(ShellTest, GoLogsHandsTheJobIdToTheLogsScreenOnce) {
  start();
  m_shell->go_logs("job-42");
  EXPECT_EQ(m_shell->current_screen_id(), "logs");
  // The id is handed over once: a second take returns nullopt.
  EXPECT_EQ(m_shell->take_pending_job_id(), std::optional<std::string>("job-42"));
  EXPECT_EQ(m_shell->take_pending_job_id(), std::nullopt);
}

TEST_F(ShellTest, PaletteHelpAndEscape) {
  start();
  m_ui.dispatch(key("ctrl+p"));
  ASSERT_EQ(m_ui.modal_count(), 1u);
  EXPECT_TRUE(shows("Navigate: Migrations"));
  m_ui.dispatch(key("escape"));
  EXPECT_EQ(m_ui.modal_count(), 0u);
  m_ui.dispatch(key("?"));
  ASSERT_EQ(m_ui.modal_count(), 1u);
  EXPECT_TRUE(shows("Project screen"));
  EXPECT_TRUE(shows("Global: ? Help"));
  m_ui.dispatch(key("escape"));
  EXPECT_EQ(m_ui.modal_count(), 0u);
  // The palette's navigate items move to the screen.
  m_ui.dispatch(key("ctrl+p"));
  // Seven downs from the first palette item reach the Migrations navigate item, and enter closes
  // the palette and navigates.
  for (int i = 0; i < 7; ++i) m_ui.dispatch(key("down"));
  m_ui.dispatch(key("enter"));
  EXPECT_EQ(m_ui.modal_count(), 0u);
  EXPECT_EQ(m_shell->current_screen_id(), "migrations");
}

TEST_F(ShellTest, ShellValidationJobReportsToTheFooterAndWritesItsLog) {
  storage::initialize_project(m_dir.path());
  // With only project enabled there is no Validate screen, so validation runs as a shell job
  // reported in the footer.
  start("[tui]\nenabled_screens = [\"project\"]\n");
  m_shell->run_validate_ssot();
  EXPECT_EQ(m_shell->current_screen_id(), "project");  // no Validate screen to go to
  EXPECT_EQ(m_shell->footer().job_name(), "validate");
  settle([this] { return !m_shell->shell_job_running(); });
  // Either outcome is accepted; the test checks the reporting path and the log, not the validation
  // result.
  EXPECT_TRUE(m_shell->footer().job_status() == "success" || m_shell->footer().job_status() == "failure");
  EXPECT_EQ(m_shell->footer().job_detail(), " validate");
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(m_shell->logs_dir())) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = read_text(logs[0]);
  // Exactly one log file is written, and it holds the job id and the action name.
  EXPECT_NE(log.find("\"validate:ssot\""), std::string::npos);
  EXPECT_NE(log.find("\"action\": \"validate_ssot\""), std::string::npos);
}

TEST_F(ShellTest, ValidationAskedForBeforeTheValidateScreenIsBuiltRunsThere) {
  storage::initialize_project(m_dir.path());
  // A domains file is written so the project has data for the Validate screen to load.
  write_text(m_dir.path() / ".korvel/data/domains.jsonl", "{\"Domain\": \"core\"}\n");
  start();
  // The screen is built on a worker and its context loaded on another: the request waits for
  // both instead of being dropped.
  m_shell->run_validate_ssot();
  EXPECT_EQ(m_shell->current_screen_id(), "validate");
  settle([this] { return shows("Target: SSOT"); });
  // The validation ran on the screen, not as a shell job, and its log names the screen, action and
  // target.
  EXPECT_FALSE(m_shell->shell_job_running());
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(m_shell->logs_dir())) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(
      read_text(logs[0]).find("\"screen\": \"validate\", \"action\": \"validate\", \"target\": \"ssot\""),
      std::string::npos);
}

TEST_F(ShellTest, InitDialogsRunTheInitJobAndRebuildTheScreen) {
  start();
  m_shell->init_project();
  ASSERT_EQ(m_ui.modal_count(), 1u);
  EXPECT_TRUE(shows("Select initialization mode:"));
  // Custom path with nothing typed: the dialog stays with its error.
  auto* dialog = dynamic_cast<InitModeDialog*>(m_ui.top_modal());
  ASSERT_NE(dialog, nullptr);
  // Index 1 of the path radio is the custom strategy; running it with no path typed keeps the
  // dialog open with its error.
  m_ui.top_modal()->find_as<RadioSet>("init-path-radio")->set_selected(1);
  dialog->run();
  EXPECT_EQ(m_ui.modal_count(), 1u);
  EXPECT_TRUE(shows("Custom alembic.ini path is required"));
  m_ui.top_modal()->find_as<RadioSet>("init-path-radio")->set_selected(0);
  // Index 0 together with Run closes the dialog and starts the init job, which creates
  // config.toml.
  m_ui.top_modal()->find_as<Button>("init-run")->press();
  EXPECT_EQ(m_ui.modal_count(), 0u);
  EXPECT_EQ(m_shell->footer().job_name(), "init");
  settle([this] { return !m_shell->shell_job_running(); });
  EXPECT_EQ(m_shell->footer().job_status(), "success");
  EXPECT_TRUE(fs::exists(m_dir.path() / ".korvel" / "config.toml"));
  settle([this] { return m_shell->host().screen() != nullptr; });

  // Force asks for confirmation; Cancel stops there.
  m_shell->init_project();
  // Index 2 of the mode radio is force, which opens a confirmation modal instead of running;
  // escape cancels and starts no job.
  m_ui.top_modal()->find_as<RadioSet>("init-mode-radio")->set_selected(2);
  m_ui.top_modal()->find_as<Button>("init-run")->press();
  ASSERT_EQ(m_ui.modal_count(), 1u);
  EXPECT_TRUE(shows("Mode force rewrites all init-managed files."));
  m_ui.dispatch(key("escape"));
  EXPECT_EQ(m_ui.modal_count(), 0u);
  EXPECT_FALSE(m_shell->shell_job_running());
}

TEST(InitDialogTest, ButtonIdsResolve) {
  EXPECT_EQ(resolve_init_mode_from_button_id("init-mode-repair"), storage::InitMode::repair);
  EXPECT_EQ(resolve_init_mode_from_button_id("init-mode-force"), storage::InitMode::force);
  EXPECT_EQ(resolve_init_mode_from_button_id("init-mode-create"), storage::InitMode::create);
  // An unrecognized or empty id falls back to create.
  EXPECT_EQ(resolve_init_mode_from_button_id(""), storage::InitMode::create);
  EXPECT_EQ(resolve_init_path_strategy_from_button_id("init-path-custom"), InitPathStrategy::custom);
  EXPECT_EQ(resolve_init_path_strategy_from_button_id("init-path-config-default"),
            InitPathStrategy::config_default);
}

TEST(ShellJobsTest, InitRefusedForInvalidManagedFilesNamesThem) {
  storage::testing::TempDir dir;
  storage::initialize_project(dir.path());
  const fs::path broken = dir.path() / ".korvel" / "template-config" / "styles.json";
  ASSERT_TRUE(fs::exists(broken));
  // A managed file is broken after a normal init so create refuses to run and names the file.
  write_text(broken, "{ not json");
  jobs::JobRunner runner(dir.path() / "logs");
  jobs::JobState state = runner.run("init:project", [&](jobs::JobEventSink& sink) {
    return run_init_project_job(dir.path(), storage::InitMode::create, std::nullopt, sink);
  });
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->status, jobs::JobStatus::failure);
  EXPECT_EQ(state.result->title, "Init (create) failed");
  ASSERT_GE(state.result->errors.size(), 2u);
  EXPECT_EQ(state.result->errors[0], "Project has invalid init-managed files. Try repair or force.");
  EXPECT_NE(state.result->errors[1].find("styles.json"), std::string::npos);
  // Even a refused run reports its progress as reaching the finalize stage.
  EXPECT_EQ(state.progress.stage_name, "finalize");

  // Repair on the same directory succeeds where create was refused, and records its mode in the
  // result details.
  state = runner.run("init:project", [&](jobs::JobEventSink& sink) {
    return run_init_project_job(dir.path(), storage::InitMode::repair, std::nullopt, sink);
  });
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->title, "Init (repair) completed");
  EXPECT_EQ(state.result->details.at("mode").as_string(), "repair");
}

TEST(ConfigSignatureTest, MissingFileAndChanges) {
  storage::testing::TempDir dir;
  const fs::path config = dir.path() / "config.toml";
  // A missing file gives a signature of (false, 0, 0).
  EXPECT_EQ(config_signature(config), ConfigSignature(false, 0, 0));
  write_text(config, "[tui]\n");
  auto first = config_signature(config);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::get<0>(*first));
  // Element 2 equals the file size: "[tui]\n" is 6 bytes.
  EXPECT_EQ(std::get<2>(*first), 6);
  write_text(config, "[tui]\n\n");
  // One extra byte is enough to change the signature.
  EXPECT_NE(config_signature(config), first);
}

}  // namespace
}  // namespace korvel::tui::shell
