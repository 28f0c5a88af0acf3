/*
 * Builds the shell's frame around the screens: a header with the project name and database status,
 * a sidebar listing screens, a host holding the current screen, a notification line, a footer with
 * key hints and a job badge, plus the command palette and help overlay shown as modals, and the
 * style sheet they all use. Each widget keeps its own state, such as names, cursor, status or
 * filter, and each setter redraws from that state and then asks for a refresh. Status strings
 * become style classes such as status-ok, and the sheet from chrome_style_sheet colours them.
 */
#include "korvel/tui/shell/chrome.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/palette.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::shell {

namespace {

Style token_fg(std::string_view token) { return Style::foreground(util::token_color(token)); }

std::string trimmed(std::string_view text) {
  // Only C-locale whitespace is removed. Bytes are cast to unsigned char, so UTF-8 bytes never
  // reach isspace as negative values.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  // Works byte by byte, so only ASCII letters change and UTF-8 sequences pass through unchanged.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// These are the tone classes the header status may carry, and redraw_status removes all of them
// before adding one.
constexpr std::string_view TONE_CLASSES[] = {"status-ok", "status-warn", "status-error", "status-info"};

std::string_view db_status_color_token(std::string_view db_status) {
  // Any status other than the three known ones is drawn in the muted colour.
  if (db_status == HEADER_DB_OK) return "status.ok.bg";
  if (db_status == HEADER_DB_OFF) return "status.warn.bg";
  if (db_status == HEADER_DB_FAIL) return "status.error.bg";
  return "text.muted";
}

// Classes the badge sets; exactly one "status-..." class is on it at a time.
constexpr std::string_view BADGE_CLASSES[] = {"status-ok",    "status-success", "status-warn",
                                              "status-error", "status-failure", "status-running",
                                              "status-idle"};

}  // namespace

std::string_view db_status_tone_class(std::string_view db_status) {
  if (db_status == HEADER_DB_OK) return "status-ok";
  if (db_status == HEADER_DB_OFF) return "status-warn";
  if (db_status == HEADER_DB_FAIL) return "status-error";
  return "status-info";
}

// ---- header

TuiHeader::TuiHeader() : Container(LayoutDirection::horizontal, "TuiHeader") {
  set_id("tui-header");
  emplace<Label>(Text(std::string(APP_TITLE))).add_class("title").set_id("header-title");
  // The spacer takes the free width (#header-spacer is 1fr in the sheet), which pushes the status
  // to the right edge.
  emplace<Widget>("Widget").set_id("header-spacer");
  m_status = &emplace<Label>();
  m_status->set_id("header-status").add_class("status");
  redraw_status();
}

void TuiHeader::update_status(std::optional<std::string> project_name, std::optional<std::string> db_status) {
  // An empty optional leaves that part unchanged, so the name and the database status can be
  // updated separately.
  if (project_name) m_project_name = std::move(*project_name);
  if (db_status) m_db_status = std::move(*db_status);
  redraw_status();
}

void TuiHeader::redraw_status() {
  Text text;
  text.append("project:", token_fg("text.muted"));
  text.append(" ");
  text.append(m_project_name, token_fg("text.primary"));
  text.append("  ");
  text.append("db:", token_fg("text.muted"));
  text.append(" ");
  text.append(m_db_status, token_fg(db_status_color_token(m_db_status)));
  m_status->set_text(std::move(text));
  // Removing every tone class first leaves exactly one after each redraw.
  for (std::string_view tone : TONE_CLASSES) m_status->remove_class(tone);
  m_status->add_class(db_status_tone_class(m_db_status));
  refresh();
}

// ---- sidebar

SidebarLabel::SidebarLabel(std::string screen_id, std::string title, bool active)
    : Label(Text(), "SidebarLabel"), m_screen_id(std::move(screen_id)), m_title(std::move(title)) {
  m_active = !active;  // so that set_active draws the row
  set_active(active);
}

void SidebarLabel::set_active(bool active) {
  // A redraw is skipped only when the state is unchanged and the row already has text, so a fresh
  // row is always drawn.
  if (m_active == active && !text().empty()) return;
  m_active = active;
  // The active row gets an arrow, and other rows get two blanks of the same width, so the titles
  // stay aligned.
  set_text(Text((active ? "▸ " : "  ") + m_title));
  set_class("highlight", active);
}

TuiSidebar::TuiSidebar(Entries entries, std::string active_id,
                       std::function<void(const std::string&)> on_clicked)
    : Container(LayoutDirection::vertical, "TuiSidebar"), m_on_clicked(std::move(on_clicked)) {
  set_id("tui-sidebar");
  emplace<Label>(Text("Navigation")).add_class("panel-title").set_id("sidebar-title");
  bind("up", "Up", [this] { cursor_up(); });
  bind("down", "Down", [this] { cursor_down(); });
  bind("enter", "Open", [this] { activate_cursor(); });
  // An empty active_id counts as none given, and set_entries then picks the first entry.
  set_entries(std::move(entries), active_id.empty() ? std::nullopt : std::optional(active_id));
  // On mount the cursor stands on the active row.
  set_active(m_active_id);
}

// Only SidebarLabel children count as rows. The title and separator are skipped, so row indexes,
// and with them m_cursor, ignore them.
std::vector<SidebarLabel*> TuiSidebar::rows() const {
  std::vector<SidebarLabel*> out;
  for (const auto& child : children()) {
    if (auto* row = dynamic_cast<SidebarLabel*>(child.get())) out.push_back(row);
  }
  return out;
}

void TuiSidebar::rebuild_rows() {
  // Everything but the title goes.
  while (children().size() > 1) remove_child(*children().back());
  // The separator is drawn once, before the first non-primary entry that follows a primary one.
  // Entries P1, P2, S1, S2 give P1, P2, ────, S1, S2, while S1, P1 gets no separator.
  bool seen_primary = false;
  bool separated = false;
  for (const auto& [screen_id, title] : m_entries) {
    const bool primary = is_primary_nav_id(screen_id);
    if (!primary && seen_primary && !separated) {
      emplace<Label>(Text("────")).add_class("group-separator");
      separated = true;
    }
    seen_primary |= primary;
    emplace<SidebarLabel>(screen_id, title, screen_id == m_active_id);
  }
}

void TuiSidebar::set_entries(Entries entries, std::optional<std::string> active_id) {
  m_entries = std::move(entries);
  if (active_id) {
    m_active_id = *active_id;
  } else {
    // With no active id given, the first entry becomes active, or none when the list is empty.
    m_active_id = m_entries.empty() ? std::string() : m_entries.front().first;
  }
  rebuild_rows();
  // The cursor returns to the first row; a later set_active call moves it onto the active row.
  m_cursor = 0;
  mark_cursor();
  refresh();
}

void TuiSidebar::set_active(const std::string& screen_id) {
  m_active_id = screen_id;
  auto all = rows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool active = all[i]->screen_id() == screen_id;
    all[i]->set_active(active);
    // If no row matches, the cursor stays where it was.
    if (active) m_cursor = static_cast<int>(i);
  }
  mark_cursor();
  refresh();
}

void TuiSidebar::mark_cursor() {
  auto all = rows();
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->set_class("cursor", static_cast<int>(i) == m_cursor);
}

void TuiSidebar::cursor_up() {
  const int n = static_cast<int>(rows().size());
  if (n == 0) return;
  // Moving up wraps from the first row to the last: with 5 rows, cursor 0 becomes (0 - 1 + 5) % 5
  // = 4.
  m_cursor = (m_cursor - 1 + n) % n;
  mark_cursor();
  refresh();
}

void TuiSidebar::cursor_down() {
  const int n = static_cast<int>(rows().size());
  if (n == 0) return;
  m_cursor = (m_cursor + 1) % n;
  mark_cursor();
  refresh();
}

void TuiSidebar::activate_cursor() {
  auto all = rows();
  // Nothing happens when the cursor is out of range, when there are no rows, or when there is no
  // handler.
  if (m_cursor < 0 || m_cursor >= static_cast<int>(all.size()) || !m_on_clicked) return;
  // Calling a local copy keeps the callable alive even if the call replaces m_on_clicked or
  // destroys this sidebar.
  auto clicked = m_on_clicked;
  clicked(all[static_cast<std::size_t>(m_cursor)]->screen_id());
}

bool TuiSidebar::on_mouse(const MouseEvent& mouse) {
  // Events other than left-button presses are reported as unhandled.
  if (mouse.action != MouseAction::press || mouse.button != MouseButton::left) return false;
  auto all = rows();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->rect().contains(mouse.x, mouse.y)) continue;
    m_cursor = static_cast<int>(i);
    mark_cursor();
    if (m_on_clicked) {
      auto clicked = m_on_clicked;
      clicked(all[i]->screen_id());
    }
    return true;
  }
  // A press elsewhere in the sidebar (title, separator or blank space) is still reported as
  // handled, without moving the cursor.
  return true;
}

void TuiSidebar::set_visible(bool visible) {
  m_visible = visible;
  set_class("sidebar-hidden", !visible);
  // Takes effect in the frame under way too (styles are computed before layout).
  mutable_style().display = visible;
  refresh();
}

// ---- footer

StatusBadge::StatusBadge(std::string status) : Label(Text(), "StatusBadge") { set_status(std::move(status)); }

void StatusBadge::set_status(std::string status) {
  m_status = std::move(status);
  // An empty status shows "INFO". The text is upper-cased and the class lower-cased, so "Running"
  // shows RUNNING with the class status-running.
  set_text(Text(m_status.empty() ? std::string("INFO") : upper(m_status)));
  for (std::string_view c : BADGE_CLASSES) remove_class(c);
  // Other status-… classes, left by earlier unknown statuses, are collected first and removed
  // after the loop, so classes() is not changed while it is being walked.
  std::vector<std::string> stale;
  for (const std::string& c : classes()) {
    if (c.starts_with("status-")) stale.push_back(c);
  }
  for (const std::string& c : stale) remove_class(c);
  // An odd status such as "queued" gives status-queued, which has no rule in the sheet, and an
  // empty one gives "status-". Both keep the badge's default info colours.
  add_class("status-" + lower(m_status));
  refresh();
}

void FooterHints::set_hints(util::Text hints) {
  m_hints = std::move(hints);
  set_text(m_hints);
}

Size FooterHints::measure(int max_width) const {
  // Asks for the full hint width, limited to the width offered and never negative, on a single
  // row.
  return {std::min(m_hints.cell_width(), std::max(0, max_width)), 1};
}

void FooterHints::layout(const Rect& rect, const Rect& clip) {
  Label::layout(rect, clip);
  // Hints are three blanks apart; cut after the last whole hint that fits, and end a cut list
  // with an ellipsis (the help overlay lists them all).
  static constexpr std::string_view k_more = "   …";
  // content_rect is only known after the base layout, so the cut is worked out here rather than in
  // set_hints.
  const int room = content_rect().width;
  util::Text shown;
  if (m_hints.cell_width() <= room) {
    shown = m_hints;
  } else {
    // Room left for the hints themselves once the ellipsis is reserved.
    const int width = room - util::cell_width(k_more);
    util::Text candidate;
    // Goes span by span, growing candidate one hint at a time, while shown keeps the longest
    // prefix that ends on a whole hint and fits. A hint split across spans carries over in
    // candidate. With room 12, width is 8 for "q Quit   h Help   s Save": "q Quit" fits, "q Quit
    // h Help" (15) does not, so "q Quit   …" is shown.
    for (const util::Span& span : m_hints.spans()) {
      std::string_view text = span.text;
      std::size_t gap;
      while ((gap = text.find("   ")) != std::string_view::npos) {
        util::Text longer = candidate;
        longer.append(text.substr(0, gap), span.style);
        if (longer.cell_width() > width) break;
        shown = longer;
        candidate = longer;
        candidate.append(text.substr(gap, 3), span.style);
        text.remove_prefix(gap + 3);
      }
      if (gap != std::string_view::npos) break;
      candidate.append(text, span.style);
    }
    // When not even the first hint fits, nothing is shown, not a lone ellipsis.
    if (!shown.empty()) shown.append(k_more);
  }
  // The text is replaced only when it differs, so a frame with an unchanged cut leaves the label
  // alone.
  if (!(shown == text())) set_text(std::move(shown));
}

TuiFooter::TuiFooter() : Container(LayoutDirection::horizontal, "TuiFooter") {
  set_id("tui-footer");
  m_hints = &emplace<FooterHints>();
  m_hints->set_id("footer-hints");
  emplace<Label>(Text("Job:")).set_id("footer-job-label");
  m_badge = &emplace<StatusBadge>("idle");
  m_detail = &emplace<Label>();
  m_detail->set_id("footer-job-detail");
  redraw();
}

void TuiFooter::set_job_status(std::string status, std::optional<std::string> job_name) {
  m_status = std::move(status);
  if (job_name) m_job_name = trimmed(*job_name);
  // Any status other than "running" drops the percentage, so a finished job shows no stale figure.
  if (m_status != "running") m_percent.reset();
  redraw();
}

void TuiFooter::set_job_progress(double percent, std::optional<std::string> job_name) {
  m_status = "running";
  // NaN is taken as 0 before clamping. 42.7 shows 42% (truncated), 150 shows 100% and -5 shows 0%.
  if (std::isnan(percent)) percent = 0;
  m_percent = static_cast<int>(std::clamp(percent, 0.0, 100.0));
  // A blank name keeps the previous job name, unlike set_job_status, which takes even an empty
  // trimmed name.
  if (job_name && !trimmed(*job_name).empty()) m_job_name = trimmed(*job_name);
  redraw();
}

void TuiFooter::set_hints_text(util::Text text) {
  m_hints->set_hints(std::move(text));
  refresh();
}

std::string TuiFooter::job_detail() const {
  std::string joined = m_job_name;
  if (m_percent) {
    if (!joined.empty()) joined += " ";
    joined += std::to_string(*m_percent) + "%";
  }
  // A leading space separates the detail from the badge: name "xlsx" at 40% gives " xlsx 40%", and
  // with neither part the detail is empty.
  return joined.empty() ? std::string() : " " + joined;
}

void TuiFooter::redraw() {
  m_badge->set_status(m_status);
  m_detail->set_text(Text(job_detail()));
  refresh();
}

// ---- screen host

ScreenHost::ScreenHost() : ScrollView("ScreenHost") { set_id("screen-host"); }

BaseScreen* ScreenHost::screen() const {
  // A screen is reported only when the host holds exactly one child and that child is a screen; a
  // placeholder gives null.
  if (children().size() != 1) return nullptr;
  return dynamic_cast<BaseScreen*>(children().front().get());
}

void ScreenHost::clear(ScreenCache* cache) {
  while (!children().empty()) {
    // Children are removed last first. Widgets that are not screens are dropped, and each screen
    // is unmounted before anything else happens to it.
    std::unique_ptr<Widget> child = remove_child(*children().back());
    auto* screen = dynamic_cast<BaseScreen*>(child.get());
    if (screen == nullptr) continue;
    screen->unmount();
    // Ownership moves from the widget pointer to a BaseScreen pointer by release and re-wrap. The
    // screen goes to the cache when one is given and is otherwise destroyed at the end of this
    // iteration.
    child.release();
    std::unique_ptr<BaseScreen> owned(screen);
    if (cache != nullptr) cache->give_back(std::move(owned));
  }
  // The host scrolls back to the top, so the next content does not open mid-way.
  scroll_to(0);
}

void ScreenHost::show_screen(std::unique_ptr<BaseScreen> screen) {
  if (!screen) return;
  BaseScreen& shown = add(std::move(screen));
  // Services are attached before mount(), so they are already there when the screen's on_mount
  // runs.
  if (m_services != nullptr) shown.attach_shell(m_services);
  scroll_to(0);
  shown.mount();
  refresh();
}

void ScreenHost::show_placeholder(std::string text) {
  emplace<Label>(Text(std::move(text))).add_class("text-muted").add_class("loading-placeholder");
  refresh();
}

// ---- notification line

Toast::Toast() : Label(Text(), "Toast") {
  set_id("tui-toast");
  hide();
}

void Toast::show(std::string message, Severity severity) {
  m_message = std::move(message);
  m_shown = true;
  // Information gets a check mark, warning ⚠ and error ✗; m_message keeps the text without the
  // mark.
  const char* mark = severity == Severity::error ? "✗ " : severity == Severity::warning ? "⚠ " : "✓ ";
  set_text(Text(mark + m_message));
  remove_class("toast-hidden");
  // Exactly one severity class stays set. display is set as well as the class, so the line shows
  // in the frame under way.
  set_class("toast-information", severity == Severity::information);
  set_class("toast-warning", severity == Severity::warning);
  set_class("toast-error", severity == Severity::error);
  mutable_style().display = true;
  refresh();
}

void Toast::hide() {
  m_shown = false;
  add_class("toast-hidden");
  mutable_style().display = false;
  refresh();
}

// ---- command palette

std::vector<CommandItem> build_command_items(const ScreenRegistry& registry) {
  std::vector<CommandItem> items;
  // Navigation rows come first, in the registry's visible order, followed by four fixed actions
  // identified by help, go_settings, sidebar_toggle and init_project.
  for (const ScreenEntry* entry : registry.visible_entries()) {
    items.push_back({CommandItem::Kind::navigate, entry->screen_id, entry->title});
  }
  items.push_back({CommandItem::Kind::action, "help", "Open help"});
  items.push_back({CommandItem::Kind::action, "go_settings", "Open settings (config.toml)"});
  items.push_back({CommandItem::Kind::action, "sidebar_toggle", "Toggle sidebar"});
  items.push_back({CommandItem::Kind::action, "init_project", "Initialize project…"});
  return items;
}

namespace {

std::string command_row_text(const CommandItem& item) {
  return std::string(item.kind == CommandItem::Kind::navigate ? "Navigate: " : "Action: ") + item.title;
}

// The text without its last character (a whole UTF-8 sequence).
std::string without_last_character(std::string text) {
  // UTF-8 continuation bytes (10xxxxxx) are popped until a lead or ASCII byte has been removed:
  // "né" (n, C3, A9) loses A9 and then C3, leaving "n".
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
  return text;
}

}  // namespace

bool command_matches(const CommandItem& item, std::string_view filter) {
  // Matching runs on the whole row text, prefix included, lower-cased. "nav" matches every
  // navigation row, and "action help" matches "Action: Open help".
  const std::string row = util::py_lower(command_row_text(item));
  const std::string lowered = util::py_lower(filter);
  std::size_t at = 0;
  // Each space-separated word must occur somewhere in the row, in any order, and an empty or
  // all-space filter matches everything.
  while (at < lowered.size()) {
    const std::size_t start = lowered.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const std::size_t end = std::min(lowered.find(' ', start), lowered.size());
    if (row.find(std::string_view(lowered).substr(start, end - start)) == std::string::npos) return false;
    at = end;
  }
  return true;
}

CommandPalette::CommandPalette(std::vector<CommandItem> items,
                               std::function<void(const CommandItem&)> on_chosen)
    : Container(LayoutDirection::vertical, "CommandPalette"),
      m_items(std::move(items)),
      m_on_chosen(std::move(on_chosen)) {
  set_id("command-palette");
  emplace<Label>(Text("Command Palette")).add_class("panel-title").set_id("palette-label");
  m_field = &emplace<TextInput>("", "Type to filter");
  m_field->set_id("palette-filter");
  // The field is read-only: keys go to on_key, which rebuilds the filter and writes it back into
  // the field.
  m_field->set_read_only(true);
  m_list = &emplace<OptionList>();
  m_list->set_id("palette-list");
  m_list->set_on_choose([this](int index) { choose(index); });
  // The list is built once here, so the palette opens with every command.
  set_filter("");
}

void CommandPalette::set_filter(std::string filter) {
  m_filter = std::move(filter);
  m_field->set_value(m_filter);
  // m_shown maps list rows to item indexes, so a chosen row finds its item when others are
  // filtered out.
  m_shown.clear();
  std::vector<Text> rows;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    const CommandItem& item = m_items[i];
    if (!command_matches(item, m_filter)) continue;
    m_shown.push_back(i);
    Text row;
    row.append(item.kind == CommandItem::Kind::navigate ? "Navigate: " : "Action: ", token_fg("ui.accent"));
    row.append(item.title, token_fg("text.primary"));
    rows.push_back(std::move(row));
  }
  // With no match, a single muted row is shown and m_shown stays empty, so choosing that row only
  // closes the palette.
  if (rows.empty()) rows.emplace_back("No matching commands", token_fg("text.muted"));
  m_list->set_items(std::move(rows));
  m_list->set_highlighted(0);
}

void CommandPalette::choose(int index) {
  std::optional<CommandItem> chosen;
  // The item and handler are copied into locals before close(), so they outlive the palette.
  if (index >= 0 && index < static_cast<int>(m_shown.size()))
    chosen = m_items[m_shown[static_cast<std::size_t>(index)]];
  auto on_chosen = m_on_chosen;
  close();  // this palette is gone from here on
  if (chosen && on_chosen) on_chosen(*chosen);
}

bool CommandPalette::on_key(const KeyEvent& key) {
  const std::string name = key.name();
  if (name == "escape") {
    close();
  } else if (key.is_text()) {
    // Printable text extends the filter, backspace removes one whole character, and ctrl+u clears
    // the filter.
    set_filter(m_filter + key.text);
  } else if (name == "backspace") {
    set_filter(without_last_character(m_filter));
  } else if (name == "ctrl+u") {
    set_filter("");
  } else if (name == "up" || name == "down" || name == "pageup" || name == "pagedown" || name == "enter") {
    // The list answers these even when a click has put the focus on the filter field.
    return m_list->on_key(key);
  } else {
    return false;
  }
  return true;
}

bool CommandPalette::on_paste(const PasteEvent& paste) {
  std::string text = paste.text;
  // Line breaks and tabs in pasted text become spaces, which then separate filter words.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  set_filter(m_filter + text);
  return true;
}

void CommandPalette::close() {
  if (Ui* root = ui()) root->close_modal(*this);
}

// ---- help overlay

HelpOverlay::HelpOverlay(const std::string& global_help, const std::string& screen_help)
    : Container(LayoutDirection::vertical, "HelpOverlay") {
  set_id("help-overlay");
  emplace<Label>(Text("Help")).add_class("panel-title").add_class("help-block");
  // A blank global help text leaves its block out, but the screen's text always gets a block, even
  // when empty.
  if (!trimmed(global_help).empty()) emplace<Label>(Text(global_help)).add_class("help-block");
  emplace<Label>(Text("Current screen")).add_class("panel-title").add_class("help-block");
  emplace<Label>(Text(screen_help)).add_class("help-block").set_id("help-screen-text");
  emplace<Button>("Close", ButtonVariant::primary, [this] { close(); }).set_id("close-help");
}

bool HelpOverlay::on_key(const KeyEvent& key) {
  // Only Escape is taken; any other key is reported as unhandled.
  if (key.name() != "escape") return false;
  close();
  return true;
}

void HelpOverlay::close() {
  if (Ui* root = ui()) root->close_modal(*this);
}

std::string_view chrome_style_sheet() {
  // Badge and toast colours follow the status-… and toast-… classes set in this file. A badge
  // class with no rule here, such as status-queued, keeps the StatusBadge defaults.
  return R"css(
/* The shell's frame and dialogs, over the generated sheets. */
#app-shell-layout { height: 1fr; }

TuiHeader { height: 3; padding: 1 2 0 2; color: $text-primary; border-bottom: solid $border-default; }
TuiHeader > Label { height: 1fr; content-align: left middle; }
TuiHeader > .title { width: auto; color: $ui-accent; text-style: bold; }
#header-spacer { width: 1fr; height: 1fr; }
TuiHeader > .status { width: auto; text-align: right; }

#shell-body { height: 1fr; layout: horizontal; }

TuiSidebar { width: 24; height: 1fr; background: $ui-surface-1; border-right: solid $border-default; padding-bottom: 1; }
TuiSidebar > .panel-title { text-align: center; margin-bottom: 1; }
TuiSidebar > .group-separator { height: 1; margin: 1 1 0 1; color: $text-muted; }
SidebarLabel { height: 1; padding: 0 1; color: $text-primary; background: $ui-surface-1; }
SidebarLabel:hover { background: $ui-selection-bg; }
SidebarLabel.highlight { color: $ui-accent; }
SidebarLabel.cursor { background: $ui-selection-bg; }
TuiSidebar:focus > SidebarLabel.cursor { text-style: bold; }
.sidebar-hidden { display: none; width: 0; }

ScreenHost { width: 1fr; height: 1fr; background: $ui-surface-1; padding: 0; scrollbar-gutter: stable; }
ScreenHost > .loading-placeholder { padding: 1 2; }

Toast { height: auto; max-height: 4; padding: 0 2; background: $ui-surface-2; }
Toast.toast-information { color: $status-ok-bg; }
Toast.toast-warning { color: $status-warn-bg; }
Toast.toast-error { color: $status-error-bg; }
Toast.toast-hidden { display: none; }

TuiFooter { height: 2; padding: 0 1; background: $ui-surface-1; color: $text-muted; border-top: solid $border-default; }
#footer-hints { width: 1fr; height: 1; }
#footer-job-label, #footer-job-detail { width: auto; height: 1; color: $text-primary; }
#footer-job-label { margin: 0 1 0 1; }
StatusBadge { width: auto; height: 1; padding: 0 1; color: $status-info-fg; background: $status-info-bg; text-style: bold; }
StatusBadge.status-ok, StatusBadge.status-success { color: $status-ok-fg; background: $status-ok-bg; }
StatusBadge.status-warn { color: $status-warn-fg; background: $status-warn-bg; }
StatusBadge.status-error, StatusBadge.status-failure { color: $status-error-fg; background: $status-error-bg; }
StatusBadge.status-running { color: $status-info-fg; background: $status-info-bg; }
StatusBadge.status-idle { color: $text-primary; background: $ui-surface-3; }

CommandPalette { width: 50; height: auto; max-height: 60%; background: $ui-surface-1; border: round $border-default; padding: 1; }
CommandPalette > .panel-title { margin-bottom: 1; }
#palette-filter { height: 1; border: none; padding: 0 1; margin-bottom: 1; background: $ui-surface-2; }
#palette-list { height: 1fr; border: round $border-default; padding: 0 1; }

HelpOverlay { width: 60; height: auto; max-height: 80%; background: $ui-surface-1; border: solid $border-default; padding: 1 2; }
HelpOverlay > .help-block { padding-bottom: 1; }

InitModeDialog { width: 72; max-width: 92; height: auto; max-height: 100%; border: round $border-default; background: $ui-surface-1; padding: 1 2; }
InitConfirmDialog { width: 76; max-width: 94; height: auto; border: round $border-default; background: $ui-surface-1; padding: 1 2; }
InitModeDialog > #init-mode-title { margin-bottom: 1; }
#init-mode-radio { margin-top: 1; }
#init-path-radio { margin-bottom: 1; }
#init-path-label { margin: 1 0 1 0; }
#init-path-input, #init-error { margin-top: 1; }
/* One row, so that the whole dialog fits a 24-row terminal. */
#init-path-input { height: 1; border: none; padding: 0 1; background: $ui-surface-2; }
#init-error.init-error-empty { display: none; }
#init-mode-actions, #init-confirm-actions { height: auto; margin-top: 1; layout: horizontal; }
#init-run, #init-confirm-run { margin-right: 1; }
InitModeDialog Button { border: round $border-default; }
)css";
}

}  // namespace korvel::tui::shell
