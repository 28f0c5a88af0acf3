// A small screen built from the terminal toolkit's widgets, to look at in a real terminal:
//   build/bench/bench_tui_toolkit_demo
// Tab/Shift+Tab move the focus, Ctrl+P opens a modal list, q quits (Ctrl+C too). A worker
// thread posts progress to the interface thread while a job "runs" (press "r" or the Run button).
// On exit it prints the number of frames drawn and the size of the last one.
//
// With --bench it draws off-terminal instead: the time to style, lay out and draw a 120x40 frame
// of this screen and to diff it against the previous one, and the bytes a focus change writes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include "korvel/tui/toolkit/app.hpp"
#include "korvel/tui/toolkit/widgets.hpp"
#include "korvel/util/palette.hpp"

namespace tui = korvel::tui;
using korvel::util::Style;
using korvel::util::Text;
using korvel::util::token_color;

namespace {

// Its ids and classes match the set_id and add_class calls in main. `.panel:focus-within`
// recolours the border of the Parameters and Findings panels while focus is inside them. Widths
// and heights given as 1fr share the space left over.
constexpr const char* k_demo_sheet = R"css(
Screen { background: $ui-bg; color: $text-primary; }
#header { height: 3; padding: 0 2; background: $ui-surface-1; border-bottom: solid $border-default; align: left middle; }
#sidebar { width: 24; height: 1fr; background: $ui-surface-1; border-right: solid $border-default; padding: 1 1; }
#body { background: $ui-surface-1; padding: 1 2; }
#footer { height: 2; padding: 0 1; background: $ui-surface-1; border-top: solid $border-default; color: $text-muted; }
.panel { border: round $border-default; padding: 0 1; margin: 0 0 1 0; }
.panel:focus-within { border: round $ui-focus-ring; }
.panel-title { color: $text-primary; text-style: bold; }
.text-muted { color: $text-muted; }
.row { height: auto; align: left middle; }
.row > Button { margin: 0 1 0 0; }
.field-label { width: 12; color: $text-muted; }
#palette { width: 50; max-height: 60%; background: $ui-surface-1; border: round $border-default; padding: 1; }
#palette-label { margin: 0 0 1 0; }
#palette-list { border: round $border-default; padding: 0 1; height: auto; }
)css";

// The "row" class aligns the pair, and "field-label" fixes the label at 12 cells, so every form
// widget starts in the same column.
std::unique_ptr<tui::Widget> field(const char* label, std::unique_ptr<tui::Widget> widget) {
  auto row = tui::horizontal();
  row->add_class("row");
  row->emplace<tui::Label>(label).add_class("field-label");
  row->add(std::move(widget));
  return row;
}

}  // namespace

namespace {

// Renders the screen off-terminal. The first diff runs against an empty buffer, so its size is the
// cost of a full first frame. Each of the 300 later frames moves the focus, renders a fresh 120x40
// buffer and diffs it against the one before; the timer covers both the rendering and the diffing.
int run_bench(tui::Ui& ui) {
  using Clock = std::chrono::steady_clock;
  constexpr int k_frames = 300;
  tui::CellBuffer previous;
  tui::CellBuffer next(120, 40);
  ui.render(next);
  std::size_t first_bytes = tui::render_diff(previous, next, korvel::util::ColorSystem::truecolor).size();
  // A copy, because next is not used again but previous must hold the baseline for the first diff.
  previous = next;
  std::size_t change_bytes = 0;
  auto start = Clock::now();
  for (int i = 0; i < k_frames; ++i) {
    ui.focus_next();
    tui::CellBuffer frame(120, 40);
    ui.render(frame);
    change_bytes += tui::render_diff(previous, frame, korvel::util::ColorSystem::truecolor).size();
    // A move, so the next iteration compares against this frame without copying it.
    previous = std::move(frame);
  }
  double per_frame_us =
      std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(k_frames);
  std::printf("first frame: %zu bytes\n", first_bytes);
  std::printf("focus change: %.1f us per frame (style, layout, draw, diff), %zu bytes per frame on average\n",
              per_frame_us, change_bytes / k_frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --bench is recognised only as the first argument.
  const bool bench = argc > 1 && std::string_view(argv[1]) == "--bench";
  tui::Ui ui;
  tui::App app(ui);
  // Read by start_job to reject a second start. The final task posted by the worker clears it on
  // the interface thread.
  std::atomic<bool> job_running{false};
  // Declared before start_job captures it by reference; it is joined before main returns, because
  // destroying a joinable std::thread calls std::terminate.
  std::thread worker;

  auto screen = tui::vertical("Screen");

  auto& header = screen->add(tui::horizontal());
  header.set_id("header");
  Text title("korvel tui", Style::bolded(token_color("ui.accent")));
  header.emplace<tui::Label>(title).set_inline_style("width: 1fr");
  Text status;
  status.append("project: ", Style::foreground(token_color("text.muted")));
  status.append("demo", Style::foreground(token_color("text.primary")));
  status.append("  db: ", Style::foreground(token_color("text.muted")));
  status.append("connected", Style::foreground(token_color("status.ok.bg")));
  header.emplace<tui::Label>(status).set_inline_style("width: auto");

  auto& middle = screen->add(tui::horizontal());
  middle.set_inline_style("height: 1fr");
  auto& sidebar = middle.add(tui::vertical());
  sidebar.set_id("sidebar");
  sidebar.emplace<tui::Label>("Navigation").add_class("panel-title");
  auto& nav = sidebar.emplace<tui::OptionList>(std::vector<Text>{Text("▸ Project"), Text("  Sync"),
                                                                 Text("  Validate"), Text("  Codegen"),
                                                                 Text("  XLSX"), Text("  Logs")});
  nav.set_inline_style("margin: 1 0 0 0");

  // A ScrollView, so the form, buttons and findings can scroll when they are taller than the
  // middle area.
  auto& body = middle.add(std::make_unique<tui::ScrollView>());
  body.set_id("body");
  body.set_inline_style("width: 1fr");
  body.emplace<tui::Label>("Validate").add_class("panel-title");
  body.emplace<tui::Label>("Check the schema store and report findings.").add_class("text-muted");
  auto& form = body.add(tui::vertical());
  form.add_class("panel");
  form.set_border_title("Parameters");
  form.set_inline_style("margin: 1 0 1 0");
  form.add(field("Target", std::make_unique<tui::RadioSet>(std::vector<std::string>{"ssot", "db"},
                                                           tui::LayoutDirection::horizontal)));
  auto input = std::make_unique<tui::TextInput>("", "schema name, e.g. public");
  input->set_inline_style("width: 1fr");
  form.add(field("Schema", std::move(input)));
  auto select = std::make_unique<tui::Select>(std::vector<std::string>{"postgres", "yandex"});
  select->set_inline_style("width: 24");
  form.add(field("Flavour", std::move(select)));
  form.add(field("Options", std::make_unique<tui::Checkbox>("Fail on warnings", true)));

  auto& buttons = body.add(tui::horizontal());
  buttons.add_class("row");
  auto& progress = body.add(tui::horizontal());
  progress.add_class("row");
  progress.set_inline_style("margin: 1 0 0 0");
  auto& bar = progress.emplace<tui::ProgressBar>(100.0);
  auto& spinner = progress.emplace<tui::LoadingIndicator>("idle");
  // The spinner starts hidden; start_job shows it and hides the idle label, and the worker's last
  // task reverses this.
  spinner.set_inline_style("margin: 0 0 0 2; display: none");
  auto& idle = progress.emplace<tui::Label>("idle");
  idle.add_class("text-muted");
  idle.set_inline_style("margin: 0 0 0 2; width: auto");

  // exchange returns the previous value, so a press while a job runs does nothing. The old worker
  // is joined first, since its last task clears the flag before its thread has exited.
  auto start_job = [&] {
    if (job_running.exchange(true)) return;
    if (worker.joinable()) worker.join();
    spinner.set_inline_style("margin: 0 0 0 2; width: auto");
    idle.set_inline_style("display: none");
    worker = std::thread([&] {
      // Runs 26 steps, from 0 to 100 in steps of 4, each 60 ms apart, about 1.56 s in all. Widgets
      // change only inside posted tasks, so they are touched on the interface thread; i is
      // captured by value because the loop variable moves on.
      for (int i = 0; i <= 100; i += 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        app.loop().post([&, i] {
          bar.set_progress(i);
          spinner.set_text(i < 100 ? "validating tables…" : "done");
        });
      }
      app.loop().post([&] {
        spinner.set_inline_style("display: none");
        idle.set_text("done");
        idle.set_inline_style("margin: 0 0 0 2; width: auto");
        job_running = false;
      });
    });
  };
  // The same start_job that the "r" binding below uses, so both paths share the running guard.
  buttons.emplace<tui::Button>("Run", tui::ButtonVariant::primary, start_job);
  buttons.emplace<tui::Button>("Open logs", tui::ButtonVariant::secondary);
  buttons.emplace<tui::Button>("Reset", tui::ButtonVariant::warning).set_disabled(true);

  auto& results = body.add(tui::vertical());
  results.add_class("panel");
  results.set_border_title("Findings");
  results.set_inline_style("margin: 1 0 0 0");
  auto& table = results.emplace<tui::DataTable>();
  table.set_columns({"Severity", "Sheet", "Row", "Message"});
  const char* messages[] = {"unknown column type \"varchar2\"",    "foreign key target users.uid missing",
                            "duplicate index name ix_orders_date", "enum value \"Äpfel\" repeated",
                            "table name longer than 63 bytes",     "check rule has no expression"};
  // Twelve rows. Severity and colour cycle every three rows, the sheet alternates, and the row
  // number is 3 + 7i (i = 5 gives 38). The messages repeat every six rows.
  for (int i = 0; i < 12; ++i) {
    const char* severity = i % 3 == 0 ? "error" : i % 3 == 1 ? "warning" : "info";
    const char* token = i % 3 == 0 ? "status.error.bg" : i % 3 == 1 ? "status.warn.bg" : "status.info.bg";
    table.add_row({Text(severity, Style::foreground(token_color(token))), Text(i % 2 ? "Columns" : "Tables"),
                   Text(std::to_string(3 + i * 7)), Text(messages[i % 6])});
  }
  table.set_inline_style("height: 8");

  auto& footer = screen->add(tui::horizontal());
  footer.set_id("footer");
  Text hints;
  // Entries are separated by three spaces; the first has no separator because hints is still
  // empty.
  for (auto [k, label] :
       {std::pair{"?", "Help"}, {"Ctrl+P", "Commands"}, {"Tab", "Focus"}, {"r", "Run"}, {"q", "Quit"}}) {
    if (!hints.empty()) hints.append("   ");
    hints.append(k, Style::foreground(token_color("status.warn.bg")));
    hints.append(std::string(" ") + label);
  }
  footer.emplace<tui::Label>(hints).set_inline_style("width: 1fr; padding: 0 0 0 0");
  Text job;
  job.append("Job: ");
  job.append(" IDLE ", Style{token_color("text.primary"), token_color("ui.surface.3")});
  footer.emplace<tui::Label>(job).set_inline_style("width: auto");

  ui.set_root(std::move(screen));
  ui.add_style_sheet(tui::StyleSheet::parse(k_demo_sheet, "demo"));
  ui.bind_global("q", "Quit", [&] { app.quit(); });
  ui.bind_global(
      "ctrl+c", "Quit", [&] { app.quit(); }, tui::GlobalScope::always);
  ui.bind_global("r", "Run", start_job);
  // The palette is rebuilt on every Ctrl+P. The raw pointer is taken before push_modal takes
  // ownership, so the choose and escape handlers can still name the modal they close.
  ui.bind_global("ctrl+p", "Commands", [&] {
    auto palette = tui::vertical("Palette");
    palette->set_id("palette");
    palette->emplace<tui::Label>("Command Palette").add_class("panel-title");
    palette->children().back()->set_id("palette-label");
    std::vector<Text> items;
    for (const char* name : {"Project", "Sync", "Validate", "Codegen", "Logs"}) {
      Text item("Navigate: ", Style::foreground(token_color("ui.accent")));
      item.append(name, Style::foreground(token_color("text.primary")));
      items.push_back(item);
    }
    Text action("Action: ", Style::foreground(token_color("ui.accent")));
    action.append("Initialize project…", Style::foreground(token_color("text.primary")));
    items.push_back(action);
    auto& list = palette->emplace<tui::OptionList>(items);
    list.set_id("palette-list");
    tui::Widget* raw = palette.get();
    list.set_on_choose([&ui, raw](int) { ui.close_modal(*raw); });
    palette->bind("escape", "Close", [&ui, raw] { ui.close_modal(*raw); });
    ui.push_modal(std::move(palette));
    // Focus moves to the list after the push, so keys go to it right away.
    ui.focus(&list);
  });

  // Bench mode returns before app.run, so no worker is ever started and nothing needs joining.
  if (bench) return run_bench(ui);
  int status_code = 0;
  try {
    app.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tui demo: %s\n", error.what());
    status_code = 1;
  }
  if (worker.joinable()) worker.join();
  // Frame counts are printed only after a clean exit; a failed run prints just the error.
  if (status_code == 0)
    std::printf("frames drawn: %zu, last frame: %zu bytes\n", app.frames_drawn(), app.last_frame_bytes());
  return status_code;
}
