#include "korvel/tui/toolkit/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvel::tui {
namespace {

// A pseudo-terminal pair; the test reads what the program writes to its side.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
  }
  ~Pty() {
    ::close(master);
    if (slave >= 0) ::close(slave);
  }
  std::string read_available() const {
    std::string out;
    char buffer[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `text` has come (bounded wait).
  bool wait_for(std::string_view text) const {
    std::string seen;
    for (int i = 0; i < 50; ++i) {
      seen += read_available();
      if (seen.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool canonical() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
  }
};

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(Terminal, TakesOverAndGivesBack) {
  Pty pty;
  ASSERT_TRUE(pty.canonical());
  {
    Terminal terminal(pty.slave, pty.slave);
    EXPECT_FALSE(pty.canonical());
    EXPECT_EQ(terminal.size(), (TerminalSize{100, 30}));
    std::string entered = pty.read_available();
    EXPECT_TRUE(contains(entered, "\x1b[?1049h"));                     // alternate screen
    EXPECT_TRUE(contains(entered, "\x1b[?25l"));                       // cursor hidden
    EXPECT_TRUE(contains(entered, "\x1b[?2004h"));                     // bracketed paste
    EXPECT_TRUE(contains(entered, "\x1b[?1006h"));                     // SGR mouse
    EXPECT_THROW(Terminal(pty.slave, pty.slave), std::runtime_error);  // only one at a time
    terminal.leave();
    EXPECT_TRUE(pty.canonical());
    terminal.resume();
    EXPECT_FALSE(pty.canonical());
  }
  EXPECT_TRUE(pty.canonical());
  std::string left = pty.read_available();
  EXPECT_TRUE(contains(left, "\x1b[?1049l"));
  EXPECT_TRUE(contains(left, "\x1b[?25h"));
}

TEST(Terminal, RefusesSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  try {
    Terminal terminal(fds[0], fds[1]);
    FAIL() << "a pipe was taken for a terminal";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "standard input is not a terminal");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Terminal, ResizeIsReportedThroughTheSignalDescriptor) {
  Pty pty;
  Terminal terminal(pty.slave, pty.slave);
  winsize ws{};
  ws.ws_col = 70;
  ws.ws_row = 20;
  ::ioctl(pty.master, TIOCSWINSZ, &ws);
  ::raise(SIGWINCH);  // the kernel signals only the terminal's foreground group
  pollfd p{terminal.signal_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(terminal.take_signals().resized);
  EXPECT_EQ(terminal.size(), (TerminalSize{70, 20}));
  EXPECT_FALSE(terminal.take_signals().resized);
}

// Runs `body` in a child process holding the terminal; returns how the child ended.
int run_child(Pty& pty, void (*body)(int fd)) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body(pty.slave);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Terminal, GivenBackWhenTheProcessEndsAbruptly) {
  struct Case {
    const char* what;
    void (*body)(int fd);
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM",
       [](int fd) {
         Terminal t(fd, fd);
         ::raise(SIGTERM);
       },
       SIGTERM},
      {"SIGHUP",
       [](int fd) {
         Terminal t(fd, fd);
         ::raise(SIGHUP);
       },
       SIGHUP},
      {"SIGINT",
       [](int fd) {
         Terminal t(fd, fd);
         ::raise(SIGINT);
       },
       SIGINT},
      {"uncaught exception",
       [](int fd) {
         Terminal t(fd, fd);
         std::thread([] { throw std::runtime_error("boom"); }).join();
       },
       SIGABRT},
      {"exit without destructor",
       [](int fd) {
         new Terminal(fd, fd);  // never destroyed: the exit handler gives the terminal back
         std::exit(0);
       },
       0},
  };
  for (const Case& c : cases) {
    Pty pty;
    int status = run_child(pty, c.body);
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.what;
    }
    EXPECT_TRUE(pty.canonical()) << c.what;
    std::string out = pty.read_available();
    EXPECT_TRUE(contains(out, "\x1b[?1049l")) << c.what;
    EXPECT_TRUE(contains(out, "\x1b[?25h")) << c.what;
  }
}

TEST(Terminal, SuspendGivesTheTerminalBackAndResumeTakesItAgain) {
  Pty pty;
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own whose parent is in this session: the kernel discards a stop signal
    // sent to an orphaned group, as the test's group may be under a runner without job control.
    ::setpgid(0, 0);
    Terminal terminal(pty.slave, pty.slave);
    terminal.suspend();  // as on Ctrl+Z: stops here until continued
    pollfd p{terminal.signal_fd(), POLLIN, 0};
    bool told = ::poll(&p, 1, 5000) == 1 && terminal.take_signals().resumed;
    terminal.restore();
    ::_exit(told ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(pty.canonical());  // the shell gets a normal terminal while the program is stopped
  std::string while_stopped = pty.read_available();
  EXPECT_TRUE(contains(while_stopped, "\x1b[?1049l"));
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(pty.wait_for("\x1b[?1049h"));  // taken again on resume
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // told to redraw
  EXPECT_TRUE(pty.canonical());
}

}  // namespace
}  // namespace korvel::tui
