#pragma once

// Formatting a new revision with the first formatter that works: ruff or black, as modules of
// the project's interpreter, from the PATH, or from the project's .venv. A formatter reads the
// revision on its standard input (told the file's name, so that it finds the project's settings)
// and writes the result to its standard output; korvel then replaces the file whole. The
// formatter never writes the file itself, so a formatter killed or failing halfway leaves the
// revision as it was.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::migrations {

namespace fs = std::filesystem;

struct FormatterCommand {
  // The program and its words before the options korvel adds ("ruff", "format").
  std::vector<std::string> program;
  // For the interpreter's module form: the module whose absence means the candidate is not
  // there at all (rather than failing).
  std::string module;
};

struct CommandResult {
  // False when the program could not be started; `error` then says why.
  bool started = false;
  int exit_status = -1;
  std::string out;
  std::string err;
  std::string error;
};

// Runs `argv` in `cwd` with `input` on its standard input and both outputs captured.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv, const fs::path& cwd,
                                                  std::string_view input)>;

// The real runner: a child process, environment inherited.
CommandResult run_command(const std::vector<std::string>& argv, const fs::path& cwd, std::string_view input);

// In order: "{python} -m ruff format" and "{python} -m black" (when an interpreter is given);
// "ruff format" and "black" found on `search_path`; "ruff format" and "black" from
// "{project_root}/.venv/bin" when those files exist.
std::vector<FormatterCommand> formatter_candidates(const std::string& python, std::string_view search_path,
                                                   const fs::path& project_root);

struct FormatResult {
  bool formatted = false;
  // "No formatter commands available", or the first two failures joined with "; ", each as
  // the command's first three words, ": " and the error.
  std::string failure_detail;
};

// Tries the candidates one after another in the revision's folder; the first that succeeds
// formats the file and ends the search.
FormatResult format_revision(const fs::path& revision_file, const std::vector<FormatterCommand>& candidates,
                             const CommandRunner& runner = run_command);

}  // namespace korvel::migrations
