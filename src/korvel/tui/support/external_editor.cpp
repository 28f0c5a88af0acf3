#include "korvel/tui/support/external_editor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "korvel/util/utf8.hpp"

// The process environment array, handed to every spawned child and read by current_environment.
extern char** environ;

namespace korvel::tui::support {

namespace {

// Only these four characters separate words; other whitespace such as a form feed stays inside a
// word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string errno_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

// posix_spawnp needs a null-terminated char* array. The pointers borrow `argv`'s strings, so
// `argv` must outlive the result, as it does at both call sites.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Signal dispositions of this process while a child owns the terminal, put back on scope exit.
class ForegroundChildSignals {
 public:
  // Ignoring SIGINT and SIGQUIT here means Ctrl+C typed into the editor does not also end this
  // program.
  ForegroundChildSignals() {
    set(0, SIGINT, SIG_IGN);
    set(1, SIGQUIT, SIG_IGN);
    // Stopped together with the child and continued without retaking the terminal.
    set(2, SIGTSTP, SIG_DFL);
    set(3, SIGCONT, SIG_DFL);
  }
  // Restores all four saved dispositions in the order they were set. This runs when the lambda in
  // run_and_wait ends, after the child has been waited for.
  ~ForegroundChildSignals() {
    for (int i = 0; i < 4; ++i) ::sigaction(m_signals[i], &m_saved[i], nullptr);
  }
  ForegroundChildSignals(const ForegroundChildSignals&) = delete;
  ForegroundChildSignals& operator=(const ForegroundChildSignals&) = delete;

 private:
  // Saves the previous disposition into m_saved[slot], so the destructor puts back exactly what
  // was there.
  void set(int slot, int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    m_signals[slot] = sig;
    ::sigaction(sig, &action, &m_saved[slot]);
  }
  int m_signals[4] = {};
  struct sigaction m_saved[4] = {};
};

class SpawnAttributes {
 public:
  // Ignored dispositions survive exec, so without SETSIGDEF the editor would inherit the ignored
  // SIGINT and SIGQUIT from ForegroundChildSignals. The empty mask keeps the calling thread's
  // blocked signals from carrying over. `extra_flags` adds POSIX_SPAWN_SETSID for detached starts.
  explicit SpawnAttributes(short extra_flags) {
    ::posix_spawnattr_init(&m_attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&m_attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&m_attr, &none);
    ::posix_spawnattr_setflags(
        &m_attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&m_attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
};

// Retries across EINTR and returns the raw wait status; -1 on any other error, which run_and_wait
// reports as "could not be waited for".
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

// Scans character by character. In POSIX mode, `vim -f "my file"` gives ["vim", "-f", "my file"].
// In Windows mode, `"C:\Program Files\ed.exe" -w` gives ["\"C:\Program Files\ed.exe\"", "-w"],
// with quotes and backslashes kept.
std::vector<std::string> split_shell_words(std::string_view command, ShellSyntax syntax) {
  const bool posix = syntax == ShellSyntax::posix;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (possibly empty, as with "")
  std::size_t i = 0;
  // Pushes only a begun word, so runs of blanks add nothing, while "" still yields one empty word.
  auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < command.size()) {
    const char c = command[i++];
    if (is_blank(c)) {
      end_word();
    } else if (c == '\'' || c == '"') {
      if (!posix) {
        // Only a quote that starts a word groups; the quotes stay and the closing one ends it.
        if (in_word) {
          word += c;
          continue;
        }
        word += c;
        std::size_t close = command.find(c, i);
        if (close == std::string_view::npos) throw std::invalid_argument("No closing quotation");
        word.append(command.substr(i, close - i + 1));
        i = close + 1;
        in_word = true;
        end_word();
        continue;
      }
      // In POSIX mode the quoted text joins the current word, so a"b c"d is the single word "ab
      // cd".
      in_word = true;
      while (true) {
        if (i >= command.size()) throw std::invalid_argument("No closing quotation");
        const char q = command[i++];
        if (q == c) break;
        // For example "a\"b" gives a"b, but "a\nb" keeps its backslash as a\nb; inside single
        // quotes every character is literal.
        if (c == '"' && q == '\\') {
          if (i >= command.size()) throw std::invalid_argument("No closing quotation");
          const char next = command[i++];
          // Inside double quotes a backslash escapes only the quote and itself.
          if (next != '"' && next != '\\') word += '\\';
          word += next;
          continue;
        }
        word += q;
      }
    } else if (c == '\\' && posix) {
      if (i >= command.size()) throw std::invalid_argument("No escaped character");
      word += command[i++];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return words;
}

// Spawn and wait run inside the lambda, so that with a handover both happen while the terminal is
// released and the signal dispositions are restored before it is taken back. Failures are kept in
// the captured variables and thrown only after the handover has returned.
int SystemEditorProcesses::run_and_wait(const std::vector<std::string>& argv) {
  int status = 0;
  int start_error = 0;
  auto run = [&] {
    ForegroundChildSignals signals;
    SpawnAttributes attributes(0);
    std::vector<char*> args = c_argv(argv);
    pid_t pid = 0;
    start_error = ::posix_spawnp(&pid, args[0], nullptr, attributes.get(), args.data(), environ);
    if (start_error == 0) status = wait_for(pid);
  };
  if (m_hand_over_terminal) {
    m_hand_over_terminal(run);
  } else {
    run();
  }
  // A start failure, e.g. an editor not on PATH, reads "[Errno 2] No such file or directory".
  if (start_error != 0) throw std::runtime_error(errno_text(start_error));
  if (status < 0) throw std::runtime_error("the editor could not be waited for");
  // A child killed by a signal is an error; any exit code is returned, and the caller treats
  // anything but 0 as failure.
  if (WIFSIGNALED(status)) throw std::runtime_error("ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

void SystemEditorProcesses::start_detached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // Standard input is opened read-only and output and error write-only, all on /dev/null.
  for (int fd : {0, 1, 2}) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // A session of its own: the handler never reads the terminal or receives its signals.
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  std::vector<char*> args = c_argv(argv);
  pid_t pid = 0;
  // The file actions are destroyed before the error check, so they are released on both outcomes.
  const int error = ::posix_spawnp(&pid, args[0], &actions, attributes.get(), args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(errno_text(error));
  // Reaped whenever it ends, so that no zombie stays behind.
  std::thread([pid] { wait_for(pid); }).detach();
}

// Entries without "=" are skipped; the value is everything after the first "=", so "A=b=c" gives A
// → "b=c". For a repeated name, emplace keeps the first.
Environment current_environment() {
  Environment out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

// Chosen at compile time, not detected at run time.
std::string_view running_platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

std::optional<std::string> open_config_in_external_editor(const fs::path& config_path,
                                                          const Environment& environ_,
                                                          std::string_view platform,
                                                          EditorProcesses& processes) {
  std::vector<std::string> errors;
  // Any platform string starting with "win", such as "win32", selects Windows splitting and the
  // Windows handler.
  const bool windows = platform.starts_with("win");

  std::string command;
  // EDITOR is consulted only when VISUAL is absent or blank after trimming.
  for (const char* name : {"VISUAL", "EDITOR"}) {
    auto found = environ_.find(std::string_view(name));
    if (found == environ_.end()) continue;
    std::string trimmed(util::py_strip(found->second));
    if (!trimmed.empty()) {
      command = std::move(trimmed);
      break;
    }
  }

  if (!command.empty()) {
    try {
      std::vector<std::string> argv =
          split_shell_words(command, windows ? ShellSyntax::windows : ShellSyntax::posix);
      // A command that splits into no words is recorded the same way as a split failure.
      if (argv.empty()) throw std::invalid_argument("empty command");
      // The path is appended as one whole argument, never split, so spaces in it are kept.
      argv.push_back(config_path.string());
      try {
        const int status = processes.run_and_wait(argv);
        // Only exit status 0 counts as success; any other status is recorded, and the handler is
        // tried next.
        if (status == 0) return std::nullopt;
        errors.push_back("Editor " + quoted_name(argv.front()) + " exited with status " +
                         std::to_string(status));
      } catch (const std::runtime_error& error) {
        errors.push_back("Editor " + quoted_name(argv.front()) + " could not be run: " + error.what());
      }
    } catch (const std::invalid_argument& error) {
      // Catches both quoting errors and the empty-command case thrown just above.
      errors.push_back("Editor command " + quoted_name(command) + " could not be split: " + error.what());
    }
  }

  std::vector<std::string> handler;
  if (platform == "darwin") {
    handler = {"open", config_path.string()};
  } else if (windows) {
    // The empty argument fills start's window-title slot, so the path is not taken as the title.
    handler = {"cmd", "/c", "start", "", config_path.string()};
  } else {
    handler = {"xdg-open", config_path.string()};
  }
  try {
    processes.start_detached(handler);
    // A handler that starts returns success, and any editor errors recorded earlier are dropped.
    return std::nullopt;
  } catch (const std::runtime_error& error) {
    errors.push_back(quoted_name(handler.front()) + " could not open " + quoted_name(config_path.string()) +
                     ": " + error.what());
  }

  // Non-empty records are joined by "; " in the order they arose: editor first, handler last.
  std::string joined;
  for (const auto& error : errors) {
    if (error.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += error;
  }
  // The generic text is used only when nothing was recorded.
  if (joined.empty()) return std::string("Failed to open config file");
  return joined;
}

}  // namespace korvel::tui::support
