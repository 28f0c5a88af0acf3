#pragma once

// Runs an interface in a real terminal: the terminal backend, the input decoder and the event
// loop around a Ui, drawing a frame after every round of events in which something changed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "korvel/tui/toolkit/cell_buffer.hpp"
#include "korvel/tui/toolkit/event_loop.hpp"
#include "korvel/tui/toolkit/events.hpp"
#include "korvel/tui/toolkit/terminal.hpp"
#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui {

class App {
 public:
  struct Options {
    Terminal::Options terminal;
    // How long a lone ESC waits for the rest of a sequence before it counts as the Escape key.
    std::chrono::milliseconds escape_timeout{25};
    // Colour depth; from the environment (COLORTERM, NO_COLOR) when absent.
    std::optional<ColorSystem> colors;
  };

  // Binds "ctrl+z" (suspend, in every layer) in `ui`'s global table.
  App(Ui& ui, Options options);
  explicit App(Ui& ui) : App(ui, Options{}) {}
  ~App();

  // The loop the interface runs on: add timers, post results from worker threads.
  EventLoop& loop() { return m_loop; }
  // Takes over the terminal on the descriptors, draws the first frame, runs until quit() and gives
  // the terminal back, also when a callback throws (the exception then propagates). Throws
  // std::runtime_error when `in_fd` is not a terminal.
  void run(int in_fd = 0, int out_fd = 1);
  // Ends run() after the callback under way; from any thread.
  void quit() { m_loop.quit(); }
  // Gives the terminal to `work` (an external editor), then takes it back and redraws everything.
  void with_terminal_released(const std::function<void()>& work);
  // Ctrl+Z: gives the terminal back and stops until the shell continues the process.
  void suspend();
  // Draws a frame now if anything changed (normally done at the end of each loop round).
  void draw();

  // Frame statistics, for benchmarks and tests.
  std::size_t frames_drawn() const { return m_frames; }
  std::size_t last_frame_bytes() const { return m_last_frame_bytes; }

 private:
  void read_input();
  void dispatch_all(const std::vector<Event>& events);
  void handle_signals();
  void schedule_animation();

  Ui& m_ui;
  Options m_options;
  EventLoop m_loop;
  std::unique_ptr<Terminal> m_terminal;
  InputDecoder m_decoder;
  ColorSystem m_colors = ColorSystem::eight_bit;
  CellBuffer m_previous;
  bool m_dirty = true;
  std::optional<Point> m_cursor_shown;
  bool m_cursor_known = false;
  std::optional<EventLoop::TimerId> m_escape_timer;
  std::optional<EventLoop::TimerId> m_animation_timer;
  std::size_t m_frames = 0;
  std::size_t m_last_frame_bytes = 0;
};

}  // namespace korvel::tui
