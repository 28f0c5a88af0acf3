/*
 * Turns migration data into what the Migrations screen shows: history rows filtered by search text
 * and applied/pending state, styled table cells, the status and lineage panels, and the text of a
 * confirmation plan. Lineage values are not structured fields; they are pulled out of the verify
 * message by scanning for "key=value" pairs, trying the more specific key before a generic one.
 * Helpers also pick a downgrade target from the history, list missing environment files and split
 * comma-separated table lists. Each style is looked up in the palette by token name, and nothing
 * here keeps state between calls.
 */
#include "korvel/tui/screens/migrations/migrations_view.hpp"

#include <algorithm>
#include <system_error>

#include "korvel/util/palette.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

using util::Style;
using util::Text;

// Builds a foreground-only style from a palette token name, optionally bold.
Style token(std::string_view name, bool bold = false) {
  Style style = Style::foreground(util::token_color(name));
  style.bold = bold;
  return style;
}

// A value runs until a comma, a closing parenthesis or ASCII whitespace, so in "fp=abc, x" the
// value of "fp" is "abc".
bool ends_value(char c) {
  return c == ',' || c == ')' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The error_code overload makes a missing or unreadable path count as "not a file" instead of
// throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// The key is matched as a plain substring with no check before it, so "schema_fingerprint" also
// matches inside "current_schema_fingerprint=abc" and yields "abc". Callers that care list the
// longer name first.
std::optional<std::string> verify_field(std::string_view message, std::string_view field) {
  const std::string key = std::string(field) + "=";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = message.find(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + key.size();
    while (end < message.size() && !ends_value(message[end])) ++end;
    // The first occurrence followed by at least one value character counts; "x=" alone does
    // not match, so the search goes on as a regular expression would.
    if (end > at + key.size()) return std::string(message.substr(at + key.size(), end - at - key.size()));
    // Restarts one character past the previous match, so a later occurrence that does carry a
    // value is still found.
    from = at + 1;
  }
}

// Tries the names in the given order and returns the first one that has a non-empty value.
std::optional<std::string> first_verify_field(std::string_view message,
                                              std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    if (auto value = verify_field(message, field)) return value;
  }
  return std::nullopt;
}

// Absent values and values that are empty after stripping show as "n/a". The cut counts code
// points, not bytes: a 25-character value with size 19 becomes its first 19 characters plus "...",
// 22 characters in all.
std::string short_value(const std::optional<std::string>& value, std::size_t size) {
  if (!value) return "n/a";
  const std::string text = util::py_strip(*value);
  if (text.empty()) return "n/a";
  // Decoding first keeps the cut from splitting a multibyte UTF-8 sequence.
  const std::u32string chars = util::utf8_decode(text);
  if (chars.size() <= size) return text;
  std::string cut;
  for (std::size_t i = 0; i < size; ++i) util::append_utf8(cut, chars[i]);
  return cut + "...";
}

// Only "match" is renamed; every other status passes through unchanged.
std::string lineage_badge(std::string_view status) {
  return status == "match" ? std::string("synced") : std::string(status);
}

// Keeps the history's order. A revision is pending when it appears in status->pending; with no
// status every row counts as applied. The search is stripped and lowercased and matches
// case-insensitively as a substring of the revision or the message, and a blank search matches
// every row.
std::vector<HistoryRow> history_rows(const std::vector<migrations::RevisionItem>& history,
                                     const std::optional<migrations::MigrationStatus>& status,
                                     std::string_view search, HistoryFilter filter) {
  const std::string needle = util::ascii_lower(util::py_strip(search));
  std::vector<HistoryRow> rows;
  rows.reserve(history.size());
  for (const migrations::RevisionItem& item : history) {
    bool pending = false;
    if (status) {
      pending = std::any_of(status->pending.begin(), status->pending.end(),
                            [&](const migrations::RevisionItem& p) { return p.revision == item.revision; });
    }
    if (filter == HistoryFilter::applied && pending) continue;
    if (filter == HistoryFilter::pending && !pending) continue;
    if (!needle.empty() && util::ascii_lower(item.revision).find(needle) == std::string::npos &&
        util::ascii_lower(item.message).find(needle) == std::string::npos)
      continue;
    // A row is marked current only when it is not pending and equals the database's current
    // revision.
    RowState state = pending ? RowState::pending : RowState::applied;
    if (!pending && status && status->current_db && *status->current_db == item.revision)
      state = RowState::current;
    // The row keeps a pointer into `history`, so the rows are valid only while that vector lives
    // unchanged.
    rows.push_back({state, &item});
  }
  return rows;
}

std::vector<Text> history_cells(const HistoryRow& row) {
  switch (row.state) {
    case RowState::pending:
      return {Text("pending", token("status.warn.bg", true)),
              Text(row.item->revision, token("status.warn.bg")),
              Text(row.item->message, token("status.warn.bg"))};
    case RowState::current:
      return {Text("current", token("status.ok.bg", true)), Text(row.item->revision, token("status.ok.bg")),
              Text(row.item->message, token("status.ok.bg"))};
    case RowState::applied:
      break;
  }
  // Applied rows mute only the state label and leave revision and message in the default style.
  return {Text("applied", token("text.muted")), Text(row.item->revision), Text(row.item->message)};
}

// A missing revision is shown as "<base>", for the database current and for the local head alike.
Text status_text(const std::optional<migrations::MigrationStatus>& status) {
  if (!status) return Text("Status unavailable", token("text.muted"));
  const Style label = token("text.primary");
  Text text;
  text.append("DB current: ", label);
  text.append(status->current_db.value_or("<base>"),
              status->current_db ? token("status.ok.bg") : token("text.muted"));
  text.append("\nLocal head: ", label);
  Style head = token("text.muted");
  // The head is green only when both optionals hold the same revision; a missing head stays muted.
  if (status->local_head)
    head = status->local_head == status->current_db ? token("status.ok.bg") : token("status.warn.bg");
  text.append(status->local_head.value_or("<base>"), head);
  text.append("\nStatus: ", label);
  if (status->is_synced) {
    text.append("synced", token("status.ok.bg", true));
  } else {
    text.append("out_of_sync", token("status.warn.bg", true));
  }
  text.append("\nPending: ", label);
  text.append(std::to_string(status->pending.size()), label);
  return text;
}

Text lineage_text(const std::optional<migrations::MigrationVerifyResult>& lineage) {
  if (!lineage) return Text("Lineage: unavailable", token("text.muted"));
  const std::string_view message = lineage->message;
  const std::string badge = lineage_badge(lineage->status);
  const Style label = token("text.primary");
  Text text;
  text.append("Lineage: ", label);
  text.append(badge, badge == "synced" ? token("status.ok.bg", true) : token("status.warn.bg", true));
  text.append("\nSSOT fp: ", label);
  // Both fingerprint lines fall back to the plain "schema_fingerprint", so with only that key
  // present they show the same value.
  text.append(short_value(first_verify_field(message, {"current_schema_fingerprint", "schema_fingerprint"})),
              token("text.muted"));
  text.append("\nMigration fp: ", label);
  text.append(
      short_value(first_verify_field(message, {"latest_migration_schema_fingerprint", "schema_fingerprint"})),
      token("text.muted"));
  text.append("\nSSOT snapshot: ", label);
  // Snapshot times are cut to their first 19 characters.
  text.append(short_value(first_verify_field(message, {"current_snapshot_at", "snapshot_at"}), 19),
              token("text.muted"));
  // The latest-snapshot line appears only when that field is present with a value.
  if (auto latest = verify_field(message, "latest_snapshot_at")) {
    text.append("\nLatest snapshot: ", label);
    text.append(short_value(latest, 19), token("text.muted"));
  }
  return text;
}

// Unlike the panel, the details keep full values and end with the raw verify message.
std::vector<std::string> lineage_details(const std::optional<migrations::MigrationVerifyResult>& lineage) {
  if (!lineage) return {"Lineage details are unavailable."};
  const std::string_view message = lineage->message;
  const auto value = [](std::optional<std::string> found) { return found.value_or("n/a"); };
  return {
      "Lineage details",
      "Status: " + lineage_badge(lineage->status),
      "SSOT fingerprint: " +
          value(first_verify_field(message, {"current_schema_fingerprint", "schema_fingerprint"})),
      "Migration fingerprint: " +
          value(first_verify_field(message, {"latest_migration_schema_fingerprint", "schema_fingerprint"})),
      "SSOT snapshot: " + value(first_verify_field(message, {"current_snapshot_at", "snapshot_at"})),
      "Migration snapshot: " + value(verify_field(message, "latest_snapshot_at")),
      "Latest revision: " + value(first_verify_field(message, {"latest_revision", "revision"})),
      "",
      "Raw verify output:",
      lineage->message};
}

Text render_plan(const migrations::MigrationPlan& plan, bool warning) {
  const Style muted = token("text.muted");
  const Style accent = token("text.accent");
  const Style primary = token("text.primary");
  Text text;
  text.append("Summary\n", token("text.muted", true));
  text.append("Current: ", muted);
  text.append(plan.current_db.value_or("<base>") + "\n", token("status.ok.bg"));
  text.append("Target:  ", muted);
  text.append(plan.target + "\n", accent);
  text.append("\n");
  text.append("Plan\n", token("text.muted", true));
  // Only the exact direction "downgrade" reads "Will rollback"; any other direction reads "Will
  // apply".
  text.append(plan.direction == "downgrade" ? "Will rollback:" : "Will apply:", primary);
  if (plan.revisions.empty()) {
    text.append("\n- no changes", muted);
  }
  for (const migrations::RevisionItem& item : plan.revisions) {
    text.append("\n- ", muted);
    text.append(item.revision, accent);
    text.append(" " + item.message, primary);
  }
  if (warning) {
    text.append("\n\n");
    text.append("Warning\n", token("status.warn.bg", true));
    text.append("Destructive operation: data loss is possible.", token("status.warn.bg"));
  }
  return text;
}

// Returns the revision just before `current` in the history. For history [a, b, c] and current "b"
// this gives "a"; when `current` is the first entry or is missing, there is no target.
std::optional<std::string> downgrade_target(const std::vector<migrations::RevisionItem>& history,
                                            std::string_view current) {
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].revision != current) continue;
    if (i == 0) return std::nullopt;
    return history[i - 1].revision;
  }
  return std::nullopt;
}

// An empty result means all four items exist; the names come back in a fixed order.
std::vector<std::string> missing_environment_items(const EnvironmentPaths& paths) {
  std::vector<std::string> missing;
  if (!is_file(paths.env_py)) missing.emplace_back("env.py");
  if (!is_file(paths.script_template)) missing.emplace_back("script.py.mako");
  if (!is_file(paths.ini)) missing.emplace_back("alembic.ini");
  if (!is_dir(paths.versions_dir)) missing.emplace_back("versions/");
  return missing;
}

// Blank pieces are dropped, so " a, ,b " gives {"a", "b"}.
std::vector<std::string> split_table_list(std::string_view text) {
  std::vector<std::string> items;
  for (const std::string& part : util::split(text, ',')) {
    std::string item = util::py_strip(part);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

}  // namespace korvel::tui::screens
