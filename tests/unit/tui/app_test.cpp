#include "korvel/tui/toolkit/app.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui {
namespace {

// Plays the user at the other end of a pseudo-terminal: collects what the program draws and
// types keys once expected text has appeared.
class PtyUser {
 public:
  PtyUser() {
    winsize ws{};
    ws.ws_col = 60;
    ws.ws_row = 12;
    if (::openpty(&m_master, &m_slave, nullptr, nullptr, &ws) != 0)
      throw std::runtime_error("openpty failed");
    m_reader = std::thread([this] {
      char buffer[4096];
      while (!m_stop) {
        pollfd p{m_master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(m_mutex);
        m_output.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~PtyUser() {
    m_stop = true;
    m_reader.join();
    ::close(m_master);
    ::close(m_slave);
  }
  int slave() const { return m_slave; }
  // Waits (bounded) until the output contains `text`; the test fails if it never does.
  bool wait_for(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m_mutex);
        if (m_output.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string output() {
    std::lock_guard lock(m_mutex);
    return m_output;
  }
  bool canonical() const {
    termios t{};
    ::tcgetattr(m_slave, &t);
    return (t.c_lflag & ICANON) != 0;
  }

 private:
  int m_master = -1;
  int m_slave = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::mutex m_mutex;
  std::string m_output;
};

TEST(App, KeysTasksAndQuitThroughARealTerminal) {
  PtyUser user;
  Ui ui;
  auto root = vertical();
  auto& status = root->emplace<Label>("ready");
  ui.set_root(std::move(root));
  App app(ui, App::Options{{}, std::chrono::milliseconds(25), ColorSystem::none});
  ui.bind_global("escape", "Back", [&] { status.set_text("escaped"); });
  ui.bind_global("q", "Quit", [&] { app.quit(); });
  ui.bind_global("p", "Post", [&] {
    // A worker thread posts its result; the loop wakes and draws it.
    std::thread([&] { app.loop().post([&] { status.set_text("posted"); }); }).detach();
  });

  std::thread driver([&] {
    EXPECT_TRUE(user.wait_for("ready"));
    user.type("\x1b");  // a lone ESC becomes the Escape key after the short timeout
    EXPECT_TRUE(user.wait_for("escaped"));
    user.type("p");
    EXPECT_TRUE(user.wait_for("posted"));
    user.type("q");
  });
  app.run(user.slave(), user.slave());
  driver.join();

  EXPECT_TRUE(user.canonical());
  EXPECT_TRUE(user.wait_for("\x1b[?1049l"));  // back on the main screen
  EXPECT_NE(user.output().find("\x1b[?1049h"), std::string::npos);
  EXPECT_EQ(app.frames_drawn(), 3u);  // the first frame, "escaped", "posted"
  // After the first full frame, a changed word is a small update, not a redraw.
  EXPECT_LT(app.last_frame_bytes(), 120u);
}

TEST(App, TerminalIsGivenBackWhenACallbackThrows) {
  PtyUser user;
  Ui ui;
  ui.set_root(std::make_unique<Label>("ready"));
  App app(ui, App::Options{{}, std::chrono::milliseconds(25), ColorSystem::none});
  ui.bind_global("x", "Fail", [] { throw std::runtime_error("callback failed"); });
  std::thread driver([&] {
    EXPECT_TRUE(user.wait_for("ready"));
    user.type("x");
  });
  EXPECT_THROW(app.run(user.slave(), user.slave()), std::runtime_error);
  driver.join();
  EXPECT_TRUE(user.canonical());
  EXPECT_TRUE(user.wait_for("\x1b[?1049l"));
}

}  // namespace
}  // namespace korvel::tui
