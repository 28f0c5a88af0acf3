// The registry, routing with the screen cache, the key texts and the chrome widgets, rendered
// into a buffer and driven by injected keys.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/tui/shell/chrome.hpp"
#include "korvel/tui/shell/navigation.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui::shell {
namespace {

using Ids = std::vector<std::string>;

// Listed in the registry's own order: the first case expects exactly this list from visible_ids()
// when no lists are given, so any reordering here must match the registration order.
const Ids ALL_IDS = {"project", "sync", "validate", "codegen", "xlsx", "logs", "import", "migrations"};

// Both paths are deliberately nonexistent. Callers here only read entries, titles, order and
// command items from this registry; none of them builds a screen.
ScreenRegistry registry_of(std::optional<Ids> enabled, Ids disabled) {
  return build_registry(std::move(enabled), std::move(disabled), "/nonexistent/project", "/nonexistent/logs");
}

// An absent enabled list means every screen is visible. The disabled list always wins over the
// enabled list. The result keeps registration order, whatever order the enabled list uses.
// default_screen_id() is the first visible id, or "project" when nothing is visible.
TEST(ScreenRegistryTest, VisibilityFollowsTheTwoLists) {
  struct Case {
    const char* name;
    std::optional<Ids> enabled;
    Ids disabled;
    Ids visible;
    std::string default_id;
  };
  // In the third case, the enabled list {"migrations","sync"} comes back as {"sync","migrations"}
  // because sync is registered first. That also makes sync the default.
  const Case cases[] = {
      {"every screen by default", std::nullopt, {}, ALL_IDS, "project"},
      {"logs disabled",
       std::nullopt,
       {"logs"},
       {"project", "sync", "validate", "codegen", "xlsx", "import", "migrations"},
       "project"},
      {"enabled list keeps registration order",
       Ids{"migrations", "sync"},
       {},
       {"sync", "migrations"},
       "sync"},
      {"enabled and disabled is hidden", Ids{"sync", "logs"}, {"logs"}, {"sync"}, "sync"},
      {"nothing visible falls back to project", Ids{"nope"}, {}, {}, "project"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the trace label is the only way to tell which case
    // failed.
    SCOPED_TRACE(c.name);
    ScreenRegistry registry = registry_of(c.enabled, c.disabled);
    EXPECT_EQ(registry.visible_ids(), c.visible);
    EXPECT_EQ(registry.default_screen_id(), c.default_id);
  }
}

// A disabled screen is not merely left out of lists: get_entry returns null for it, the same as
// for an id that was never registered. A visible entry carries its title, help text and section.
TEST(ScreenRegistryTest, HiddenScreenIsNotFound) {
  ScreenRegistry registry = registry_of(std::nullopt, {"logs"});
  EXPECT_EQ(registry.get_entry("logs"), nullptr);
  ASSERT_NE(registry.get_entry("xlsx"), nullptr);
  EXPECT_EQ(registry.get_entry("xlsx")->title, "XLSX");
  EXPECT_EQ(registry.get_entry("xlsx")->help_text, "XLSX screen");
  EXPECT_EQ(registry.get_entry("xlsx")->section, "Project");
}

// register_module takes only an id, a title, a help text and a factory, and its entry lands in the
// "Navigate" section. The factory yields an empty pointer and is never called here.
TEST(ScreenRegistryTest, RegisteredModuleDefaultsToNavigateSection) {
  ScreenRegistry registry;
  registry.register_module({"custom", "Custom", "", [] { return std::unique_ptr<BaseScreen>(); }});
  ASSERT_NE(registry.get_entry("custom"), nullptr);
  EXPECT_EQ(registry.get_entry("custom")->section, "Navigate");
}

// A registry whose screens count their builds.
struct CountingRegistry {
  // Built straight from the two lists, not through build_registry, so only the three screens added
  // below exist.
  ScreenRegistry registry;
  // Build count per id. operator[] starts missing ids at 0, so builds["logs"] reads 0 for a screen
  // that was never built.
  std::map<std::string, int> builds;
  // Registers project, sync and logs, in that order, all in the "Project" section. Each build
  // returns a new BaseScreen, so tests can compare pointers to tell a reused screen from a rebuilt
  // one.
  CountingRegistry(std::optional<Ids> enabled = std::nullopt, Ids disabled = {})
      : registry(std::move(enabled), std::move(disabled)) {
    for (const char* id : {"project", "sync", "logs"}) {
      registry.add({id,
                    id,
                    "Project",
                    std::string(id) + " help",
                    [this, id] {
                      ++builds[id];
                      auto screen = std::make_unique<BaseScreen>("TestScreen");
                      screen->set_id(id);
                      return screen;
                    },
                    {}});
    }
  }
};

// Leaving a screen unmounts it but keeps it in the cache. Coming back shows the very same object
// without calling its factory again. The host holds only the screen currently shown.
TEST(NavigateToTest, BuildsOnceThenReusesTheCachedScreen) {
  CountingRegistry counting;
  ScreenHost host;
  ScreenCache cache;
  ASSERT_TRUE(navigate_to(host, counting.registry, "sync", &cache));
  // This raw pointer is dereferenced again after navigating away, so the test relies on the cache
  // keeping the unmounted screen alive.
  BaseScreen* first = host.screen();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->is_mounted());
  ASSERT_TRUE(navigate_to(host, counting.registry, "project", &cache));
  EXPECT_FALSE(first->is_mounted());
  ASSERT_TRUE(navigate_to(host, counting.registry, "sync", &cache));
  EXPECT_EQ(host.screen(), first);  // the same widget, with whatever was typed into it
  EXPECT_EQ(counting.builds["sync"], 1);
  EXPECT_EQ(counting.builds["project"], 1);
  // The project screen still exists in the cache, yet the host has a single child: cached screens
  // are detached from the host, not stacked under it.
  EXPECT_EQ(host.children().size(), 1u);
}

// A disabled id and an unknown id both return false, leave the shown screen in place, and never
// reach a factory. The fifth argument forces a rebuild of an id that is already cached, and the
// new screen replaces the old one in the cache.
TEST(NavigateToTest, ForcedRefreshRebuildsAndHiddenScreenChangesNothing) {
  CountingRegistry counting(std::nullopt, {"logs"});
  ScreenHost host;
  ScreenCache cache;
  ASSERT_TRUE(navigate_to(host, counting.registry, "sync", &cache));
  BaseScreen* before = host.screen();
  EXPECT_FALSE(navigate_to(host, counting.registry, "logs", &cache));
  EXPECT_FALSE(navigate_to(host, counting.registry, "unknown", &cache));
  EXPECT_EQ(host.screen(), before);
  EXPECT_EQ(counting.builds["logs"], 0);
  ASSERT_TRUE(navigate_to(host, counting.registry, "sync", &cache, true));
  EXPECT_EQ(counting.builds["sync"], 2);
  EXPECT_EQ(host.children().size(), 1u);
  EXPECT_EQ(cache.find("sync"), host.screen());
}

// With a null cache there is nothing to reuse, so each visit calls the factory. The previous
// screen is still replaced, leaving one child.
TEST(NavigateToTest, WithoutACacheEveryVisitBuilds) {
  CountingRegistry counting;
  ScreenHost host;
  navigate_to(host, counting.registry, "sync", nullptr);
  navigate_to(host, counting.registry, "sync", nullptr);
  EXPECT_EQ(counting.builds["sync"], 2);
  EXPECT_EQ(host.children().size(), 1u);
}

// Clearing the cache while sync is shown makes the next visit build a new sync. That new screen is
// then cached (size 1), and the replaced one is not kept as a second child.
TEST(NavigateToTest, ClearedCacheLetsTheShownScreenGoWhenReplaced) {
  CountingRegistry counting;
  ScreenHost host;
  ScreenCache cache;
  navigate_to(host, counting.registry, "sync", &cache);
  cache.clear();
  navigate_to(host, counting.registry, "sync", &cache);
  EXPECT_EQ(counting.builds["sync"], 2);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(host.children().size(), 1u);
}

// The three fixed entries come first. Then there is one entry per visible screen, in the key
// table's order rather than the argument's order: {"migrations","sync"} gives y Sync before m
// Migrations. Settings, Esc, Enter and q Quit close the text. An empty list leaves only the fixed
// entries.
TEST(KeyTextsTest, HelpTextListsVisibleScreensInTableOrder) {
  EXPECT_EQ(
      build_global_help_text(ALL_IDS),
      "Global: ? Help, Ctrl+P Commands, Ctrl+B Sidebar, g Project, y Sync, v Validate, c Codegen, x XLSX, "
      "l Logs, i Import, m Migrations, s Settings, Esc Back/Close, Enter Select/Run, q Quit");
  EXPECT_EQ(
      build_global_help_text({"migrations", "sync"}),
      "Global: ? Help, Ctrl+P Commands, Ctrl+B Sidebar, y Sync, m Migrations, s Settings, Esc Back/Close, "
      "Enter Select/Run, q Quit");
  EXPECT_EQ(build_global_help_text({}),
            "Global: ? Help, Ctrl+P Commands, Ctrl+B Sidebar, s Settings, Esc Back/Close, Enter Select/Run, "
            "q Quit");
}

// Footer hints use the same table, joined by three spaces. They drop q Quit and label settings
// "Settings(config)". Each key is its own span coloured with the status.warn.bg token. The label
// and the following gap share one unstyled span.
TEST(KeyTextsTest, FooterHintsColourTheKeysAndHaveNoQuit) {
  util::Text hints = build_footer_hints_text({"logs"});
  EXPECT_EQ(
      hints.plain(),
      "? Help   Ctrl+P Commands   Ctrl+B Sidebar   l Logs   s Settings(config)   Esc Back/Close   Enter "
      "Select/Run");
  ASSERT_FALSE(hints.spans().empty());
  EXPECT_EQ(hints.spans()[0].text, "?");
  EXPECT_EQ(hints.spans()[0].style.fg, util::token_color("status.warn.bg"));
  EXPECT_EQ(hints.spans()[1].text, " Help   ");  // label and gap in one plain span
  EXPECT_FALSE(hints.spans()[1].style.fg.is_set());
}

// Wide needs both width >= 100 and height >= 28, and both bounds are inclusive (100x28 is wide).
// Dropping either one by a single cell, as 99x40 or 120x27 do, gives narrow.
TEST(KeyTextsTest, LayoutModeThresholds) {
  struct Case {
    int width, height;
    LayoutMode mode;
  };
  const Case cases[] = {{120, 40, LayoutMode::wide},
                        {100, 28, LayoutMode::wide},
                        {99, 40, LayoutMode::narrow},
                        {120, 27, LayoutMode::narrow},
                        {80, 24, LayoutMode::narrow}};
  for (const Case& c : cases) {
    EXPECT_EQ(calculate_layout_mode(c.width, c.height), c.mode) << c.width << "x" << c.height;
  }
}

// Draws the whole UI into a new buffer and returns it as text for substring checks. Widget rects
// are read only after such a render.
std::string render(Ui& ui, int width, int height) {
  CellBuffer buffer(width, height);
  ui.render(buffer);
  return buffer.to_text();
}

// Keeps only Label children, in order: the title, the entry rows and any separator. Other child
// types are skipped.
std::vector<std::string> sidebar_texts(const TuiSidebar& sidebar) {
  std::vector<std::string> out;
  for (const auto& child : sidebar.children()) {
    if (auto* label = dynamic_cast<const Label*>(child.get())) out.push_back(label->text().plain());
  }
  return out;
}

// Pairs each visible entry's id with its title, in registry order, which is the form TuiSidebar
// takes.
TuiSidebar::Entries entries_of(const ScreenRegistry& registry) {
  TuiSidebar::Entries entries;
  for (const ScreenEntry* e : registry.visible_entries()) entries.emplace_back(e->screen_id, e->title);
  return entries;
}

// The cases put project, sync, validate and codegen in a primary group. A "────" separator appears
// only when primary rows are followed by others, so {logs, xlsx} gets none. An empty active id
// marks the first row with ▸. With no entries, only the "Navigation" title is left.
TEST(TuiSidebarTest, SeparatorFollowsThePrimaryGroup) {
  struct Case {
    std::optional<Ids> enabled;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {std::nullopt,
       {"Navigation", "▸ Project", "  Sync", "  Validate", "  Codegen", "────", "  XLSX", "  Logs",
        "  Import", "  Migrations"}},
      {Ids{"migrations", "sync"}, {"Navigation", "▸ Sync", "────", "  Migrations"}},
      // No primary entry before: no separator.
      {Ids{"logs", "xlsx"}, {"Navigation", "▸ XLSX", "  Logs"}},
      {Ids{"nothing"}, {"Navigation"}},
  };
  for (const Case& c : cases) {
    ScreenRegistry registry = registry_of(c.enabled, {});
    TuiSidebar sidebar(entries_of(registry), "", {});
    EXPECT_EQ(sidebar_texts(sidebar), c.rows);
  }
}

// The cursor starts on the active row (sync, index 1). Down moves 1 → 2 and then wraps to 0. Up
// from 0 wraps to 2. Enter reports the cursor row's id to the callback.
TEST(TuiSidebarTest, CursorWrapsAndEnterOpensTheCursorRow) {
  std::vector<std::string> clicked;
  Ui ui;
  auto root = vertical("Screen");
  auto& sidebar = root->emplace<TuiSidebar>(entries_of(registry_of(Ids{"project", "sync", "logs"}, {})),
                                            "sync", [&](const std::string& id) { clicked.push_back(id); });
  ui.set_root(std::move(root));
  EXPECT_EQ(sidebar.cursor_index(), 1);  // on the active row
  // Keys reach the sidebar only once it has focus.
  ui.focus(&sidebar);
  ui.dispatch(key("down"));
  ui.dispatch(key("down"));  // wraps to the first row
  EXPECT_EQ(sidebar.cursor_index(), 0);
  ui.dispatch(key("up"));
  EXPECT_EQ(sidebar.cursor_index(), 2);
  ui.dispatch(key("enter"));
  EXPECT_EQ(clicked, std::vector<std::string>{"logs"});
  EXPECT_TRUE(sidebar.rows()[2]->has_class("cursor"));
  EXPECT_FALSE(sidebar.rows()[2]->has_class("highlight"));  // opening is the shell's business

  sidebar.set_active("logs");
  EXPECT_EQ(sidebar_texts(sidebar)[4], "▸ Logs");  // after the title, two rows and the separator
  // rows() indexes entries only, without the title or separator, so logs is rows()[2] but
  // sidebar_texts()[4]. set_active moves both the ▸ marker and the highlight class.
  EXPECT_TRUE(sidebar.rows()[2]->has_class("highlight"));
  // Replacing the entries with no active id makes the first new entry active and puts the cursor
  // back at 0.
  sidebar.set_entries({{"xlsx", "XLSX"}}, std::nullopt);
  EXPECT_EQ(sidebar.active_id(), "xlsx");
  EXPECT_EQ(sidebar.cursor_index(), 0);
}

// Clicking a row reports its id and gives the sidebar focus. rows()[3] is codegen because the rows
// run project, sync, validate, codegen.
TEST(TuiSidebarTest, ClickingARowOpensIt) {
  std::vector<std::string> clicked;
  Ui ui;
  auto root = vertical("Screen");
  auto& sidebar = root->emplace<TuiSidebar>(entries_of(registry_of(std::nullopt, {})), "project",
                                            [&](const std::string& id) { clicked.push_back(id); });
  ui.set_root(std::move(root));
  // Rendered first so the row's rect holds laid-out coordinates for the click. x + 2 lands inside
  // the row rather than on its edge.
  render(ui, 40, 20);
  const Rect row = sidebar.rows()[3]->rect();
  MouseEvent press;
  press.x = row.x + 2;
  press.y = row.y;
  ui.dispatch(press);
  EXPECT_EQ(clicked, std::vector<std::string>{"codegen"});
  EXPECT_TRUE(sidebar.has_focus());
}

// The footer starts idle with an empty detail. The percentage is clamped to 0..100 (140 → 100, -3
// → 0), and the job name is trimmed of outer spaces. A blank name keeps the previous one. Setting
// "running" again keeps the percentage. Success drops it. A status call with a name replaces the
// name.
TEST(TuiFooterTest, ProgressAndStatus) {
  TuiFooter footer;
  EXPECT_EQ(footer.job_status(), "idle");
  EXPECT_EQ(footer.job_detail(), "");
  footer.set_job_progress(140, "  import ");
  EXPECT_EQ(footer.job_status(), "running");
  EXPECT_EQ(footer.job_detail(), " import 100%");
  footer.set_job_progress(-3, "");
  EXPECT_EQ(footer.job_detail(), " import 0%");  // a blank name keeps the last one
  footer.set_job_status("running");
  EXPECT_EQ(footer.job_detail(), " import 0%");
  footer.set_job_status("success");
  EXPECT_EQ(footer.job_detail(), " import");
  footer.set_job_status("failure", "validate");
  EXPECT_EQ(footer.job_detail(), " validate");
}

// The badge text is the upper-cased status, and an empty status shows INFO. The class is "status-"
// plus the lower-cased status, so an empty status yields the bare "status-". Each set_status
// removes the previous status class, including the constructor's "error", leaving exactly one.
TEST(StatusBadgeTest, TextAndExactlyOneStatusClass) {
  struct Case {
    std::string status, text, css_class;
  };
  const Case cases[] = {{"success", "SUCCESS", "status-success"},
                        {"pending", "PENDING", "status-pending"},
                        {"", "INFO", "status-"},
                        {"Running", "RUNNING", "status-running"},
                        {"idle", "IDLE", "status-idle"}};
  StatusBadge badge("error");
  for (const Case& c : cases) {
    badge.set_status(c.status);
    EXPECT_EQ(badge.text().plain(), c.text);
    std::vector<std::string> status_classes;
    for (const std::string& cls : badge.classes()) {
      if (cls.starts_with("status-")) status_classes.push_back(cls);
    }
    EXPECT_EQ(status_classes, std::vector<std::string>{c.css_class}) << c.status;
  }
}

// connected maps to ok, off to warn, fail to error, and anything else, the dash included, to info.
// The label always holds exactly one status- class.
TEST(TuiHeaderTest, StatusToneFollowsTheDatabaseStatus) {
  struct Case {
    std::string status, tone;
  };
  const Case cases[] = {{"connected", "status-ok"},
                        {"off", "status-warn"},
                        {"fail", "status-error"},
                        {"—", "status-info"},
                        {"weird", "status-info"}};
  Ui ui;
  auto root = vertical("Screen");
  auto& header = root->emplace<TuiHeader>();
  ui.set_root(std::move(root));
  // The project is set once. Each later call passes nullopt for it, and the text still reads
  // "project: shop", so nullopt leaves a part unchanged.
  header.update_status("shop", std::nullopt);
  for (const Case& c : cases) {
    header.update_status(std::nullopt, c.status);
    const Label* status = ui.root()->find_as<Label>("header-status");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->has_class(c.tone)) << c.status;
    int tones = 0;
    for (const std::string& cls : status->classes()) tones += cls.starts_with("status-") ? 1 : 0;
    EXPECT_EQ(tones, 1);
    EXPECT_EQ(status->text().plain(), "project: shop  db: " + c.status);
  }
  EXPECT_NE(render(ui, 80, 3).find("korvel tui"), std::string::npos);
}

// There is one navigate item per visible screen (only logs here), followed by four fixed actions
// in this order. Rows show a "Navigate: " or "Action: " prefix. Down then Enter picks the second
// item, help, and closes the modal. Escape closes it without calling back.
TEST(CommandPaletteTest, ItemsChoiceAndEscape) {
  ScreenRegistry registry = registry_of(Ids{"logs"}, {});
  std::vector<CommandItem> items = build_command_items(registry);
  std::vector<std::string> titles;
  for (const CommandItem& item : items) titles.push_back(item.command_id + "=" + item.title);
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "logs=Logs", "help=Open help", "go_settings=Open settings (config.toml)",
                        "sidebar_toggle=Toggle sidebar", "init_project=Initialize project…"}));

  Ui ui;
  ui.set_root(vertical("Screen"));
  std::vector<std::string> chosen;
  auto open = [&] {
    auto& palette = ui.push_modal(std::make_unique<CommandPalette>(
        items, [&](const CommandItem& item) { chosen.push_back(item.command_id); }));
    // push_modal hands back the base type, so it is cast to reach the list. The list needs focus
    // for keys to reach it.
    ui.focus(&static_cast<CommandPalette&>(palette).list());
  };
  open();
  const std::string screen = render(ui, 80, 24);
  EXPECT_NE(screen.find("Command Palette"), std::string::npos);
  EXPECT_NE(screen.find("Navigate: Logs"), std::string::npos);
  EXPECT_NE(screen.find("Action: Initialize project…"), std::string::npos);
  ui.dispatch(key("down"));
  ui.dispatch(key("enter"));
  EXPECT_EQ(chosen, std::vector<std::string>{"help"});
  EXPECT_EQ(ui.modal_count(), 0u);
  open();
  ui.dispatch(key("escape"));
  EXPECT_EQ(ui.modal_count(), 0u);
  EXPECT_EQ(chosen.size(), 1u);
}

// The cases show that matching ignores case and outer spaces and takes words separately: "init
// proj" matches, but "init sync" does not. The kind label counts as text, so "nav sync" and
// "navigate:" match sync, while "action" does not.
TEST(CommandPaletteTest, TypingFiltersTheRowsAndTheChoiceFollowsTheFilter) {
  const CommandItem sync{CommandItem::Kind::navigate, "sync", "Sync"};
  const CommandItem init{CommandItem::Kind::action, "init_project", "Initialize project…"};
  struct Case {
    const CommandItem* item;
    const char* filter;
    bool matches;
  };
  const Case cases[] = {
      {&sync, "", true},         {&sync, "SY", true},         {&sync, "nav sync", true},
      {&sync, "  sync  ", true}, {&sync, "action", false},    {&init, "init proj", true},
      {&init, "project…", true}, {&init, "init sync", false}, {&sync, "navigate:", true},
  };
  for (const Case& c : cases) EXPECT_EQ(command_matches(*c.item, c.filter), c.matches) << c.filter;

  ScreenRegistry registry = registry_of(Ids{"logs", "sync"}, {});
  Ui ui;
  ui.set_root(vertical("Screen"));
  std::vector<std::string> chosen;
  auto open = [&]() -> CommandPalette& {
    auto& palette = static_cast<CommandPalette&>(ui.push_modal(std::make_unique<CommandPalette>(
        build_command_items(registry), [&](const CommandItem& item) { chosen.push_back(item.command_id); })));
    ui.focus(&palette.list());
    return palette;
  };
  CommandPalette& palette = open();
  EXPECT_NE(render(ui, 80, 24).find("Type to filter"), std::string::npos);
  for (const char* k : {"t", "o", "g"}) ui.dispatch(key(k));  // global letters do not leak out
  // "tog" leaves only Toggle sidebar, and the Sync row disappears from the render.
  EXPECT_EQ(palette.filter(), "tog");
  std::string screen = render(ui, 80, 24);
  EXPECT_NE(screen.find("Action: Toggle sidebar"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Navigate: Sync"), std::string::npos) << screen;
  // Three backspaces empty the filter again before "sy" is typed.
  ui.dispatch(key("backspace"));
  ui.dispatch(key("backspace"));
  ui.dispatch(key("backspace"));
  for (const char* k : {"s", "y"}) ui.dispatch(key(k));
  ui.dispatch(key("enter"));  // the first row left: Sync, not the first of all
  EXPECT_EQ(chosen, std::vector<std::string>{"sync"});
  EXPECT_EQ(ui.modal_count(), 0u);

  open();
  for (const char* k : {"z", "z"}) ui.dispatch(key(k));
  EXPECT_NE(render(ui, 80, 24).find("No matching commands"), std::string::npos);
  ui.dispatch(key("enter"));  // nothing to choose: the palette closes without a choice
  EXPECT_EQ(chosen.size(), 1u);
  EXPECT_EQ(ui.modal_count(), 0u);
}

// The overlay renders its title, the global text, a "Current screen" block with the screen's own
// text, and a Close button. Focusing the first button and pressing Enter closes it.
TEST(HelpOverlayTest, ShowsBothBlocksAndCloses) {
  Ui ui;
  ui.set_root(vertical("Screen"));
  ui.push_modal(std::make_unique<HelpOverlay>("Global: ? Help", "No help."));
  const std::string screen = render(ui, 80, 24);
  for (const char* text : {"Help", "Global: ? Help", "Current screen", "No help.", "Close"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text;
  }
  ui.focus_first_button();
  ui.dispatch(key("enter"));
  EXPECT_EQ(ui.modal_count(), 0u);
}

}  // namespace
}  // namespace korvel::tui::shell

namespace korvel::tui::shell {
namespace {

// Besides parsing with no errors, the sheet must have more than 30 rules, a floor that a truncated
// sheet would fall below.
TEST(ChromeStyleSheetTest, ParsesWithoutErrors) {
  StyleSheet sheet = StyleSheet::parse(chrome_style_sheet(), "shell chrome");
  EXPECT_TRUE(sheet.errors().empty()) << ::testing::PrintToString(sheet.errors());
  EXPECT_GT(sheet.rules().size(), 30u);
}

// The second buffer row carries both the hints and the job part: a "Job:" label, the badge's
// RUNNING text and the detail " import 40%" from set_job_progress.
TEST(ChromeFrameTest, FooterShowsTheJobBadgeBesideTheHints) {
  Ui ui;
  ui.add_style_sheet(StyleSheet::parse(chrome_style_sheet(), "shell chrome"));
  auto root = vertical("Screen");
  auto& footer = root->emplace<TuiFooter>();
  footer.set_hints_text(build_footer_hints_text({"project"}));
  footer.set_job_progress(40, "import");
  ui.set_root(std::move(root));
  CellBuffer buffer(120, 2);
  ui.render(buffer);
  const std::string row = buffer.row_text(1);
  EXPECT_NE(row.find("? Help"), std::string::npos) << row;
  EXPECT_NE(row.find("Job:  RUNNING  import 40%"), std::string::npos) << row;
}

// At 80, 100 and 120 columns the full hint text does not fit. The shown part, everything before "
// Job:", must be a prefix of the full text, cut where a three-space gap begins, and followed by "
// …". The idle badge must still show.
TEST(ChromeFrameTest, FooterCutsTheHintsAfterTheLastWholeOneAndSaysSo) {
  Ui ui;
  ui.add_style_sheet(StyleSheet::parse(chrome_style_sheet(), "shell chrome"));
  auto root = vertical("Screen");
  root->emplace<TuiFooter>().set_hints_text(build_footer_hints_text(ALL_IDS));
  ui.set_root(std::move(root));
  for (int width : {80, 100, 120}) {
    CellBuffer buffer(width, 2);
    ui.render(buffer);
    ui.render(buffer);  // the cut hints settle after one frame
    std::string row = buffer.row_text(1);
    // If " Job:" were missing, find would return npos and substr would keep the whole row.
    const std::string shown = row.substr(0, row.find(" Job:"));
    std::string hints = build_footer_hints_text(ALL_IDS).plain();
    std::string trimmed = shown;
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    // None of these widths holds them all: whole hints, then an ellipsis where the rest would go.
    ASSERT_TRUE(trimmed.ends_with("   …")) << width << ": " << row;
    trimmed.resize(trimmed.size() - std::string("   …").size());
    EXPECT_TRUE(hints.starts_with(trimmed)) << width << ": " << row;
    // The three characters after the cut must be the gap between hints, which proves the cut did
    // not fall inside a hint.
    EXPECT_EQ(hints.compare(trimmed.size(), 3, "   "), 0) << width << ": " << row;
    EXPECT_NE(row.find("IDLE"), std::string::npos) << row;
  }
  // Wide enough for all of them: no ellipsis.
  {
    // At 240 columns every hint fits, so the last one appears and no ellipsis is drawn.
    CellBuffer buffer(240, 2);
    ui.render(buffer);
    ui.render(buffer);
    const std::string row = buffer.row_text(1);
    EXPECT_NE(row.find("Enter Select/Run"), std::string::npos) << row;
    EXPECT_EQ(row.find("…"), std::string::npos) << row;
  }
}

}  // namespace
}  // namespace korvel::tui::shell
