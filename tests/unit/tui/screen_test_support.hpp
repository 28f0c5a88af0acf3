/*
 * Test harness that makes one screen the root of a Ui, with a RecordingShell attached that stores
 * navigation requests instead of acting on them. The harness takes ownership of the built screen
 * and keeps a raw pointer to it. It attaches the shell before handing the screen to the Ui, so the
 * screen can reach the shell from mount onward. Each input helper re-renders into the harness's
 * CellBuffer, so tests can read the frame's text after any step.
 */
#pragma once

// A screen alone in an interface, with a shell that runs background work at once and records
// what the screen asked of it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/cell_buffer.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::testing {

class RecordingShell : public shell::DetachedShellServices {
 public:
  void go_logs(std::optional<std::string> job_id) override { logs_requests.push_back(job_id); }
  std::optional<std::string> take_pending_job_id() override {
    // std::exchange returns the stored id and clears it, so a second call yields nullopt until a
    // test sets pending_job_id again.
    return std::exchange(pending_job_id, std::nullopt);
  }
  void go_settings() override { ++settings_requests; }

  std::optional<std::string> pending_job_id;
  std::vector<std::optional<std::string>> logs_requests;
  int settings_requests = 0;
};

template <typename S>
struct ScreenHarness {
  Ui ui;
  RecordingShell shell;
  // Non-owning; points into the root held by ui, so it stays valid as long as the harness does.
  S* screen = nullptr;
  CellBuffer buffer;

  ScreenHarness(std::unique_ptr<S> built, int width = 120, int height = 60) : buffer(width, height) {
    // The pointer is taken before the move because built is empty once ui owns the screen.
    screen = built.get();
    screen->attach_shell(&shell);
    ui.set_root(std::move(built));
  }
  void mount() {
    screen->mount();
    render();
  }
  std::string render() {
    ui.render(buffer);
    return buffer.to_text();
  }
  void keys(std::initializer_list<const char*> names) {
    for (const char* name : names) ui.dispatch(key(name));
    render();
  }
  void type(std::string_view text) {
    // Each character is sent as a one-character key name, then one render follows the whole
    // string.
    for (char c : text) ui.dispatch(key(std::string(1, c)));
    render();
  }
  // Presses the button with that id (in the screen or the top modal).
  bool press(std::string_view id) {
    // Only the top modal is searched while one is open, so a screen button behind a modal is not
    // found and press returns false.
    Widget* layer = ui.top_modal() != nullptr ? ui.top_modal() : ui.root();
    auto* button = layer->find_as<Button>(id);
    if (button == nullptr) return false;
    const bool pressed = button->press();
    render();
    return pressed;
  }
  template <typename W>
  W& widget(std::string_view id) {
    // Searches the root tree only, never modals, and throws rather than returning null so a wrong
    // id fails the test loudly.
    W* found = ui.root()->find_as<W>(id);
    if (found == nullptr) throw std::runtime_error("no widget " + std::string(id));
    return *found;
  }
};

}  // namespace korvel::tui::testing
