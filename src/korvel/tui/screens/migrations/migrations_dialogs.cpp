/*
 * Two modal dialogs for migrations: one collects the message, autogenerate flag and table lists of
 * a new revision, and the other shows a plan to confirm. Each reports its result once through its
 * callback in finish, which closes the modal before calling back.
 */
#include "korvel/tui/screens/migrations/migrations_dialogs.hpp"

#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

std::string autogen_label(bool on) { return on ? "Autogenerate: on" : "Autogenerate: off"; }

}  // namespace

CreateMigrationDialog::CreateMigrationDialog(const CreateMigrationParams& initial, OnResult on_result)
    : ScrollView("CreateMigrationDialog"),
      m_on_result(std::move(on_result)),
      m_autogenerate(initial.autogenerate) {
  set_id("mig-create-modal");
  set_inline_style(
      "width: 80; height: auto; border: round $border.default; background: $ui.surface.1; padding: 1 2");
  add_line(*this, "Create migration", {"panel-title"});
  add_field_label(*this, "Message");
  m_message = &add_input(*this, "mig-create-message", initial.message, "add_users_table");
  add_field_label(*this, "Include tables (csv, optional)");
  m_include =
      &add_input(*this, "mig-create-include-tables", initial.include_tables, "public.users,public.orders");
  add_field_label(*this, "Exclude tables (csv, optional)");
  m_exclude =
      &add_input(*this, "mig-create-exclude-tables", initial.exclude_tables, "audit_log,public.tmp_data");
  m_message->set_on_submit([this](const std::string&) { confirm(); });
  m_error = &add_line(*this, "", {"status-error"});
  m_error->set_id("mig-create-error");
  m_error->set_inline_style("margin-top: 1");
  // The dialog starts with no error lines shown.
  set_status_lines(*m_error, {}, STATUS_ERROR);
  // m_autogenerate is the only state the toggle changes; the text inputs hold the rest.
  Container& toggle_row = add_button_row(*this);
  m_toggle = &add_button(toggle_row, autogen_label(m_autogenerate), "mig-toggle-autogen",
                         ButtonVariant::secondary, [this] { toggle_autogenerate(); });
  Container& actions = add_button_row(*this);
  add_button(actions, "Cancel", "mig-create-cancel", ButtonVariant::secondary, [this] { cancel(); });
  add_button(actions, "Create", "mig-create-confirm", ButtonVariant::primary, [this] { confirm(); });
}

void CreateMigrationDialog::focus_message() { m_message->focus(); }

void CreateMigrationDialog::toggle_autogenerate() {
  m_autogenerate = !m_autogenerate;
  m_toggle->set_label(autogen_label(m_autogenerate));
}

void CreateMigrationDialog::confirm() {
  // Only surrounding whitespace is trimmed. A message of spaces counts as empty, keeps the dialog
  // open and moves focus back to the field.
  const std::string message = util::py_strip(m_message->value());
  if (message.empty()) {
    set_status_lines(*m_error, {"Message is required"}, STATUS_ERROR);
    m_message->focus();
    return;
  }
  // The table lists are trimmed but passed on as typed, still comma-separated.
  finish(CreateMigrationParams{message, m_autogenerate, util::py_strip(m_include->value()),
                               util::py_strip(m_exclude->value())});
}

void CreateMigrationDialog::cancel() { finish(std::nullopt); }

bool CreateMigrationDialog::on_key(const KeyEvent& key) {
  // Keys other than Escape go to the scroll view.
  if (key.name() != "escape") return ScrollView::on_key(key);
  cancel();
  return true;
}

void CreateMigrationDialog::finish(std::optional<CreateMigrationParams> result) {
  // The callback is copied before close_modal, because members cannot be used once the dialog is
  // closed.
  auto on_result = m_on_result;
  if (Ui* root = ui()) root->close_modal(*this);  // this dialog is gone from here on
  if (on_result) on_result(std::move(result));
}

ConfirmPlanDialog::ConfirmPlanDialog(std::string title, util::Text plan, std::function<void(bool)> on_result)
    : Container(LayoutDirection::vertical, "ConfirmPlanDialog"), m_on_result(std::move(on_result)) {
  set_id("mig-plan-modal");
  set_inline_style(
      "width: 100; height: 80%; max-height: 30; border: round $border.default; background: $ui.surface.1; "
      "padding: 1 2");
  add_line(*this, std::move(title), {"panel-title"});
  auto& scroll = emplace<ScrollView>();
  scroll.set_id("plan-scroll");
  scroll.set_inline_style("height: 1fr; margin-top: 1");
  scroll.emplace<Label>(std::move(plan)).set_id("plan-text");
  Container& actions = add_button_row(*this);
  add_button(actions, "Cancel", "mig-plan-cancel", ButtonVariant::secondary, [this] { finish(false); });
  add_button(actions, "Confirm", "mig-plan-confirm", ButtonVariant::primary, [this] { finish(true); });
}

bool ConfirmPlanDialog::on_key(const KeyEvent& key) {
  // Other keys are not handled here, so they go on to other handlers.
  if (key.name() != "escape") return false;
  finish(false);
  return true;
}

void ConfirmPlanDialog::finish(bool confirmed) {
  // The callback is copied for the same reason as in CreateMigrationDialog::finish.
  auto on_result = m_on_result;
  if (Ui* root = ui()) root->close_modal(*this);
  if (on_result) on_result(confirmed);
}

}  // namespace korvel::tui::screens
