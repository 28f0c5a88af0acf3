#pragma once

// The two dialogs of initialising the project from the interface: the mode (with the Alembic ini
// path strategy) and, for repair and force, a confirmation.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/storage/init.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::shell {

enum class InitPathStrategy : std::uint8_t { config_default, custom };

struct InitDialogResult {
  storage::InitMode mode = storage::InitMode::create;
  std::optional<std::string> alembic_ini_path;  // only for the custom strategy
  bool operator==(const InitDialogResult&) const = default;
};

// "init-mode-repair" -> repair, "init-mode-force" -> force, anything else create.
storage::InitMode resolve_init_mode_from_button_id(std::string_view button_id);
// "custom" only for "init-path-custom".
InitPathStrategy resolve_init_path_strategy_from_button_id(std::string_view button_id);

// Closes itself and calls `on_result` with the choice (nothing for Cancel or Escape). Scrolls
// when the terminal is shorter than the dialog.
class InitModeDialog : public ScrollView {
 public:
  using OnResult = std::function<void(std::optional<InitDialogResult>)>;
  explicit InitModeDialog(OnResult on_result);

  bool on_key(const KeyEvent& key) override;
  // The Run button: keeps the dialog open with an error when the custom path is blank.
  void run();
  void cancel();

 private:
  void strategy_changed(int index);
  void finish(std::optional<InitDialogResult> result);

  OnResult m_on_result;
  RadioSet* m_mode = nullptr;
  RadioSet* m_path = nullptr;
  TextInput* m_input = nullptr;
  Label* m_error = nullptr;
};

// Closes itself and calls `on_result` with true for Run, false for Cancel or Escape.
class InitConfirmDialog : public Container {
 public:
  InitConfirmDialog(storage::InitMode mode, std::function<void(bool)> on_result);
  bool on_key(const KeyEvent& key) override;
  void finish(bool confirmed);

 private:
  std::function<void(bool)> m_on_result;
};

}  // namespace korvel::tui::shell
