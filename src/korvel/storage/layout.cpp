/*
 * Builds the project's file paths by joining fixed directory names under the .korvel directory of
 * the project root, with each helper building on get_korvel_dir or get_data_dir. It also turns
 * free sheet names into file identifiers.
 */
#include "korvel/storage/layout.hpp"

namespace korvel::storage {

fs::path get_korvel_dir(const fs::path& project_root) { return project_root / KORVEL_DIR_NAME; }

fs::path get_template_config_dir(const fs::path& project_root) {
  return get_korvel_dir(project_root) / "template-config";
}

fs::path get_sqlalchemy_template_dir(const fs::path& project_root) {
  return get_korvel_dir(project_root) / "sqlalchemy-templates";
}

fs::path get_data_dir(const fs::path& project_root) { return get_korvel_dir(project_root) / "data"; }

fs::path get_sheet_data_path(const fs::path& project_root, std::string_view sheet_id) {
  return get_data_dir(project_root) / (std::string(sheet_id) + std::string(SHEET_FILE_SUFFIX));
}

// Same path as get_sheet_data_path; both names lead to the one .jsonl file.
fs::path get_sheet_jsonl_path(const fs::path& project_root, std::string_view sheet_id) {
  return get_sheet_data_path(project_root, sheet_id);
}

fs::path get_format_config_dir(const fs::path& project_root) { return get_data_dir(project_root) / "config"; }

fs::path get_logs_dir(const fs::path& project_root, const fs::path& output_dir) {
  // An absolute output directory is used as it is, and project_root is then ignored.
  fs::path base = output_dir.is_absolute() ? output_dir : project_root / output_dir;
  return base / "logs";
}

fs::path get_state_path(const fs::path& project_root) { return get_korvel_dir(project_root) / "state.json"; }

std::string normalize_sheet_name_for_file(std::string_view sheet_name) {
  std::string out;
  out.reserve(sheet_name.size());
  for (char c : sheet_name) {
    // '_' counts as a separator too, so an existing underscore merges with neighbouring spaces or
    // slashes into one '_'.
    bool separator = c == ' ' || c == '/' || c == '\\' || c == '_';
    if (separator) {
      if (out.empty() || out.back() != '_') out += '_';
    } else {
      out += c;
    }
  }
  // Trims leading and trailing '_': " a / b_" builds "_a_b_" and returns "a_b". A name made only
  // of separators returns an empty string.
  std::size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return {};
  std::size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

}  // namespace korvel::storage
