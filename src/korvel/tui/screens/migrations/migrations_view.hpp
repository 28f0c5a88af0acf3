#pragma once

// What the Migrations screen shows, computed from the adapter's answers without any widget: the
// lineage fields read out of the verify message, the status and lineage columns, the history
// rows after search and filter, and the plan text of the confirmation dialog.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/migrations/revisions.hpp"
#include "korvel/util/console.hpp"

namespace korvel::tui::screens {

// The value after "{field}=" in a verify message, up to the first blank, comma or closing
// parenthesis; absent when the field is missing or its value is empty.
std::optional<std::string> verify_field(std::string_view message, std::string_view field);
// The first of `fields` that has a value.
std::optional<std::string> first_verify_field(std::string_view message,
                                              std::initializer_list<std::string_view> fields);

// "n/a" for an absent or blank value; a trimmed value longer than `size` characters is cut to
// its first `size` followed by "...".
std::string short_value(const std::optional<std::string>& value, std::size_t size = 10);

// "synced" for the verify status "match"; any other status as itself.
std::string lineage_badge(std::string_view status);

// The history filter of the screen.
enum class HistoryFilter : std::uint8_t { all, applied, pending };

enum class RowState : std::uint8_t { applied, current, pending };

struct HistoryRow {
  RowState state = RowState::applied;
  const migrations::RevisionItem* item = nullptr;
};

// The rows the table shows, in history order: pending when the revision is among the status's
// pending ones (every revision is applied without a status), "current" for the database's
// revision; rows not matching the search text (case-insensitive, in revision or message) or
// the filter are left out.
std::vector<HistoryRow> history_rows(const std::vector<migrations::RevisionItem>& history,
                                     const std::optional<migrations::MigrationStatus>& status,
                                     std::string_view search, HistoryFilter filter);
// The three cells of a row, coloured by its state.
std::vector<util::Text> history_cells(const HistoryRow& row);

// The status column: database revision, local head, sync state and pending count; "Status
// unavailable" without a status.
util::Text status_text(const std::optional<migrations::MigrationStatus>& status);
// The lineage column; "Lineage: unavailable" without a verify result.
util::Text lineage_text(const std::optional<migrations::MigrationVerifyResult>& lineage);
// The lines of "Verify details".
std::vector<std::string> lineage_details(const std::optional<migrations::MigrationVerifyResult>& lineage);

// The plan as the confirmation dialog shows it; `warning` adds the data-loss warning.
util::Text render_plan(const migrations::MigrationPlan& plan, bool warning);

// The revision an one-step downgrade goes to: the one before `current` in the history; absent
// when `current` is the first or not in the history.
std::optional<std::string> downgrade_target(const std::vector<migrations::RevisionItem>& history,
                                            std::string_view current);

// The parts of an Alembic environment that are missing, in the order the screen names them:
// "env.py", "script.py.mako", "alembic.ini", "versions/".
struct EnvironmentPaths {
  std::filesystem::path env_py;
  std::filesystem::path script_template;
  std::filesystem::path ini;
  std::filesystem::path versions_dir;
};
std::vector<std::string> missing_environment_items(const EnvironmentPaths& paths);

// The comma list as the create job takes it: items trimmed, empty ones dropped.
std::vector<std::string> split_table_list(std::string_view text);

}  // namespace korvel::tui::screens
