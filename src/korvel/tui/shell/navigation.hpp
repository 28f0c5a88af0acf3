#pragma once

// Which screens exist and which are shown, how the shell moves between them, and the key table
// with its two hint texts.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/shell/screen.hpp"
#include "korvel/util/console.hpp"

namespace korvel::tui::shell {

class ScreenHost;

struct ScreenEntry {
  std::string screen_id;
  std::string title;
  std::string section;
  std::string help_text;
  // A new screen widget.
  std::function<std::unique_ptr<BaseScreen>()> build;
  // Work that may run on a worker thread before build(), so that the build on the interface
  // thread is quick. May be empty; safe to call more than once and from any thread.
  std::function<void()> prepare;
};

class ScreenRegistry {
 public:
  // No enabled list: every screen. A screen on the disabled list is hidden even when enabled.
  explicit ScreenRegistry(std::optional<std::vector<std::string>> enabled_screens = std::nullopt,
                          std::vector<std::string> disabled_screens = {});

  // Appends (spelled so because "register" is a keyword).
  void add(ScreenEntry entry);
  void register_module(ScreenModule module, std::string section = "Navigate");

  // The shown entries, in registration order.
  std::vector<const ScreenEntry*> visible_entries() const;
  std::vector<std::string> visible_ids() const;
  // The visible entry with that id; a registered but hidden screen is not found.
  const ScreenEntry* get_entry(std::string_view screen_id) const;
  // The first visible entry's id, or "project" when none is visible.
  std::string default_screen_id() const;

 private:
  bool is_visible(const ScreenEntry& entry) const;

  std::optional<std::vector<std::string>> m_enabled;
  std::vector<std::string> m_disabled;
  std::vector<ScreenEntry> m_entries;
};

// The built-in registry: the eight screens in section "Project", each built lazily through its
// module factory with `project_root` and `logs_dir`. The module is made by the entry's
// preparation step (or by the first build when nothing prepared it).
ScreenRegistry build_registry(std::optional<std::vector<std::string>> enabled_screens,
                              std::vector<std::string> disabled_screens,
                              const std::filesystem::path& project_root,
                              const std::filesystem::path& logs_dir);

// Built screens by id. A screen shown in the host is owned by the host meanwhile; the cache
// keeps its place and takes it back when the host lets it go.
class ScreenCache {
 public:
  BaseScreen* find(std::string_view screen_id) const;
  // Stores a screen, replacing (and destroying, unless it is lent to a host) the old one.
  void store(const std::string& screen_id, std::unique_ptr<BaseScreen> screen);
  // Hands over the stored screen to show it; nothing when it is not stored here (or lent).
  std::unique_ptr<BaseScreen> lend(std::string_view screen_id);
  // Takes a screen back from a host; destroys it when the cache no longer knows it.
  void give_back(std::unique_ptr<BaseScreen> screen);
  // Forgets every screen; lent ones are destroyed when their host lets them go.
  void clear();
  std::size_t size() const { return m_slots.size(); }

 private:
  struct Slot {
    BaseScreen* screen = nullptr;
    std::unique_ptr<BaseScreen> stored;  // empty while lent
  };
  std::map<std::string, Slot, std::less<>> m_slots;
};

// Shows `screen_id` in `host`: the cached screen unless `force_refresh` or none is cached, else a
// newly built one (stored in the cache when there is one). Returns false, changing nothing, when
// the screen is not visible; does nothing more when the host already shows exactly that screen.
bool navigate_to(ScreenHost& host, const ScreenRegistry& registry, std::string_view screen_id,
                 ScreenCache* cache, bool force_refresh = false);

// The global key table: key, action, label, in order.
struct GlobalBinding {
  std::string_view key;
  std::string_view action;
  std::string_view label;
};
inline constexpr GlobalBinding GLOBAL_BINDINGS[] = {
    {"q", "quit", "Quit"},
    {"?", "help", "Help"},
    {"ctrl+p", "command_palette", "Commands"},
    {"ctrl+b", "sidebar_toggle", "Sidebar"},
    {"g", "go_project", "Project"},
    {"y", "go_sync", "Sync"},
    {"v", "go_validate", "Validate"},
    {"c", "go_codegen", "Codegen"},
    {"x", "go_xlsx", "XLSX"},
    {"l", "go_logs", "Logs"},
    {"i", "go_import", "Import"},
    {"m", "go_migrations", "Migrations"},
    {"s", "go_settings", "Settings"},
    {"escape", "back_or_close", "Back/Close"},
};

// The screens' keys for the hint texts, in order.
struct ScreenShortcut {
  std::string_view screen_id;
  std::string_view key;
  std::string_view title;
};
inline constexpr ScreenShortcut SCREEN_SHORTCUTS[] = {
    {SCREEN_ID_PROJECT, "g", "Project"},   {SCREEN_ID_SYNC, "y", "Sync"},
    {SCREEN_ID_VALIDATE, "v", "Validate"}, {SCREEN_ID_CODEGEN, "c", "Codegen"},
    {SCREEN_ID_XLSX, "x", "XLSX"},         {SCREEN_ID_LOGS, "l", "Logs"},
    {SCREEN_ID_IMPORT, "i", "Import"},     {SCREEN_ID_MIGRATIONS, "m", "Migrations"},
};

// The sidebar's first group; a separator follows it.
inline constexpr std::string_view PRIMARY_NAV_IDS[] = {SCREEN_ID_SYNC, SCREEN_ID_CODEGEN, SCREEN_ID_PROJECT,
                                                       SCREEN_ID_VALIDATE};
bool is_primary_nav_id(std::string_view screen_id);

// "Global: ? Help, Ctrl+P Commands, ..." for the help overlay.
std::string build_global_help_text(const std::vector<std::string>& visible_screen_ids);
// The footer's hints: each key in the hot-key colour, a blank and its label, three blanks apart.
util::Text build_footer_hints_text(const std::vector<std::string>& visible_screen_ids);

enum class LayoutMode : std::uint8_t { wide, narrow };
inline constexpr int NARROW_WIDTH_THRESHOLD = 100;
inline constexpr int NARROW_HEIGHT_THRESHOLD = 28;
// "narrow" below 100 columns or 28 rows.
LayoutMode calculate_layout_mode(int width, int height);
std::string_view to_string(LayoutMode mode);

}  // namespace korvel::tui::shell
