#pragma once

// The shell's frame: header, sidebar, screen host and footer (with the job status badge), the
// command palette and the help overlay, and the notification line.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tui/shell/navigation.hpp"
#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::shell {

inline constexpr std::string_view APP_TITLE = "korvel tui";
// The database status texts the header knows (the probe's values).
inline constexpr std::string_view HEADER_DB_OK = "connected";
inline constexpr std::string_view HEADER_DB_OFF = "off";
inline constexpr std::string_view HEADER_DB_FAIL = "fail";
inline constexpr std::string_view HEADER_DB_NA = "—";

// The tone class of a database status ("status-ok" for "connected", ...).
std::string_view db_status_tone_class(std::string_view db_status);

class TuiHeader : public Container {
 public:
  TuiHeader();
  // Replaces the values given; the status text takes the colour of its tone.
  void update_status(std::optional<std::string> project_name, std::optional<std::string> db_status);
  const std::string& project_name() const { return m_project_name; }
  const std::string& db_status() const { return m_db_status; }

 private:
  void redraw_status();

  std::string m_project_name{HEADER_DB_NA};
  std::string m_db_status{HEADER_DB_NA};
  Label* m_status = nullptr;
};

// One sidebar row.
class SidebarLabel : public Label {
 public:
  SidebarLabel(std::string screen_id, std::string title, bool active);
  const std::string& screen_id() const { return m_screen_id; }
  const std::string& title() const { return m_title; }
  bool active() const { return m_active; }
  void set_active(bool active);

 private:
  std::string m_screen_id;
  std::string m_title;
  bool m_active;
};

class TuiSidebar : public Container {
 public:
  using Entries = std::vector<std::pair<std::string, std::string>>;  // (screen id, title)
  // `on_clicked` gets the screen id of a row chosen by Enter or a click.
  TuiSidebar(Entries entries, std::string active_id, std::function<void(const std::string&)> on_clicked);

  bool can_focus() const override { return true; }
  bool on_mouse(const MouseEvent& mouse) override;

  // Hidden: class "sidebar-hidden", out of the layout.
  void set_visible(bool visible);
  bool is_visible() const { return m_visible; }
  // Marks the rows and moves the cursor to the active one.
  void set_active(const std::string& screen_id);
  // Replaces every row but the title; the cursor goes to the first row.
  void set_entries(Entries entries, std::optional<std::string> active_id);

  const std::string& active_id() const { return m_active_id; }
  int cursor_index() const { return m_cursor; }
  std::vector<SidebarLabel*> rows() const;
  void cursor_up();
  void cursor_down();
  void activate_cursor();

 private:
  void rebuild_rows();
  void mark_cursor();

  Entries m_entries;
  std::string m_active_id;
  int m_cursor = 0;
  bool m_visible = true;
  std::function<void(const std::string&)> m_on_clicked;
};

// A status in upper case on its status colours.
class StatusBadge : public Label {
 public:
  explicit StatusBadge(std::string status = "idle");
  void set_status(std::string status);
  const std::string& status() const { return m_status; }

 private:
  std::string m_status;
};

// The footer's key hints: as many whole hints as fit, never a key without its label.
class FooterHints : public Label {
 public:
  FooterHints() : Label(Text(), "FooterHints") {}
  void set_hints(util::Text hints);
  const util::Text& hints() const { return m_hints; }
  Size measure(int max_width) const override;
  void layout(const Rect& rect, const Rect& clip) override;

 private:
  util::Text m_hints;
};

class TuiFooter : public Container {
 public:
  TuiFooter();
  void set_job_status(std::string status, std::optional<std::string> job_name = std::nullopt);
  void set_job_progress(double percent, std::optional<std::string> job_name = std::nullopt);
  void set_hints_text(util::Text text);

  const std::string& job_status() const { return m_status; }
  const std::string& job_name() const { return m_job_name; }
  std::optional<int> job_percent() const { return m_percent; }
  // " import 40%", " import", or empty.
  std::string job_detail() const;

 private:
  void redraw();

  std::string m_status = "idle";
  std::string m_job_name;
  std::optional<int> m_percent;
  FooterHints* m_hints = nullptr;
  StatusBadge* m_badge = nullptr;
  Label* m_detail = nullptr;
};

// Holds at most one screen (or the "Loading ..." placeholder) and scrolls it.
class ScreenHost : public ScrollView {
 public:
  ScreenHost();
  // Screens mounted here are attached to these services.
  void set_services(ShellServices* services) { m_services = services; }
  // The screen shown, when the host holds exactly one screen and nothing else.
  BaseScreen* screen() const;
  // Removes everything: screens are unmounted and handed back to `cache` (destroyed without one
  // or when the cache forgot them).
  void clear(ScreenCache* cache);
  void show_screen(std::unique_ptr<BaseScreen> screen);
  void show_placeholder(std::string text);

 private:
  ShellServices* m_services = nullptr;
};

// A notification line over the footer, shown for a few seconds.
class Toast : public Label {
 public:
  Toast();
  void show(std::string message, Severity severity);
  void hide();
  bool shown() const { return m_shown; }
  const std::string& message() const { return m_message; }

 private:
  std::string m_message;
  bool m_shown = false;
};

struct CommandItem {
  enum class Kind : std::uint8_t { navigate, action };
  Kind kind = Kind::navigate;
  std::string command_id;
  std::string title;
};

// The palette's items: one per visible screen, then the four shell actions.
std::vector<CommandItem> build_command_items(const ScreenRegistry& registry);

// Whether a palette row ("Navigate: Sync") matches a typed filter: every word of the filter is
// somewhere in the row, case aside.
bool command_matches(const CommandItem& item, std::string_view filter);

// The modal list of commands. Choosing a row calls `on_chosen` with it (when the index is
// valid) and closes the palette; Escape closes it without a choice. Typing filters the rows
// (shown in the field above the list; Backspace and Ctrl+U edit it) while the arrows and Enter
// keep working on the list.
class CommandPalette : public Container {
 public:
  CommandPalette(std::vector<CommandItem> items, std::function<void(const CommandItem&)> on_chosen);
  OptionList& list() { return *m_list; }
  const std::string& filter() const { return m_filter; }
  void set_filter(std::string filter);
  // `index` is a row of the list as shown (after filtering).
  void choose(int index);
  bool on_key(const KeyEvent& key) override;
  bool on_paste(const PasteEvent& paste) override;

 private:
  void close();

  std::vector<CommandItem> m_items;
  std::vector<std::size_t> m_shown;  // the items the list shows, in order
  std::string m_filter;
  std::function<void(const CommandItem&)> m_on_chosen;
  TextInput* m_field = nullptr;
  OptionList* m_list = nullptr;
};

// The modal help: the global keys and the current screen's help text.
class HelpOverlay : public Container {
 public:
  HelpOverlay(const std::string& global_help, const std::string& screen_help);
  bool on_key(const KeyEvent& key) override;

 private:
  void close();
};

// The text style of the chrome and its dialogs, over the generated sheets.
std::string_view chrome_style_sheet();

}  // namespace korvel::tui::shell
