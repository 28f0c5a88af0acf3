/*
 * Runs external Python formatters over a revision file and keeps the first that works, passing
 * data through in-memory files rather than pipes. formatter_candidates builds the ordered list of
 * commands. format_revision feeds the file's text to each candidate through a CommandRunner
 * (run_command by default) and stops at the first clean run, rewriting the file only when the
 * output differs. Module-form candidates whose module is missing are skipped silently, and the
 * failure detail keeps only the first two real failures.
 */
#include "korvel/migrations/revision_formatter.hpp"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"

extern char** environ;

namespace korvel::migrations {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// An anonymous in-memory file: the child's input or one of its outputs. Files rather than pipes,
// so neither side waits on the other however much a formatter writes.
util::UniqueFd memory_file(const char* name) { return util::UniqueFd(::memfd_create(name, MFD_CLOEXEC)); }

// Loops because write may take only part of the data; an interrupted call is retried, and any
// other error returns false with errno left for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Seeks back first because the child shares the file offset with this descriptor, so after it
// writes the offset sits at the end. A failed seek returns empty, and a read error other than
// EINTR ends the loop with what was read so far.
std::string read_from_start(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// Gives the first line that is not blank after stripping, used as a one-line error; it is empty
// when every line is blank.
std::string first_line_of(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = util::py_strip(text.substr(pos, end - pos));
    if (!line.empty()) return line;
    pos = end + 1;
  }
  return {};
}

// The command as a user would type it with the file last; its first three words name it in a
// failure record.
std::string command_label(const FormatterCommand& command, const fs::path& revision_file) {
  // For example, {"ruff", "format"} with /p/v/x.py gives "ruff format /p/v/x.py", while the module
  // form {python, "-m", "ruff", "format"} gives python, "-m" and "ruff", without the file.
  std::vector<std::string> words = command.program;
  words.push_back(revision_file.string());
  std::string label;
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) label += (i ? " " : "") + words[i];
  return label;
}

std::vector<std::string> command_argv(const FormatterCommand& command, const fs::path& revision_file) {
  std::vector<std::string> argv = command.program;
  // Compares the last program word exactly, so the module form's "black" matches.
  const bool is_black = argv.back() == "black";
  if (is_black) argv.push_back("--quiet");
  // A full argv looks like ["ruff", "format", "--stdin-filename", "/p/v/x.py", "-"], where "-"
  // makes the formatter read stdin and write stdout.
  argv.insert(argv.end(), {"--stdin-filename", revision_file.string(), "-"});
  return argv;
}

// Python says "No module named ruff" when running a module it cannot find, and quotes the name
// when an import hook refused it.
bool module_missing(const FormatterCommand& command, const CommandResult& result) {
  // Only module-form candidates that started and failed can count as missing.
  if (command.module.empty() || !result.started || result.exit_status == 0) return false;
  return result.err.find("No module named " + command.module) != std::string::npos ||
         result.err.find("No module named '" + command.module + "'") != std::string::npos;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view input) {
  CommandResult result;
  util::UniqueFd in = memory_file("korvel-formatter-in");
  util::UniqueFd out = memory_file("korvel-formatter-out");
  util::UniqueFd err = memory_file("korvel-formatter-err");
  // The input is written in full and rewound before the spawn so the child reads it from the
  // start; any failure here returns with started still false.
  if (in.get() < 0 || out.get() < 0 || err.get() < 0 || !write_all(in.get(), input) ||
      ::lseek(in.get(), 0, SEEK_SET) < 0) {
    result.error = errno_text(errno);
    return result;
  }

  std::vector<char*> args;
  // posix_spawn wants non-const char*, and the strings outlive the call, so pointing into argv is
  // enough; the list ends with nullptr as exec requires.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copies on 0, 1 and 2 carry no close-on-exec flag, so the child keeps them, while the
  // MFD_CLOEXEC originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // args.front() is used as the program path as given, with no PATH search; posix_spawn reports
  // failure through its return value, not errno.
  const int spawned = ::posix_spawn(&pid, args.front(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.error = errno_text(spawned);
    return result;
  }
  result.started = true;
  int status = 0;
  // Waits for the child to finish before the outputs are read, retrying when a signal interrupts
  // the wait; any other error returns with started true and exit_status still -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = errno_text(errno);
      return result;
    }
  }
  // A death by signal maps to 128 plus the signal number, as shells report it: SIGKILL (9) gives
  // 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_from_start(out.get());
  result.err = read_from_start(err.get());
  return result;
}

std::vector<FormatterCommand> formatter_candidates(const std::string& python, std::string_view search_path,
                                                   const fs::path& project_root) {
  std::vector<FormatterCommand> candidates;
  // An empty interpreter leaves out both module forms.
  if (!python.empty()) {
    candidates.push_back({{python, "-m", "ruff", "format"}, "ruff"});
    candidates.push_back({{python, "-m", "black"}, "black"});
  }
  if (auto ruff = util::find_executable("ruff", search_path))
    candidates.push_back({{ruff->string(), "format"}, {}});
  if (auto black = util::find_executable("black", search_path)) candidates.push_back({{black->string()}, {}});
  const fs::path venv_bin = project_root / ".venv" / "bin";
  if (util::path_exists(venv_bin / "ruff"))
    candidates.push_back({{(venv_bin / "ruff").string(), "format"}, {}});
  if (util::path_exists(venv_bin / "black")) candidates.push_back({{(venv_bin / "black").string()}, {}});
  return candidates;
}

FormatResult format_revision(const fs::path& revision_file, const std::vector<FormatterCommand>& candidates,
                             const CommandRunner& runner) {
  FormatResult outcome;
  std::string original;
  try {
    original = util::read_file(revision_file);
  } catch (const util::FileError& error) {
    outcome.failure_detail = error.what();
    return outcome;
  }

  std::vector<std::string> failures;
  bool any_candidate = false;
  // Every candidate gets the revision's original text, never an earlier candidate's output.
  for (const FormatterCommand& command : candidates) {
    const CommandResult result =
        runner(command_argv(command, revision_file), revision_file.parent_path(), original);
    // A missing module counts neither as a candidate nor as a failure, so when every candidate is
    // missing the detail is "No formatter commands available".
    if (module_missing(command, result)) continue;
    any_candidate = true;
    std::string error;
    if (!result.started) {
      error = result.error;
    } else if (result.exit_status != 0) {
      // Uses stderr's first line, else stdout's, else the bare exit status.
      error = first_line_of(result.err);
      if (error.empty()) error = first_line_of(result.out);
      if (error.empty()) error = "exit status " + std::to_string(result.exit_status);
    } else if (result.out.empty() && !original.empty()) {
      error = "no output";
    } else {
      // Output identical to the input leaves the file untouched yet still counts as formatted.
      if (result.out != original) {
        try {
          util::write_file_atomic(revision_file, result.out);
        } catch (const util::FileError& write_error) {
          failures.push_back(command_label(command, revision_file) + ": " + write_error.what());
          // A failed write ends the search without trying later candidates, and the failure joins
          // the detail.
          break;
        }
      }
      outcome.formatted = true;
      return outcome;
    }
    failures.push_back(command_label(command, revision_file) + ": " + error);
  }
  if (!any_candidate) {
    outcome.failure_detail = "No formatter commands available";
  } else {
    // Only the first two failures go in, for example "a: x; b: y" even when three candidates
    // failed.
    for (std::size_t i = 0; i < failures.size() && i < 2; ++i) {
      outcome.failure_detail += (i ? "; " : "") + failures[i];
    }
  }
  return outcome;
}

}  // namespace korvel::migrations
