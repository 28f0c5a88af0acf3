#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::migrations {

namespace fs = std::filesystem;

// The Python interpreter that hosts the engine, and why it was chosen.
struct Interpreter {
  fs::path path;       // absolute
  std::string origin;  // "KORVEL_PYTHON", ".venv", "PATH"
};

// KORVEL_PYTHON when set (a bare name is looked up on the PATH), else
// `<project>/.venv/bin/python` when it exists, else `python3` on the PATH. Throws
// AlembicCommandError naming what was tried when none is runnable.
Interpreter select_interpreter(const fs::path& project_root);

// A failed bridge request: the kind the bridge gave ("engine", "missing_packages",
// "bad_request") and its texts, the password already masked.
struct BridgeFailure {
  std::string kind;
  std::string message;
  std::string traceback;
};

// What one request produced: the result on success, else the failure; the engine's captured
// standard output and standard error either way.
struct BridgeAnswer {
  util::Json result;
  std::optional<BridgeFailure> failure;
  std::string captured_stdout;
  std::string captured_stderr;
};

// One running bridge: the embedded script, written to a private temporary file and run by the
// interpreter with the project root as working directory. Requests and answers are JSON lines
// over the child's standard input and output. The child's standard error goes to the debug log.
// Secrets given to `call` never leave this process except through the pipe.
class PythonBridge {
 public:
  // Starts the child and checks its greeting. Throws AlembicCommandError when it cannot start,
  // stops, or answers something other than a bridge message.
  PythonBridge(Interpreter interpreter, const fs::path& working_dir);
  ~PythonBridge();
  PythonBridge(const PythonBridge&) = delete;
  PythonBridge& operator=(const PythonBridge&) = delete;

  // Sends `request` (an object; "id" is filled in) and waits for its answer. `secret` is masked
  // in anything logged. Throws AlembicCommandError when the child dies or answers garbage; the
  // bridge is unusable afterwards.
  BridgeAnswer call(util::JsonObject request, std::string_view secret = {});

  // Answers the bridge's questions asked while a request runs (the revision hook's "rewrite"):
  // gets the question's name and payload, returns the reply. An exception becomes an error reply,
  // which fails the request on the Python side with the exception's text.
  using QuestionHandler = std::function<util::Json(std::string_view name, const util::Json& payload)>;
  BridgeAnswer call(util::JsonObject request, std::string_view secret, const QuestionHandler& questions);

  const Interpreter& interpreter() const { return m_interpreter; }
  // False once the child has ended, whether a call saw it go or it died between calls (then it
  // is reaped here); a bridge that is not running only refuses further calls.
  bool running();
  // The greeting: interpreter, Python version and which of alembic, sqlalchemy, psycopg and
  // psycopg2 it can find.
  const util::Json& hello() const { return m_hello; }

 private:
  [[noreturn]] void fail(const std::string& what);
  std::string read_line(std::string_view secret);
  void send_line(std::string line);
  void drain_stderr(std::string_view secret, bool until_eof);
  void stop();

  Interpreter m_interpreter;
  fs::path m_script_dir;
  pid_t m_pid = -1;
  int m_stdin = -1;
  int m_stdout = -1;
  int m_stderr = -1;
  std::string m_out_buffer;
  std::string m_err_buffer;
  std::string m_last_stderr_line;
  long long m_next_id = 1;
  util::Json m_hello;
};

}  // namespace korvel::migrations
