#pragma once

// Paths of the project layout, relative to the project root.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view KORVEL_DIR_NAME = ".korvel";
inline constexpr std::string_view SHEET_FILE_SUFFIX = ".jsonl";

fs::path get_korvel_dir(const fs::path& project_root);
fs::path get_template_config_dir(const fs::path& project_root);
fs::path get_sqlalchemy_template_dir(const fs::path& project_root);
fs::path get_data_dir(const fs::path& project_root);
// ".korvel/data/{sheet_id}.jsonl"
fs::path get_sheet_data_path(const fs::path& project_root, std::string_view sheet_id);
fs::path get_sheet_jsonl_path(const fs::path& project_root, std::string_view sheet_id);
fs::path get_format_config_dir(const fs::path& project_root);
// "{output_dir}/logs"; a relative output directory is taken under the project root.
fs::path get_logs_dir(const fs::path& project_root, const fs::path& output_dir);
fs::path get_state_path(const fs::path& project_root);

// File identifier of a sheet that is not a configured known sheet: spaces, slashes and
// backslashes become "_", runs of "_" collapse, leading and trailing "_" go.
std::string normalize_sheet_name_for_file(std::string_view sheet_name);

}  // namespace korvel::storage
