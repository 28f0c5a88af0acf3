/*
 * Keeps each screen's parameters in one shared JSON file, always read and written whole.
 * load_screen_params parses the file and picks one screen's object. save_screen_params parses it
 * again, replaces that screen's member and writes the full object back. Read failures turn into an
 * empty object, and only writing throws.
 */
#include "korvel/tui/support/state_file.hpp"

#include <system_error>

#include "korvel/storage/layout.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::tui::support {

util::JsonObject load_state(const fs::path& state_path) {
  std::error_code ec;
  // An error while checking existence counts as absent, giving the empty state.
  if (!fs::exists(state_path, ec)) return {};
  try {
    util::Json parsed = util::parse_json(util::read_file(state_path));
    if (!parsed.is_object()) return {};
    return std::move(parsed.as_object());
  } catch (const std::exception& error) {
    // The failure is logged rather than raised, so a damaged file never keeps a screen from
    // opening.
    util::log_best_effort("State file ignored", "tui.state.load", state_path.string(), error);
    return {};
  }
}

void save_state(const fs::path& state_path, const util::JsonObject& state) {
  std::error_code ec;
  fs::create_directories(state_path.parent_path(), ec);
  // A directory failure is reported as util::FileError, with an errno-style message, so callers
  // deal with one exception type.
  if (ec)
    throw util::FileError("[Errno " + std::to_string(ec.value()) + "] " + ec.message(),
                          state_path.parent_path());
  util::write_file_atomic(state_path, util::dump_json_pretty(util::Json(state)));
}

util::JsonObject get_screen_state(const util::JsonObject& full_state, std::string_view screen_id) {
  const util::Json* member = full_state.find(screen_id);
  if (!member || !member->is_object()) return {};
  return member->as_object();
}

void set_screen_state(util::JsonObject& full_state, std::string_view screen_id, util::JsonObject params) {
  full_state.set(std::string(screen_id), util::Json(std::move(params)));
}

util::JsonObject load_screen_params(const fs::path& project_root, std::string_view screen_id) {
  return get_screen_state(load_state(storage::get_state_path(project_root)), screen_id);
}

void save_screen_params(const fs::path& project_root, std::string_view screen_id, util::JsonObject params) {
  const fs::path path = storage::get_state_path(project_root);
  // Reading again just before writing keeps the other screens' members as they are on disk now.
  util::JsonObject state = load_state(path);
  set_screen_state(state, screen_id, std::move(params));
  save_state(path, state);
}

}  // namespace korvel::tui::support
