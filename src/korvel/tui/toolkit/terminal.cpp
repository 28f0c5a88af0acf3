/*
 * Puts a terminal into raw mode with the interface-mode escape sequence written, and gives it back
 * on every exit path. Process-wide state lives in g_state so that signal handlers, the terminate
 * handler and the atexit hook can restore the terminal without touching the Terminal object. The
 * active and entered flags make giving back and taking again idempotent. Handlers report resizes
 * and resumes by writing single bytes into a non-blocking pipe, which the event loop watches
 * through signal_fd() and drains with take_signals().
 */
#include "korvel/tui/toolkit/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace korvel::tui {

namespace {

// Sent on every give-back, whichever options chose the enter sequence.
constexpr std::string_view k_leave =
    "\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";
// Always sent on entry; terminal_enter_sequence appends the optional pieces below.
constexpr std::string_view k_enter_base = "\x1b[?1049h\x1b[?25l\x1b[0m\x1b[2J";
constexpr std::string_view k_enter_paste = "\x1b[?2004h";
constexpr std::string_view k_enter_mouse = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr std::string_view k_enter_motion = "\x1b[?1003h";

// Everything the signal handlers touch lives here, in plain data they may read safely.
struct ActiveState {
  // Set while a Terminal owns the terminal; handlers do nothing when it is 0.
  volatile std::sig_atomic_t active = 0;
  // Whether interface mode is currently applied; flipped by give_back_now and take_now so each
  // runs at most once per state.
  volatile std::sig_atomic_t entered = 0;
  int in_fd = -1;
  int out_fd = -1;
  termios saved{};
  termios raw{};
  // Fixed copy of the enter bytes, so handlers can resend them without using std::string.
  char enter[96] = {};
  std::size_t enter_length = 0;
  // Self-pipe: handlers write one byte to pipe_write, and the owner reads pipe_read.
  int pipe_read = -1;
  int pipe_write = -1;
};
ActiveState g_state;

constexpr int k_handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH};
// Indexed in parallel with k_handled_signals, so remove_handlers restores each signal by the same
// index.
struct sigaction g_previous[sizeof(k_handled_signals) / sizeof(int)];
std::terminate_handler g_previous_terminate = nullptr;
// atexit cannot be undone, so the hook is registered once per process; at_exit does nothing once
// active is 0.
bool g_atexit_registered = false;

// Loops over partial writes; any error other than EINTR or EAGAIN ends the write silently, because
// this also runs inside handlers and cannot throw.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: only tcsetattr and write.
void give_back_now() {
  if (!g_state.active || !g_state.entered) return;
  // Cleared before writing, so a handler that interrupts this write finds entered at 0 and returns
  // early.
  g_state.entered = 0;
  write_all(g_state.out_fd, k_leave.data(), k_leave.size());
  ::tcsetattr(g_state.in_fd, TCSADRAIN, &g_state.saved);
}

void take_now() {
  if (!g_state.active || g_state.entered) return;
  ::tcsetattr(g_state.in_fd, TCSADRAIN, &g_state.raw);
  write_all(g_state.out_fd, g_state.enter, g_state.enter_length);
  g_state.entered = 1;
}

void notify(char what) {
  if (g_state.pipe_write >= 0) {
    // A handler must not change errno for the code it interrupted. The pipe is non-blocking, so
    // when it is full the byte is dropped instead of the handler blocking.
    int saved_errno = errno;
    [[maybe_unused]] ssize_t n = ::write(g_state.pipe_write, &what, 1);
    errno = saved_errno;
  }
}

void on_fatal_signal(int sig) {
  give_back_now();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_stop_signal(int) {
  int saved_errno = errno;
  give_back_now();
  ::signal(SIGTSTP, SIG_DFL);
  // SIGTSTP is blocked during its own handler; without unblocking it, the raise below would not
  // stop the process.
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(SIGTSTP);
  // Continued: take the terminal again.
  struct sigaction again {};
  // Execution resumes here after SIGCONT. The disposition was reset to SIG_DFL above, so the
  // handler is installed again.
  again.sa_handler = on_stop_signal;
  sigemptyset(&again.sa_mask);
  ::sigaction(SIGTSTP, &again, nullptr);
  take_now();
  notify('c');
  errno = saved_errno;
}

void on_continue_signal(int) {
  int saved_errno = errno;
  // Stopped by something other than our own SIGTSTP path (SIGSTOP): the shell may have reset the
  // terminal settings, so take it again in any case.
  if (g_state.active && g_state.entered) ::tcsetattr(g_state.in_fd, TCSADRAIN, &g_state.raw);
  // If entered is still set, take_now returns early, which is why the raw settings are applied
  // directly above.
  take_now();
  notify('c');
  errno = saved_errno;
}

// Only a notification; the owner re-reads size() and lays out again.
void on_resize_signal(int) { notify('w'); }

void on_terminate() {
  give_back_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // Reached if the previous terminate handler returns.
  std::abort();
}

void at_exit() { give_back_now(); }

void install_handlers() {
  for (std::size_t i = 0; i < sizeof(k_handled_signals) / sizeof(int); ++i) {
    struct sigaction action {};
    int sig = k_handled_signals[i];
    if (sig == SIGTSTP) {
      action.sa_handler = on_stop_signal;
    } else if (sig == SIGCONT) {
      action.sa_handler = on_continue_signal;
    } else if (sig == SIGWINCH) {
      action.sa_handler = on_resize_signal;
    } else {
      action.sa_handler = on_fatal_signal;
    }
    sigemptyset(&action.sa_mask);
    // Slow system calls interrupted by these handlers, such as a resize during read or poll, are
    // restarted.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, &g_previous[i]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  if (!g_atexit_registered) {
    std::atexit(at_exit);
    g_atexit_registered = true;
  }
}

void remove_handlers() {
  for (std::size_t i = 0; i < sizeof(k_handled_signals) / sizeof(int); ++i) {
    ::sigaction(k_handled_signals[i], &g_previous[i], nullptr);
  }
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
}

void ensure_pipe() {
  // Created once and reused by later Terminals. O_NONBLOCK lets take_signals stop reading when the
  // pipe is empty; O_CLOEXEC keeps it out of child programs.
  if (g_state.pipe_read >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  g_state.pipe_read = fds[0];
  g_state.pipe_write = fds[1];
}

}  // namespace

std::string_view terminal_enter_sequence(const Terminal::Options& options) {
  static std::string texts[8];
  // Cache index from the three options, e.g. mouse and paste gives 1|4 = 5. Motion without mouse
  // adds nothing, so key 2 yields the same text as key 0. Because the strings are static, the
  // returned view stays valid.
  int key = (options.mouse ? 1 : 0) | (options.mouse_motion ? 2 : 0) | (options.bracketed_paste ? 4 : 0);
  std::string& text = texts[key];
  if (text.empty()) {
    text = k_enter_base;
    if (options.bracketed_paste) text += k_enter_paste;
    if (options.mouse) text += k_enter_mouse;
    if (options.mouse && options.mouse_motion) text += k_enter_motion;
  }
  return text;
}

std::string_view terminal_leave_sequence() { return k_leave; }

Terminal::Terminal(int in_fd, int out_fd, Options options) : m_in(in_fd), m_out(out_fd), m_options(options) {
  // All checks run before any setting is changed, so a throw leaves the terminal as found.
  if (g_state.active) throw std::runtime_error("the terminal is already taken over by this program");
  if (!::isatty(in_fd)) throw std::runtime_error("standard input is not a terminal");
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) {
    throw std::runtime_error(std::string("cannot read the terminal settings: ") + std::strerror(errno));
  }
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  // Clearing ISIG is what makes Ctrl+C and Ctrl+Z arrive as key bytes; clearing OPOST stops
  // newline translation on output.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // A read blocks until at least one byte arrives, with no inter-byte timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ensure_pipe();
  std::string_view enter = terminal_enter_sequence(options);
  // g_state is filled before raw mode is set, so a handler that runs from here on finds the saved
  // settings to restore.
  g_state.in_fd = in_fd;
  g_state.out_fd = out_fd;
  g_state.saved = saved;
  g_state.raw = raw;
  std::memcpy(g_state.enter, enter.data(), enter.size());
  g_state.enter_length = enter.size();
  if (::tcsetattr(in_fd, TCSADRAIN, &raw) != 0) {
    throw std::runtime_error(std::string("cannot switch the terminal to raw mode: ") + std::strerror(errno));
  }
  g_state.active = 1;
  install_handlers();
  write_all(out_fd, enter.data(), enter.size());
  g_state.entered = 1;
  m_active = true;
}

Terminal::~Terminal() { restore(); }

int Terminal::signal_fd() const { return g_state.pipe_read; }

Terminal::Signals Terminal::take_signals() {
  Signals out;
  char buffer[64];
  for (;;) {
    ssize_t n = ::read(g_state.pipe_read, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == 'w') out.resized = true;
      // A resume also sets resized, so a caller that checks only resized still lays out again
      // after a stop.
      if (buffer[i] == 'c') out.resumed = out.resized = true;
    }
  }
  return out;
}

TerminalSize Terminal::size() const {
  winsize ws{};
  // Output is asked first, then input; a zero width or height counts as unknown and falls through
  // to TerminalSize's 80x24 defaults.
  if (::ioctl(m_out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  if (::ioctl(m_in, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return {ws.ws_col, ws.ws_row};
  }
  return {};
}

void Terminal::write(std::string_view bytes) const { write_all(m_out, bytes.data(), bytes.size()); }

void Terminal::leave() {
  // Through the entered flag, leaving twice or resuming without leaving does nothing.
  if (m_active) give_back_now();
}

void Terminal::resume() {
  if (m_active) take_now();
}

void Terminal::suspend() {
  if (!m_active) return;
  // The SIGTSTP handler gives the terminal back, stops, and takes it again on continue.
  ::raise(SIGTSTP);
}

void Terminal::restore() {
  if (!m_active) return;
  // Must run before active is cleared, because give_back_now returns early when active is 0.
  give_back_now();
  remove_handlers();
  g_state.active = 0;
  m_active = false;
}

}  // namespace korvel::tui
