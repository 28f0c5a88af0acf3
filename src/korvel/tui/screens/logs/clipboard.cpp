/*
 * Copies text to the desktop clipboard by running clipboard programs in turn until one exits with
 * status zero. copy_output_to_clipboard looks up each candidate from clipboard_commands on the
 * search path and passes it to run_clipboard_program. That function feeds the text through a pipe,
 * discards standard output, keeps error output in an in-memory file and waits for the program to
 * exit.
 */
#include "korvel/tui/screens/logs/clipboard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "korvel/tui/support/external_editor.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"

extern char** environ;

namespace korvel::tui::screens {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_unavailable = "Clipboard is not available in this terminal";

std::string errno_text(int error) { return "[Errno " + std::to_string(error) + "] " + std::strerror(error); }

// "Command '['xclip', '-selection', 'clipboard']' returned non-zero exit status 1."
std::string exit_status_text(const std::vector<std::string>& argv, int status) {
  std::string out = "Command '[";
  // The first item opens with a bare quote and later ones with ", '", so {"a", "b"} gives "'a',
  // 'b'".
  for (std::size_t i = 0; i < argv.size(); ++i) out += (i ? ", '" : "'") + argv[i] + "'";
  out += "]' returned non-zero exit status " + std::to_string(status) + ".";
  return out;
}

// A write interrupted by a signal is retried; any other error or a zero-byte write stops the loop
// and leaves the rest unsent.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs one clipboard program with `text` on its standard input and waits for it. Its error
// output goes to an unnamed file rather than a pipe: programs that keep serving the selection in
// a background child hold their inherited descriptors open long after the program itself ends.
std::optional<std::string> run_clipboard_program(const fs::path& program,
                                                 const std::vector<std::string>& argv,
                                                 std::string_view text) {
  int in_pipe[2];
  // Close-on-exec keeps the child from inheriting these ends; the dup2 actions below give it a
  // copy as standard input without that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno_text(errno);
  util::UniqueFd in_read(in_pipe[0]);
  util::UniqueFd in_write(in_pipe[1]);
  util::UniqueFd error_file(::memfd_create("korvel-clipboard-stderr", MFD_CLOEXEC));
  if (error_file.get() < 0) return errno_text(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, error_file.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // Ignored signals stay ignored across exec, and this process ignores SIGPIPE below, so the
  // child's SIGPIPE is put back to the default.
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return errno_text(spawned);
  // Closing the parent's read end leaves the child as the pipe's only reader, so a write after it
  // exits fails with EPIPE instead of blocking on a full pipe.
  in_read.reset();

  // A program that stops reading early must not end this process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A program that ends without reading all of it decides by its exit status alone.
  write_all(in_write.get(), text);
  // Closing the write end gives the child end of input, which programs that read until EOF need
  // before they exit.
  in_write.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal counts as 128 plus the signal number, so SIGTERM (15) gives 143.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 0) return std::nullopt;
  const std::string error_output = util::py_strip(read_all(error_file.get()));
  if (!error_output.empty()) return error_output;
  return exit_status_text(argv, code);
}

}  // namespace

std::vector<std::vector<std::string>> clipboard_commands(std::string_view platform) {
  if (platform == "darwin") return {{"pbcopy"}};
  if (util::starts_with(platform, "win")) return {{"clip"}};
  return {{"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
}

std::optional<std::string> copy_output_to_clipboard(std::string_view text, const ClipboardEnvironment& env) {
  std::string search_path;
  // A given path, even an empty one, replaces PATH; with neither set, the search path is empty.
  if (env.path) {
    search_path = *env.path;
  } else if (const char* path = std::getenv("PATH")) {
    search_path = path;
  }
  std::optional<std::string> last_error;
  for (const auto& argv :
       clipboard_commands(env.platform.empty() ? std::string(support::running_platform()) : env.platform)) {
    const std::optional<fs::path> program = util::find_executable(argv.front(), search_path);
    if (!program) continue;
    std::optional<std::string> error = run_clipboard_program(*program, argv, text);
    if (!error) return std::nullopt;
    last_error = std::move(error);
  }
  return last_error ? *last_error : std::string(k_unavailable);
}

}  // namespace korvel::tui::screens
