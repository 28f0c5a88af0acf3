/*
 * Runs a Ui in a real terminal. run() creates the Terminal, watches its input and signal
 * descriptors in the event loop, and blocks in the loop. After each round draw() renders, but only
 * when m_dirty is set, and writes only the difference from m_previous. Input bytes pass through
 * the decoder to Ui::dispatch, and signals become resize events or full redraws. Releasing or
 * suspending the terminal empties m_previous, so the next frame repaints every cell.
 */
#include "korvel/tui/toolkit/app.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel::tui {

App::App(Ui& ui, Options options) : m_ui(ui), m_options(options) {
  // A Ui redraw request only marks the frame dirty; the drawing waits until the end of the loop
  // round.
  m_ui.set_redraw_hook([this] { m_dirty = true; });
  m_ui.bind_global(
      "ctrl+z", "Suspend", [this] { suspend(); }, GlobalScope::always);
  m_loop.set_after_round([this] { draw(); });
}

// The hook captures this, so it is cleared before the App goes away.
App::~App() { m_ui.set_redraw_hook({}); }

void App::run(int in_fd, int out_fd) {
  m_colors = m_options.colors ? *m_options.colors : color_system_from_env();
  m_ui.set_monochrome(m_colors == ColorSystem::none);
  m_terminal = std::make_unique<Terminal>(in_fd, out_fd, m_options.terminal);
  // The guard stops watching both descriptors and destroys the Terminal on every exit from run(),
  // including an exception.
  struct Release {
    App& app;
    ~Release() {
      app.m_loop.unwatch(app.m_terminal->input_fd());
      app.m_loop.unwatch(app.m_terminal->signal_fd());
      app.m_terminal.reset();
    }
  } release{*this};
  // The next render_diff compares against an empty buffer, so it sees a size change, clears the
  // screen and draws every cell.
  m_previous = CellBuffer();
  m_cursor_known = false;
  m_dirty = true;
  m_loop.watch(m_terminal->input_fd(), [this] { read_input(); });
  m_loop.watch(m_terminal->signal_fd(), [this] { handle_signals(); });
  draw();
  m_loop.run();
}

void App::read_input() {
  char buffer[4096];
  ssize_t n = ::read(m_terminal->input_fd(), buffer, sizeof buffer);
  // A read of 0 is end of file; any error other than EINTR or EAGAIN is treated the same way.
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    // The terminal went away (hang-up): nothing more can be shown or read.
    m_loop.quit();
    return;
  }
  // EINTR or EAGAIN: nothing was read, so wait for the next readiness.
  if (n < 0) return;
  // New bytes may complete the pending sequence, so the timer that would flush it is cancelled
  // before feeding them.
  if (m_escape_timer) {
    m_loop.cancel(*m_escape_timer);
    m_escape_timer.reset();
  }
  dispatch_all(m_decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n))));
  // If no byte follows within escape_timeout (25 ms by default), flush() hands over the held
  // bytes, so a lone ESC becomes the Escape key.
  if (m_decoder.has_pending()) {
    m_escape_timer = m_loop.add_timer(m_options.escape_timeout, [this] {
      m_escape_timer.reset();
      dispatch_all(m_decoder.flush());
    });
  }
}

void App::dispatch_all(const std::vector<Event>& events) {
  for (const Event& event : events) m_ui.dispatch(event);
}

void App::handle_signals() {
  Terminal::Signals signals = m_terminal->take_signals();
  if (signals.resumed) {
    m_previous = CellBuffer();  // the screen was someone else's meanwhile: draw it all again
    m_cursor_known = false;
  }
  if (signals.resized) {
    TerminalSize size = m_terminal->size();
    m_ui.dispatch(ResizeEvent{size.width, size.height});
  }
  m_dirty = true;
}

void App::schedule_animation() {
  // At most one animation timer runs at a time, and none when the Ui reports no interval.
  if (m_animation_timer) return;
  auto interval = m_ui.animation_interval();
  if (!interval) return;
  m_animation_timer = m_loop.add_timer(*interval, [this] {
    m_animation_timer.reset();
    m_dirty = true;
  });
}

void App::draw() {
  if (!m_terminal || !m_dirty) return;
  m_dirty = false;
  TerminalSize size = m_terminal->size();
  CellBuffer next(size.width, size.height);
  m_ui.render(next);
  std::string frame = render_diff(m_previous, next, m_colors);
  std::optional<Point> cursor = m_ui.cursor();
  if (!m_cursor_known || cursor != m_cursor_shown || !frame.empty()) {
    // Drawing moved the terminal's cursor: put it back where the text input wants it.
    if (cursor) {
      // Coordinates are 0-based here and 1-based in the escape: cursor (4, 2) becomes "\x1b[3;5H",
      // followed by show cursor.
      frame += "\x1b[" + std::to_string(cursor->y + 1) + ";" + std::to_string(cursor->x + 1) + "H\x1b[?25h";
    } else if (!m_cursor_known || m_cursor_shown) {
      // Hides the cursor only when it may be visible now, which avoids sending the same escape
      // every frame.
      frame += "\x1b[?25l";
    }
    m_cursor_shown = cursor;
    m_cursor_known = true;
  }
  if (!frame.empty()) {
    m_terminal->write(frame);
    ++m_frames;
    m_last_frame_bytes = frame.size();
  }
  m_previous = std::move(next);
  schedule_animation();
}

void App::with_terminal_released(const std::function<void()>& work) {
  if (!m_terminal) {
    work();
    return;
  }
  // The TakeBack guard resumes the terminal and forces a full repaint even when work throws.
  m_terminal->leave();
  struct TakeBack {
    App& app;
    ~TakeBack() {
      app.m_terminal->resume();
      app.m_previous = CellBuffer();
      app.m_cursor_known = false;
      app.m_dirty = true;
    }
  } take_back{*this};
  work();
}

void App::suspend() {
  if (!m_terminal) return;
  m_terminal->suspend();
  m_previous = CellBuffer();
  m_cursor_known = false;
  m_dirty = true;
}

}  // namespace korvel::tui
