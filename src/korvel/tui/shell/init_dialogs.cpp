/*
 * Builds two modal dialogs for setting up a project. The first lets the user pick an init mode and
 * an alembic.ini path strategy, with an optional custom path. The second asks for confirmation
 * before a repair or force run. Radio selections are indices that are mapped to button-id strings
 * through fixed tables, and those ids are then mapped to enums. Each dialog closes itself through
 * the Ui's modal handling and then reports once through its callback. Escape and Cancel report a
 * negative result: nullopt for the mode dialog, false for the confirm dialog.
 */
#include "korvel/tui/shell/init_dialogs.hpp"

#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui::shell {

namespace {

// Entries follow the order of the radio labels built in the constructor, so index 1 ("Repair")
// maps to "init-mode-repair".
constexpr std::string_view MODE_BUTTON_IDS[] = {"init-mode-create", "init-mode-repair", "init-mode-force"};
constexpr std::string_view PATH_BUTTON_IDS[] = {"init-path-config-default", "init-path-custom"};

// Returns an empty view for any out-of-range index, such as a negative one. The resolve functions
// then fall back to create and config_default.
std::string_view id_at(const auto& ids, int index) {
  if (index < 0 || index >= static_cast<int>(std::size(ids))) return {};
  return ids[static_cast<std::size_t>(index)];
}

// Strips ASCII whitespace at both ends, so "  a b \n" gives "a b". Text that is all whitespace
// gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Any other id, including an empty one, falls back to create.
storage::InitMode resolve_init_mode_from_button_id(std::string_view button_id) {
  if (button_id == "init-mode-repair") return storage::InitMode::repair;
  if (button_id == "init-mode-force") return storage::InitMode::force;
  return storage::InitMode::create;
}

// Only the exact custom id selects custom. Every other id, including an empty one, means
// config_default.
InitPathStrategy resolve_init_path_strategy_from_button_id(std::string_view button_id) {
  return button_id == "init-path-custom" ? InitPathStrategy::custom : InitPathStrategy::config_default;
}

InitModeDialog::InitModeDialog(OnResult on_result)
    : ScrollView("InitModeDialog"), m_on_result(std::move(on_result)) {
  set_id("init-mode-modal");
  emplace<Label>(Text("Initialize project")).add_class("panel-title").set_id("init-mode-title");
  emplace<Label>(Text("Select initialization mode:")).add_class("text-muted");
  m_mode = &emplace<RadioSet>(
      std::vector<std::string>{"Create (safe)", "Repair", "Force (overwrite managed init files)"});
  m_mode->set_id("init-mode-radio");
  emplace<Label>(Text("Alembic ini path strategy:")).add_class("text-muted").set_id("init-path-label");
  m_path = &emplace<RadioSet>(std::vector<std::string>{"Use config/default", "Custom path"});
  m_path->set_id("init-path-radio");
  m_path->set_on_change([this](int index) { strategy_changed(index); });
  m_input = &emplace<TextInput>("", "deploy/alembic.ini");
  m_input->set_id("init-path-input");
  // Stays disabled until strategy_changed sees the custom strategy.
  m_input->set_disabled(true);
  emplace<Label>(Text("Force rewrites init-managed files. Existing JSONL data is kept."))
      .add_class("text-muted");
  m_error = &emplace<Label>();
  // The "init-error-empty" class marks the error line as blank. run removes it only while a
  // message is shown.
  m_error->add_class("status-error").add_class("init-error-empty").set_id("init-error");
  auto& actions = emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  actions.set_id("init-mode-actions");
  actions.emplace<Button>("Run", ButtonVariant::primary, [this] { run(); }).set_id("init-run");
  actions.emplace<Button>("Cancel", ButtonVariant::secondary, [this] { cancel(); }).set_id("init-cancel");
}

void InitModeDialog::strategy_changed(int index) {
  const bool custom =
      resolve_init_path_strategy_from_button_id(id_at(PATH_BUTTON_IDS, index)) == InitPathStrategy::custom;
  m_input->set_disabled(!custom);
  // Leaving the custom strategy clears the typed path, so no stale value is kept.
  if (!custom) m_input->set_value("");
  refresh();
}

void InitModeDialog::run() {
  // Resets any earlier error before this attempt is validated.
  m_error->set_text(Text());
  m_error->add_class("init-error-empty");
  InitDialogResult result;
  result.mode = resolve_init_mode_from_button_id(id_at(MODE_BUTTON_IDS, m_mode->selected()));
  if (resolve_init_path_strategy_from_button_id(id_at(PATH_BUTTON_IDS, m_path->selected())) ==
      InitPathStrategy::custom) {
    // A path of only whitespace counts as missing. The dialog stays open with the error shown, and
    // the callback is not called.
    std::string path = trimmed(m_input->value());
    if (path.empty()) {
      m_error->set_text(Text("Custom alembic.ini path is required"));
      m_error->remove_class("init-error-empty");
      refresh();
      return;
    }
    result.alembic_ini_path = std::move(path);
  }
  finish(result);
}

void InitModeDialog::cancel() { finish(std::nullopt); }

bool InitModeDialog::on_key(const KeyEvent& key) {
  // Every key other than Escape is left to ScrollView's own handling.
  if (key.name() != "escape") return ScrollView::on_key(key);
  cancel();
  return true;
}

void InitModeDialog::finish(std::optional<InitDialogResult> result) {
  // Copies the callback first, because after close_modal this dialog may already be destroyed
  // together with its m_on_result member.
  auto on_result = m_on_result;
  if (Ui* root = ui()) root->close_modal(*this);  // this dialog is gone from here on
  if (on_result) on_result(std::move(result));
}

InitConfirmDialog::InitConfirmDialog(storage::InitMode mode, std::function<void(bool)> on_result)
    : Container(LayoutDirection::vertical, "InitConfirmDialog"), m_on_result(std::move(on_result)) {
  set_id("init-confirm-modal");
  emplace<Label>(Text("Confirm initialization")).add_class("panel-title");
  emplace<Label>(Text(mode == storage::InitMode::repair
                          ? "Mode repair may overwrite invalid init-managed files."
                          : "Mode force rewrites all init-managed files."))
      .add_class("text-muted");
  auto& actions = emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  actions.set_id("init-confirm-actions");
  actions.emplace<Button>("Run", ButtonVariant::primary, [this] { finish(true); }).set_id("init-confirm-run");
  actions.emplace<Button>("Cancel", ButtonVariant::secondary, [this] { finish(false); })
      .set_id("init-confirm-cancel");
}

bool InitConfirmDialog::on_key(const KeyEvent& key) {
  // Returns false for other keys so they can be handled elsewhere.
  if (key.name() != "escape") return false;
  finish(false);
  return true;
}

void InitConfirmDialog::finish(bool confirmed) {
  // Same copy-then-close order as InitModeDialog::finish, so the callback stays valid after the
  // dialog is closed.
  auto on_result = m_on_result;
  if (Ui* root = ui()) root->close_modal(*this);
  if (on_result) on_result(confirmed);
}

}  // namespace korvel::tui::shell
