#pragma once

// The terminal backend: takes over a terminal for a full-screen interface and always gives it back.

#include <string_view>

namespace korvel::tui {

struct TerminalSize {
  int width = 80;
  int height = 24;
  bool operator==(const TerminalSize&) const = default;
};

// While a Terminal object lives, its terminal is in raw mode (no echo, no line editing, no
// signals from keys: Ctrl+C and Ctrl+Z arrive as keys), on the alternate screen, with the
// cursor hidden, bracketed paste on and, if asked, SGR mouse reporting on.
//
// The terminal is given back (settings as found, main screen, cursor shown, reporting off) when
// the object is destroyed, when restore() is called, at process exit, on an uncaught exception
// (std::terminate), and on SIGINT, SIGTERM or SIGHUP, after which the signal takes its default
// course. SIGTSTP from outside gives the terminal back before the process stops; SIGCONT takes it
// again. Only one Terminal may be active at a time.
class Terminal {
 public:
  struct Options {
    bool mouse = true;          // clicks, wheel and drags
    bool mouse_motion = false;  // also plain pointer moves (for hover effects)
    bool bracketed_paste = true;
  };

  // Takes over the terminal on `in_fd` / `out_fd`. Throws std::runtime_error naming the problem
  // when `in_fd` is not a terminal or its settings cannot be changed; nothing is changed then.
  Terminal(int in_fd, int out_fd, Options options);
  explicit Terminal(int in_fd = 0, int out_fd = 1) : Terminal(in_fd, out_fd, Options{}) {}
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int input_fd() const { return m_in; }
  // Readable after a resize (SIGWINCH) or a resume (SIGCONT); read it with take_signals().
  int signal_fd() const;
  struct Signals {
    bool resized = false;
    bool resumed = false;  // the screen must be redrawn in full
  };
  // What happened since the last call (non-blocking, drains signal_fd()).
  Signals take_signals();

  // Current size from the terminal driver (80x24 when it does not say).
  TerminalSize size() const;
  // Writes all of `bytes`, retrying on interruption and partial writes.
  void write(std::string_view bytes) const;

  // Gives the terminal back for a while (an external editor, Ctrl+Z), then takes it again.
  void leave();
  void resume();
  // Gives the terminal back, stops the process as Ctrl+Z does in a shell and takes the terminal
  // again when the shell continues it. The caller redraws in full afterwards.
  void suspend();
  // Gives the terminal back for good; later calls do nothing.
  void restore();
  bool active() const { return m_active; }

 private:
  int m_in;
  int m_out;
  Options m_options;
  bool m_active = false;
};

// The bytes that put an xterm-compatible terminal into interface mode, and back.
std::string_view terminal_enter_sequence(const Terminal::Options& options);
std::string_view terminal_leave_sequence();

}  // namespace korvel::tui
