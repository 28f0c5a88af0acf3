#pragma once

// The two dialogs of the Migrations screen: the parameters of a new revision, and the plan of an
// upgrade or downgrade to confirm.

#include <functional>
#include <optional>
#include <string>

#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

// What the create dialog gives back: the trimmed message and table lists as typed.
struct CreateMigrationParams {
  std::string message;
  bool autogenerate = false;
  std::string include_tables;
  std::string exclude_tables;
  bool operator==(const CreateMigrationParams&) const = default;
};

// Closes itself and calls `on_result` with the parameters (nothing for Cancel or Escape). An
// empty message keeps it open with "Message is required".
class CreateMigrationDialog : public ScrollView {
 public:
  using OnResult = std::function<void(std::optional<CreateMigrationParams>)>;
  CreateMigrationDialog(const CreateMigrationParams& initial, OnResult on_result);

  bool on_key(const KeyEvent& key) override;
  void confirm();
  void cancel();
  void toggle_autogenerate();
  // The message is what the dialog is for: typing goes there at once.
  void focus_message();
  bool autogenerate() const { return m_autogenerate; }

 private:
  void finish(std::optional<CreateMigrationParams> result);

  OnResult m_on_result;
  bool m_autogenerate = false;
  TextInput* m_message = nullptr;
  TextInput* m_include = nullptr;
  TextInput* m_exclude = nullptr;
  Label* m_error = nullptr;
  Button* m_toggle = nullptr;
};

// Shows a plan and calls `on_result` with true for Confirm, false for Cancel or Escape.
class ConfirmPlanDialog : public Container {
 public:
  ConfirmPlanDialog(std::string title, util::Text plan, std::function<void(bool)> on_result);
  bool on_key(const KeyEvent& key) override;
  void finish(bool confirmed);

 private:
  std::function<void(bool)> m_on_result;
};

}  // namespace korvel::tui::screens
