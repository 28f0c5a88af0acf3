/*
 * Runs Alembic's Python side as a child process and talks to it in newline-delimited JSON.
 * select_interpreter picks the interpreter. The constructor writes the bundled script into a
 * private temporary directory, spawns it with its stdin, stdout and stderr on pipes, and requires
 * a "hello" answer before anything else. call numbers each request, answers any questions the
 * child asks through a handler, and checks the final answer's id and ok fields. stderr is logged
 * line by line, and its last non-blank line is kept for error messages. Any broken exchange goes
 * through fail, which kills the child, cleans up through stop and throws AlembicCommandError.
 */
#include "korvel/migrations/python_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "korvel/db/connection.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/resources.hpp"
#include "korvel/util/utf8.hpp"

extern char** environ;

namespace korvel::migrations {

namespace {

// Name of the bundled script that is copied into the temporary directory on each start.
constexpr std::string_view k_script_resource = "bridge/korvel_bridge.py";
// The greeting needs only the interpreter's start; anything slower is not a working bridge.
constexpr int k_greeting_timeout_ms = 60'000;

// With PATH unset nothing is found; a hit is made absolute.
std::optional<fs::path> search_path(std::string_view name) {
  const char* path_env = std::getenv("PATH");
  if (!path_env) return std::nullopt;
  if (auto found = util::find_executable(name, path_env)) return util::absolute_path(*found);
  return std::nullopt;
}

// Setting -1 makes a second close a no-op, which matters because stop can run more than once.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps at most 120 bytes and turns control characters into spaces so the message stays on one
// line; a 200-byte text gives its first 120 characters followed by "...".
std::string excerpt(std::string_view text) {
  std::string shown(text.substr(0, 120));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return "'" + shown + (text.size() > 120 ? "...'" : "'");
}

}  // namespace

// Tries KORVEL_PYTHON, then the project's .venv, then python3 on the PATH. A set but unusable
// KORVEL_PYTHON throws instead of falling through; an empty one counts as unset. A value
// containing "/" is taken as a path, and anything else is looked up on the PATH.
Interpreter select_interpreter(const fs::path& project_root) {
  if (const char* chosen = std::getenv("KORVEL_PYTHON"); chosen && *chosen) {
    const std::string value(chosen);
    std::optional<fs::path> path;
    if (value.find('/') != std::string::npos) {
      if (util::is_executable_file(value)) path = util::absolute_path(value);
    } else {
      path = search_path(value);
    }
    if (!path) {
      throw AlembicCommandError("Python interpreter not found: KORVEL_PYTHON is set to '" + value +
                                "', which is not an executable file");
    }
    return {*path, "KORVEL_PYTHON"};
  }
  const fs::path venv = project_root / ".venv" / "bin" / "python";
  if (util::is_executable_file(venv)) return {util::absolute_path(venv), ".venv"};
  if (auto found = search_path("python3")) return {*found, "PATH"};
  throw AlembicCommandError(
      "Python interpreter not found: Alembic runs in Python, but KORVEL_PYTHON is not set, " +
      (project_root / ".venv" / "bin" / "python").string() +
      " does not exist and there is no python3 on the PATH. Set KORVEL_PYTHON to the interpreter of "
      "the project's application.");
}

PythonBridge::PythonBridge(Interpreter interpreter, const fs::path& working_dir)
    : m_interpreter(std::move(interpreter)) {
  // A child that dies must give EPIPE on the next request, not end korvel.
  ::signal(SIGPIPE, SIG_IGN);

  const char* tmp_env = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place, so afterwards `pattern` names the created directory.
  std::string pattern = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/korvel-bridge-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw AlembicCommandError("Cannot create a private temporary directory for the Python bridge: " +
                              std::string(std::strerror(errno)));
  }
  m_script_dir = pattern;
  const fs::path script = m_script_dir / "korvel_bridge.py";
  try {
    util::write_file(script, *resources::find(k_script_resource));
  } catch (const std::exception& error) {
    // The directory is removed before throwing, so a failed write leaves nothing behind.
    std::error_code ec;
    fs::remove_all(m_script_dir, ec);
    throw AlembicCommandError(std::string("Cannot write the Python bridge: ") + error.what());
  }

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With close-on-exec, the child keeps only the copies made at descriptors 0, 1 and 2.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // stop here only removes the script directory.
    stop();
    throw AlembicCommandError("Cannot start the Python bridge: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  const std::string python = m_interpreter.path.string();
  const std::string script_text = script.string();
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script_text.c_str()), nullptr};
  // posix_spawn does no PATH search, so it relies on the absolute path from select_interpreter;
  // the child inherits korvel's environment.
  const int spawned = ::posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The child's pipe ends are already closed, so reading stdout reaches end of file once the child
  // exits.
  m_stdin = in_pipe[1];
  m_stdout = out_pipe[0];
  m_stderr = err_pipe[0];
  // Resetting the pid keeps stop from waiting on or killing a process that never started.
  if (spawned != 0) {
    m_pid = -1;
    stop();
    throw AlembicCommandError("Cannot start the Python interpreter " + python + ": " +
                              std::strerror(spawned));
  }
  // m_hello is still null here, so read_line applies the greeting deadline to this call only.
  BridgeAnswer greeting = call(util::JsonObject{{"op", "hello"}});
  // Python has compiled the script by now; nothing of it needs to stay on disk.
  std::error_code ec;
  fs::remove_all(m_script_dir, ec);
  m_script_dir.clear();
  if (greeting.failure || !greeting.result.is_object()) fail("The Python bridge did not greet korvel");
  // Once m_hello is set, later calls wait for answers without a deadline.
  m_hello = std::move(greeting.result);
  util::log_debug("Python bridge started: " + python);
}

// The write result is ignored because the child may already be gone; stop then closes stdin, which
// also ends the bridge.
PythonBridge::~PythonBridge() {
  if (m_pid > 0 && m_stdin >= 0) {
    const std::string shutdown = "{\"id\": 0, \"op\": \"shutdown\"}\n";
    [[maybe_unused]] ssize_t written = ::write(m_stdin, shutdown.data(), shutdown.size());
  }
  stop();
}

// Safe to call repeatedly. Stdin is closed first so the child sees end of input. Stdout is read
// until it closes or two seconds pass. The child is then polled up to 200 times (10 at 1 ms, then
// 190 at 10 ms, about 1.9 s) before SIGKILL and a blocking wait. stderr is logged to its end, and
// the temporary directory is removed if it still exists.
void PythonBridge::stop() {
  close_fd(m_stdin);
  if (m_pid > 0) {
    // The bridge leaves when its input ends; its answer pipe closing says it has gone, and waiting
    // for that costs nothing, where polling for the exit would add a sleep to every command.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char discard[4096];
    while (m_stdout >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{m_stdout, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      // Answers left unread at this point are thrown away.
      const ssize_t n = ::read(m_stdout, discard, sizeof discard);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
      pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      // An error such as the child already having been reaped also counts as done.
      if (r == m_pid || r < 0) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(i < 10 ? 1 : 10));
    }
    if (!reaped) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
  }
  if (m_stderr >= 0) drain_stderr({}, true);
  close_fd(m_stdout);
  close_fd(m_stderr);
  if (!m_script_dir.empty()) {
    std::error_code ec;
    fs::remove_all(m_script_dir, ec);
    m_script_dir.clear();
  }
}

// Killing first lets stop's read of stdout end at once instead of running into its two-second
// limit. This always throws.
void PythonBridge::fail(const std::string& what) {
  if (m_pid > 0) ::kill(m_pid, SIGKILL);
  stop();
  throw AlembicCommandError(what);
}

// Without until_eof, this reads only what is already waiting. With it, each read may wait up to
// one second, and end of file closes the descriptor. The buffer is then cut into lines; a trailing
// partial line waits for more unless stderr has closed. With "a\nb" buffered and the pipe open,
// only "a" is logged. Each line has `secret` removed before it is logged or kept.
void PythonBridge::drain_stderr(std::string_view secret, bool until_eof) {
  char buffer[4096];
  while (m_stderr >= 0) {
    pollfd p{m_stderr, POLLIN, 0};
    if (::poll(&p, 1, until_eof ? 1000 : 0) <= 0) break;
    ssize_t n = ::read(m_stderr, buffer, sizeof buffer);
    if (n <= 0) {
      close_fd(m_stderr);
      break;
    }
    m_err_buffer.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t newline;
  while ((newline = m_err_buffer.find('\n')) != std::string::npos ||
         (m_stderr < 0 && !m_err_buffer.empty())) {
    // When no newline is left, npos takes the whole remaining text as the last line.
    std::string line = m_err_buffer.substr(0, newline);
    m_err_buffer.erase(0, newline == std::string::npos ? std::string::npos : newline + 1);
    line = db::sanitize_message(line, secret);
    if (!util::is_blank(line)) m_last_stderr_line = util::py_strip(line);
    util::log_debug("python: " + line);
  }
}

// Returns the next line from m_out_buffer and reads more as needed. stderr is polled too, so the
// child's error output is taken in while an answer is awaited. Only the greeting has a deadline;
// any other call waits as long as the child runs.
std::string PythonBridge::read_line(std::string_view secret) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_greeting_timeout_ms);
  const bool greeting = m_hello.is_null();
  char buffer[65536];
  while (true) {
    std::size_t newline = m_out_buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = m_out_buffer.substr(0, newline);
      m_out_buffer.erase(0, newline + 1);
      return line;
    }
    pollfd fds[2] = {{m_stdout, POLLIN, 0}, {m_stderr, POLLIN, 0}};
    int timeout = -1;
    if (greeting) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        fail("The Python bridge (" + m_interpreter.path.string() + ") did not answer within " +
             std::to_string(k_greeting_timeout_ms / 1000) + " seconds");
      }
      timeout = static_cast<int>(left.count());
    }
    // Once stderr has closed, only stdout is polled.
    int ready = ::poll(fds, m_stderr >= 0 ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(std::string("Lost the Python bridge: ") + std::strerror(errno));
    }
    if (m_stderr >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) drain_stderr(secret, false);
    // POLLHUP is included so that a closed pipe is read and reaches the end-of-file path below.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
      if (n > 0) {
        m_out_buffer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of the answers: the bridge is gone.
      drain_stderr(secret, true);
      int status = 0;
      std::string how = "it stopped";
      // A blocking wait is enough because the answer pipe has already closed.
      if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) {
        m_pid = -1;
        if (WIFEXITED(status)) how = "exit status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) how = "killed by signal " + std::to_string(WTERMSIG(status));
      }
      std::string message =
          "The Python bridge stopped unexpectedly (" + m_interpreter.path.string() + ", " + how + ")";
      // Unterminated stdout text is preferred as the detail, then the last stderr line.
      if (!m_out_buffer.empty()) {
        message += " after printing " + excerpt(m_out_buffer);
      } else if (!m_last_stderr_line.empty()) {
        message += ": " + m_last_stderr_line;
      }
      fail(message);
    }
  }
}

// The newline frames the message, and partial writes are resumed. A failed write only closes stdin
// without throwing; the following read_line then hits end of file and reports how the child ended.
// Because SIGPIPE is ignored, the failure arrives as an error return.
void PythonBridge::send_line(std::string line) {
  line.push_back('\n');
  std::size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = ::write(m_stdin, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The child is gone; reading tells how it ended.
      close_fd(m_stdin);
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Anything other than the child's own pid from the non-blocking wait counts as still running; a
// reaped child is cleaned up through stop.
bool PythonBridge::running() {
  if (m_pid <= 0) return false;
  int status = 0;
  if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
  m_pid = -1;
  stop();
  return false;
}

BridgeAnswer PythonBridge::call(util::JsonObject request, std::string_view secret) {
  // Without a handler, every question the child asks gets an error reply.
  return call(std::move(request), secret, {});
}

BridgeAnswer PythonBridge::call(util::JsonObject request, std::string_view secret,
                                const QuestionHandler& questions) {
  if (m_pid <= 0) throw AlembicCommandError("The Python bridge is not running");
  // Each request gets the next id, and the final answer must carry the same id.
  const long long id = m_next_id++;
  request.set("id", util::Json(id));
  send_line(util::dump_json(util::Json(std::move(request))));
  util::Json answer;
  // Questions may come before the answer; each gets its reply on the same pipe.
  while (true) {
    const std::string answer_line = read_line(secret);
    try {
      answer = util::parse_json(answer_line);
    } catch (const util::JsonParseError&) {
      fail("The Python bridge (" + m_interpreter.path.string() +
           ") answered something that is not a bridge message: " +
           excerpt(db::sanitize_message(answer_line, secret)));
    }
    // A message with a string "question" field is a question rather than the answer. A non-object
    // ends the loop and is rejected by the check below.
    const util::Json* question = answer.is_object() ? answer.get("question") : nullptr;
    if (!question || !question->is_string()) break;
    util::JsonObject reply{{"id", util::Json(id)}};
    const util::Json* payload = answer.get("payload");
    try {
      // A missing handler or one that throws becomes an "error" reply, so the child goes on
      // instead of korvel aborting the exchange.
      if (!questions)
        throw std::runtime_error("korvel has no answer to '" + question->as_string() + "' here");
      reply.set("reply", questions(question->as_string(), payload ? *payload : util::Json()));
    } catch (const std::exception& error) {
      reply.set("error", std::string(error.what()));
    }
    send_line(util::dump_json(util::Json(std::move(reply))));
  }
  const util::Json* answer_id = answer.get("id");
  const util::Json* ok = answer.get("ok");
  // A wrong id or a missing or non-boolean ok kills the bridge, since later answers could no
  // longer be matched to their requests.
  if (!answer.is_object() || !answer_id || !answer_id->is_int() || answer_id->as_int() != id || !ok ||
      !ok->is_bool()) {
    fail("The Python bridge (" + m_interpreter.path.string() +
         ") answered something that is not a bridge message: " +
         excerpt(db::sanitize_message(util::dump_json(answer), secret)));
  }
  BridgeAnswer out;
  // Captured output and error texts have `secret` removed; the error kind is kept as sent.
  if (const util::Json* text = answer.get("stdout"))
    out.captured_stdout = db::sanitize_message(text->string_or(), secret);
  if (const util::Json* text = answer.get("stderr"))
    out.captured_stderr = db::sanitize_message(text->string_or(), secret);
  if (ok->as_bool()) {
    if (const util::Json* result = answer.get("result")) out.result = *result;
    return out;
  }
  BridgeFailure failure;
  if (const util::Json* error = answer.get("error")) {
    if (const util::Json* kind = error->get("kind")) failure.kind = kind->string_or();
    if (const util::Json* message = error->get("message"))
      failure.message = db::sanitize_message(message->string_or(), secret);
    if (const util::Json* trace = error->get("traceback"))
      failure.traceback = db::sanitize_message(trace->string_or(), secret);
  }
  out.failure = std::move(failure);
  return out;
}

}  // namespace korvel::migrations
