/*
 * Keeps the catalogue of screens, decides which of them are shown and moves the screen host
 * between them. build_registry turns each row of the built-in table into an entry whose prepare
 * and build share one LazyModule, so the module can be made on a worker thread and the screen then
 * built quickly on the interface thread. navigate_to looks up a visible entry, then either reuses
 * the screen held in a ScreenCache or builds a new one. A new screen is stored in the cache first
 * and then lent to the host, so the cache always records it. The key hint texts and the layout
 * mode are derived from fixed tables and thresholds.
 */
#include "korvel/tui/shell/navigation.hpp"

#include <algorithm>

#include "korvel/tui/shell/chrome.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui::shell {

namespace fs = std::filesystem;

namespace {

// A linear search. It serves the enabled and disabled lists and the visible id lists, all of which
// are short.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

using ModuleFactory = ScreenModule (*)(const OptionalPath&, const OptionalPath&);

struct BuiltInScreen {
  std::string_view screen_id;
  std::string_view title;
  std::string_view help_text;
  ModuleFactory factory;
};

// The order of this table is the registration order. It is therefore the sidebar order, and the
// first visible row becomes the default screen.
const BuiltInScreen BUILT_IN_SCREENS[] = {
    {SCREEN_ID_PROJECT, "Project", "Project screen", &create_project_screen_module},
    {SCREEN_ID_SYNC, "Sync", "Sync screen", &create_sync_screen_module},
    {SCREEN_ID_VALIDATE, "Validate", "Validate screen", &create_validate_screen_module},
    {SCREEN_ID_CODEGEN, "Codegen", "Codegen screen", &create_codegen_screen_module},
    {SCREEN_ID_XLSX, "XLSX", "XLSX screen", &create_xlsx_screen_module},
    {SCREEN_ID_LOGS, "Logs", "Logs screen", &create_logs_screen_module},
    {SCREEN_ID_IMPORT, "Import", "Import screen", &create_import_screen_module},
    {SCREEN_ID_MIGRATIONS, "Migrations", "Migrations screen", &create_migrations_screen_module},
};

// The module of one built-in screen, made once by whichever thread asks first.
class LazyModule {
 public:
  // The paths are copied so that the factory can be called long after build_registry has returned.
  LazyModule(ModuleFactory factory, fs::path project_root, fs::path logs_dir)
      : m_factory(factory), m_project_root(std::move(project_root)), m_logs_dir(std::move(logs_dir)) {}

  // The mutex makes a prepare() on a worker and a build() on the interface thread agree on a
  // single module. Whichever caller comes first runs the factory, and the other waits and reuses
  // the result. If the factory throws, m_module stays empty and the next call tries again. The
  // returned reference lives as long as this LazyModule, because m_module is never reset.
  const ScreenModule& get() {
    std::lock_guard lock(m_mutex);
    if (!m_module) m_module = m_factory(m_project_root, m_logs_dir);
    return *m_module;
  }

 private:
  ModuleFactory m_factory;
  fs::path m_project_root;
  fs::path m_logs_dir;
  std::mutex m_mutex;
  std::optional<ScreenModule> m_module;
};

}  // namespace

ScreenRegistry::ScreenRegistry(std::optional<std::vector<std::string>> enabled_screens,
                               std::vector<std::string> disabled_screens)
    : m_enabled(std::move(enabled_screens)), m_disabled(std::move(disabled_screens)) {}

void ScreenRegistry::add(ScreenEntry entry) { m_entries.push_back(std::move(entry)); }

// The entry gets no prepare step, so navigation to it builds the screen without any preparation on
// a worker.
void ScreenRegistry::register_module(ScreenModule module, std::string section) {
  ScreenEntry entry;
  entry.screen_id = module.screen_id;
  entry.title = module.title;
  entry.section = std::move(section);
  entry.help_text = module.help_text;
  entry.build = module.build;
  add(std::move(entry));
}

bool ScreenRegistry::is_visible(const ScreenEntry& entry) const {
  // The disabled list wins over the enabled list. For example, enabled {"sync","logs"} with
  // disabled {"logs"} shows only sync. An enabled list that is present but empty hides every
  // screen, while an absent enabled list shows every screen.
  if (!m_disabled.empty() && contains(m_disabled, entry.screen_id)) return false;
  return !m_enabled || contains(*m_enabled, entry.screen_id);
}

// The pointers point into m_entries, so any later add() can make them dangle when the vector
// grows.
std::vector<const ScreenEntry*> ScreenRegistry::visible_entries() const {
  std::vector<const ScreenEntry*> out;
  for (const ScreenEntry& entry : m_entries) {
    if (is_visible(entry)) out.push_back(&entry);
  }
  return out;
}

std::vector<std::string> ScreenRegistry::visible_ids() const {
  std::vector<std::string> out;
  for (const ScreenEntry* entry : visible_entries()) out.push_back(entry->screen_id);
  return out;
}

// With duplicate ids, the first visible entry carrying that id is returned.
const ScreenEntry* ScreenRegistry::get_entry(std::string_view screen_id) const {
  for (const ScreenEntry& entry : m_entries) {
    if (entry.screen_id == screen_id && is_visible(entry)) return &entry;
  }
  return nullptr;
}

std::string ScreenRegistry::default_screen_id() const {
  auto visible = visible_entries();
  // The fallback is "project" even when that screen is hidden, so get_entry() on the result can
  // still return null.
  return visible.empty() ? std::string(SCREEN_ID_PROJECT) : visible.front()->screen_id;
}

ScreenRegistry build_registry(std::optional<std::vector<std::string>> enabled_screens,
                              std::vector<std::string> disabled_screens, const fs::path& project_root,
                              const fs::path& logs_dir) {
  ScreenRegistry registry(std::move(enabled_screens), std::move(disabled_screens));
  for (const BuiltInScreen& screen : BUILT_IN_SCREENS) {
    // Shared because the registry may be copied or moved and both of the entry's functions must
    // keep the same module alive.
    auto module = std::make_shared<LazyModule>(screen.factory, project_root, logs_dir);
    ScreenEntry entry;
    entry.screen_id = std::string(screen.screen_id);
    entry.title = std::string(screen.title);
    entry.section = "Project";
    entry.help_text = std::string(screen.help_text);
    entry.prepare = [module] { module->get(); };
    // Each call builds a fresh screen from the one module; only the module is made once.
    entry.build = [module] { return module->get().build(); };
    registry.add(std::move(entry));
  }
  return registry;
}

BaseScreen* ScreenCache::find(std::string_view screen_id) const {
  auto it = m_slots.find(screen_id);
  // The pointer is returned even while the screen is lent to a host, so find() says "built" rather
  // than "available to lend".
  return it == m_slots.end() ? nullptr : it->second.screen;
}

void ScreenCache::store(const std::string& screen_id, std::unique_ptr<BaseScreen> screen) {
  // If the slot's screen is currently lent, stored is already empty, so the lent screen is only
  // forgotten and not destroyed. Any screen actually held in the slot is destroyed by the move
  // below.
  Slot& slot = m_slots[screen_id];
  slot.screen = screen.get();
  slot.stored = std::move(screen);
}

std::unique_ptr<BaseScreen> ScreenCache::lend(std::string_view screen_id) {
  auto it = m_slots.find(screen_id);
  if (it == m_slots.end()) return nullptr;
  // Moving out leaves the slot empty, so a second lend() without give_back() returns null.
  return std::move(it->second.stored);
}

// Matches by pointer, and only a slot whose screen is out on loan. If no slot matches, because of
// clear() or a store() that replaced the screen, the screen is destroyed when `screen` goes out of
// scope here.
void ScreenCache::give_back(std::unique_ptr<BaseScreen> screen) {
  for (auto& [id, slot] : m_slots) {
    if (slot.screen == screen.get() && !slot.stored) {
      slot.stored = std::move(screen);
      return;
    }
  }
}

void ScreenCache::clear() { m_slots.clear(); }

bool navigate_to(ScreenHost& host, const ScreenRegistry& registry, std::string_view screen_id,
                 ScreenCache* cache, bool force_refresh) {
  const ScreenEntry* entry = registry.get_entry(screen_id);
  if (entry == nullptr) return false;
  BaseScreen* cached = cache != nullptr ? cache->find(screen_id) : nullptr;
  // The host already shows this exact cached screen, so nothing is rebuilt, cleared or remounted.
  if (!force_refresh && cached != nullptr && host.screen() == cached) return true;
  std::unique_ptr<BaseScreen> screen;
  if (force_refresh || cached == nullptr) {
    screen = entry->build();
    // The host is cleared, with the cache passed in, before the new screen is handed over, so the
    // host is empty when show_screen() is called.
    host.clear(cache);
    if (cache != nullptr) {
      // Store first and then lend, so that the slot's pointer names the new screen and give_back()
      // can later match it. Without a cache, the host simply owns the new screen.
      cache->store(entry->screen_id, std::move(screen));
      screen = cache->lend(entry->screen_id);
    }
  } else {
    host.clear(cache);
    screen = cache->lend(entry->screen_id);
  }
  host.show_screen(std::move(screen));
  return true;
}

bool is_primary_nav_id(std::string_view screen_id) {
  return std::find(std::begin(PRIMARY_NAV_IDS), std::end(PRIMARY_NAV_IDS), screen_id) !=
         std::end(PRIMARY_NAV_IDS);
}

// For example, visible {"sync"} gives "Global: ? Help, Ctrl+P Commands, Ctrl+B Sidebar, y Sync, s
// Settings, Esc Back/Close, Enter Select/Run, q Quit". Shortcuts of hidden screens are left out.
std::string build_global_help_text(const std::vector<std::string>& visible_screen_ids) {
  std::vector<std::string> items = {"? Help", "Ctrl+P Commands", "Ctrl+B Sidebar"};
  for (const ScreenShortcut& shortcut : SCREEN_SHORTCUTS) {
    if (!contains(visible_screen_ids, shortcut.screen_id)) continue;
    items.push_back(std::string(shortcut.key) + " " + std::string(shortcut.title));
  }
  for (const char* item : {"s Settings", "Esc Back/Close", "Enter Select/Run", "q Quit"})
    items.emplace_back(item);
  std::string text = "Global: ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text;
}

// Unlike the help text, the footer has no quit hint and labels settings "Settings(config)".
util::Text build_footer_hints_text(const std::vector<std::string>& visible_screen_ids) {
  std::vector<std::pair<std::string, std::string>> hints = {
      {"?", "Help"}, {"Ctrl+P", "Commands"}, {"Ctrl+B", "Sidebar"}};
  for (const ScreenShortcut& shortcut : SCREEN_SHORTCUTS) {
    if (contains(visible_screen_ids, shortcut.screen_id)) hints.emplace_back(shortcut.key, shortcut.title);
  }
  hints.emplace_back("s", "Settings(config)");
  hints.emplace_back("Esc", "Back/Close");
  hints.emplace_back("Enter", "Select/Run");
  const Style hotkey = Style::foreground(util::hex_color(util::FOOTER_HOTKEY_COLOR));
  util::Text text;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    if (i > 0) text.append("   ");
    text.append(hints[i].first, hotkey);
    text.append(" " + hints[i].second);
  }
  return text;
}

LayoutMode calculate_layout_mode(int width, int height) {
  // Either dimension alone makes the layout narrow. For example, 120x30 is wide, while 120x27 and
  // 99x40 are narrow.
  return width < NARROW_WIDTH_THRESHOLD || height < NARROW_HEIGHT_THRESHOLD ? LayoutMode::narrow
                                                                            : LayoutMode::wide;
}

std::string_view to_string(LayoutMode mode) { return mode == LayoutMode::narrow ? "narrow" : "wide"; }

}  // namespace korvel::tui::shell
