#include "korvel/storage/fs_ops.hpp"

#include <string>

#include "korvel/util/files.hpp"

namespace korvel::storage {

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool write_if_missing(const fs::path& path, std::string_view content) {
  if (path_exists(path)) return false;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  util::write_file_atomic(path, content);
  return true;
}

}  // namespace

bool write_json(const fs::path& path, const util::Json& data) {
  return write_if_missing(path, util::dump_json_pretty(data) + "\n");
}

bool create_gitignore(const fs::path& korvel_dir) {
  return write_if_missing(korvel_dir / ".gitignore", KORVEL_GITIGNORE_TEXT);
}

}  // namespace korvel::storage
