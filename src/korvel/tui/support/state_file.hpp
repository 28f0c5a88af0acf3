#pragma once

// The interface's remembered inputs, ".korvel/state.json": one JSON object whose members are
// named by screen id and hold that screen's last parameters. The file is read on every load and
// rewritten on every save; nothing is cached between calls.

#include <filesystem>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::tui::support {

namespace fs = std::filesystem;

// The whole state. A missing, unreadable or invalid file, or one whose top level is not an
// object, gives an empty object: screens then start from their defaults.
util::JsonObject load_state(const fs::path& state_path);
// Writes the state (two-space indentation, non-ASCII as itself, no final line feed), creating
// the parent directory; the file is replaced at once. Throws util::FileError.
void save_state(const fs::path& state_path, const util::JsonObject& state);

// The screen's member when it is an object, else an empty object.
util::JsonObject get_screen_state(const util::JsonObject& full_state, std::string_view screen_id);
// Replaces the screen's member (nothing of the old one is kept).
void set_screen_state(util::JsonObject& full_state, std::string_view screen_id, util::JsonObject params);

// The above on "{project_root}/.korvel/state.json"; what screens call. A corrupt file is replaced
// by one holding only the saved screen's member. save_screen_params throws util::FileError when
// the file cannot be written; the caller keeps its values on screen.
util::JsonObject load_screen_params(const fs::path& project_root, std::string_view screen_id);
void save_screen_params(const fs::path& project_root, std::string_view screen_id, util::JsonObject params);

}  // namespace korvel::tui::support
