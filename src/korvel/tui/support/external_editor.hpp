#pragma once

// Opening the configuration in the user's editor for the shell's Settings action: the command of
// VISUAL or EDITOR, run in the terminal and waited for; else the platform's handler for the file,
// not waited for.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tui::support {

namespace fs = std::filesystem;

enum class ShellSyntax : unsigned char { posix, windows };

// A command split into words by shell quoting rules, as shlex.split does: quotes group and are
// removed, a backslash escapes outside single quotes. The Windows rules keep quotes in the words
// and backslashes as they are. Throws std::invalid_argument ("No closing quotation", "No escaped
// character").
std::vector<std::string> split_shell_words(std::string_view command, ShellSyntax syntax = ShellSyntax::posix);

// Child processes the editor action starts; tests replace the real ones.
class EditorProcesses {
 public:
  virtual ~EditorProcesses() = default;
  // Runs `argv` (looked up on PATH) in the terminal and waits for it; returns its exit status.
  // Throws std::runtime_error with the reason when it cannot be started or was killed.
  virtual int run_and_wait(const std::vector<std::string>& argv) = 0;
  // Starts `argv` without waiting; its output is discarded. Throws std::runtime_error when it
  // cannot be started.
  virtual void start_detached(const std::vector<std::string>& argv) = 0;
};

class SystemEditorProcesses : public EditorProcesses {
 public:
  // Runs its argument with the terminal handed to the child and takes it back afterwards
  // (App::with_terminal_released); the command then runs directly when empty.
  using TerminalHandover = std::function<void(const std::function<void()>&)>;
  explicit SystemEditorProcesses(TerminalHandover hand_over_terminal = {})
      : m_hand_over_terminal(std::move(hand_over_terminal)) {}

  // While the child has the terminal, Ctrl+C and Ctrl+\ reach only the child, and a stop or
  // continue of both leaves the terminal to the child.
  int run_and_wait(const std::vector<std::string>& argv) override;
  void start_detached(const std::vector<std::string>& argv) override;

 private:
  TerminalHandover m_hand_over_terminal;
};

using Environment = std::map<std::string, std::string, std::less<>>;
// The process environment.
Environment current_environment();
// "linux", "darwin" or "win32", as the program was built for.
std::string_view running_platform();

// Opens `config_path`: step 1, the trimmed VISUAL, else EDITOR, split by `platform`'s shell rules
// with the path appended, must exit with 0; step 2, when there is no command or it failed, the
// platform's handler ("open" on "darwin", the associated application on "win*", "xdg-open"
// elsewhere). Returns nothing on success, else the recorded error texts joined by "; " (or
// "Failed to open config file").
std::optional<std::string> open_config_in_external_editor(const fs::path& config_path,
                                                          const Environment& environ,
                                                          std::string_view platform,
                                                          EditorProcesses& processes);

}  // namespace korvel::tui::support
