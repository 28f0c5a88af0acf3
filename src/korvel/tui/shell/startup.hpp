#pragma once

// The first phase of `korvel tui`: the loading screen and the three start steps (style sheets,
// configuration, screen registry) that produce what the main shell runs on.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/config.hpp"
#include "korvel/tui/shell/navigation.hpp"
#include "korvel/tui/support/generated_styles.hpp"
#include "korvel/tui/support/startup_profiler.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::shell {

inline constexpr std::string_view INITIAL_LOADING_STATUS = "Initializing...";
inline constexpr std::string_view OP_CSS = "Generating CSS...";
inline constexpr std::string_view OP_CONFIG = "Loading configuration...";
inline constexpr std::string_view OP_REGISTRY = "Building registry...";
inline constexpr std::string_view RECOVERY_HINT = "Run `korvel init --repair` to fix initialization";
inline constexpr double MIN_LOADING_SCREEN_SECONDS = 0.35;

// What the start hands to the main shell.
struct InitResult {
  support::GeneratedStyleSheets css_paths;
  std::optional<storage::KorvelToolConfig> config;  // absent when loading failed
  std::filesystem::path logs_dir;
  ScreenRegistry registry;
  std::string project_name;
  std::string db_status;
};

// How the start reports; knows nothing of the screen. Called on the worker thread.
class InitializationSink {
 public:
  virtual ~InitializationSink() = default;
  virtual void operation_started(std::string_view operation_name) = 0;
  virtual void operation_completed(std::string_view operation_name) = 0;
  virtual void error(std::string_view message, std::optional<std::string> detail) = 0;
  virtual void initialization_complete() = 0;
};

// Structured loading state for sinks that want it: once in "error" or "complete", every message
// is ignored.
struct LoadingState {
  std::string current_operation{INITIAL_LOADING_STATUS};
  std::vector<std::string> completed_operations;
  std::optional<std::string> error_message;
  std::optional<std::string> error_detail;
  bool is_complete = false;
  bool has_error() const { return error_message.has_value(); }
};

class LoadingStateMachine : public InitializationSink {
 public:
  enum class Stage : std::uint8_t { idle, in_progress, complete, error };
  Stage stage() const { return m_stage; }
  const LoadingState& state() const { return m_state; }

  void operation_started(std::string_view operation_name) override;
  void operation_completed(std::string_view operation_name) override;
  void error(std::string_view message, std::optional<std::string> detail) override;
  void initialization_complete() override;

 private:
  bool settled() const { return m_stage == Stage::error || m_stage == Stage::complete; }
  Stage m_stage = Stage::idle;
  LoadingState m_state;
};

// The start's full screen: an animated indicator with the status text, or, from the first error
// on, the error with its detail and the recovery hint.
class LoadingScreen : public Container {
 public:
  explicit LoadingScreen(std::string initial_status = std::string(INITIAL_LOADING_STATUS));
  void update_status(std::string message);
  void set_error(std::string message, std::optional<std::string> detail);
  const std::string& status() const { return m_status; }
  bool has_error() const { return m_error.has_value(); }

 private:
  void compose();

  std::string m_status;
  std::optional<std::string> m_error;
  std::optional<std::string> m_detail;
};

// Runs the three steps in order (blocking; the shell calls it on a worker thread). `css_paths`
// skips the generation. Throws when the style sheets cannot be written or the registry cannot
// be built (after reporting the step's error); a configuration error is reported and the start
// goes on without a configuration.
InitResult initialize_app(const std::filesystem::path& project_root, InitializationSink& sink,
                          const std::optional<support::GeneratedStyleSheets>& css_paths = std::nullopt,
                          support::StartupProfiler* startup_metrics = nullptr);

// The logs directory of a configuration (the default output directory without one).
std::filesystem::path logs_dir_for(const std::filesystem::path& project_root,
                                   const storage::KorvelToolConfig* config);

}  // namespace korvel::tui::shell
