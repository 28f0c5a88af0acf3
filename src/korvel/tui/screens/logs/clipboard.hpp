#pragma once

// Copying text to the desktop clipboard through the platform's clipboard programs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tui::screens {

// The programs tried, in order, with their arguments: "pbcopy" on macOS ("darwin"), "clip" on
// Windows (platform names starting with "win"), elsewhere "wl-copy", "xclip -selection clipboard"
// and "xsel --clipboard --input".
std::vector<std::vector<std::string>> clipboard_commands(std::string_view platform);

struct ClipboardEnvironment {
  std::string platform;             // empty: the running platform
  std::optional<std::string> path;  // the program search path; absent: PATH
};

// Hands `text` to the first clipboard program that is installed and succeeds, each given the
// text on its standard input and waited for. Programs that are not installed are skipped; one
// that fails leaves its error output (else its exit status) as the error and the next is tried.
// Returns nothing on success, else the last error, or "Clipboard is not available in this
// terminal" when no program could be run.
std::optional<std::string> copy_output_to_clipboard(std::string_view text,
                                                    const ClipboardEnvironment& env = {});

}  // namespace korvel::tui::screens
