#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::storage {

enum class InitMode { create, repair, force };
// "create", "repair", "force".
std::string_view init_mode_name(InitMode mode);
std::optional<InitMode> parse_init_mode(std::string_view name);

enum class InitResult { initialized, already_initialized, repaired, forced };
// "initialized", "already_initialized", "repaired", "forced".
std::string_view init_result_name(InitResult result);

inline constexpr std::string_view DEFAULT_ALEMBIC_INI_PATH = "alembic/alembic.ini";
inline constexpr std::string_view CONFIG_SECTION_PATHS = "paths";
inline constexpr std::string_view CONFIG_KEY_ALEMBIC_INI_FILE = "alembic_ini_file";
inline constexpr std::string_view ALEMBIC_INI_CONFIG_FIELD = "paths.alembic_ini_file";
inline constexpr std::string_view ALEMBIC_INI_ABSOLUTE_PATH_ERROR =
    "paths.alembic_ini_file must be a relative path inside project root; absolute paths are not "
    "allowed";
inline constexpr std::string_view ALEMBIC_INI_OUTSIDE_ROOT_ERROR =
    "paths.alembic_ini_file must resolve inside project root";

// The template-configuration files init manages, in check order.
inline constexpr std::string_view TEMPLATE_CONFIG_FILES[] = {
    "sheet_meta.json",        "validation_rules.json",
    "reference_formats.json", "styles.json",
    "cell_formulas.json",     "conditional_formatting.json",
    "tech_ref.json",          "tech_schema_legend.json",
    "domains_default.json",   "tech_enums_default.json"};

// "create" found init-managed files that need --repair or --force.
class InitRepairRequiredError : public std::runtime_error {
 public:
  explicit InitRepairRequiredError(std::vector<std::filesystem::path> invalid_paths);
  // In the order the checks found them.
  const std::vector<std::filesystem::path>& invalid_paths() const { return m_invalid_paths; }

 private:
  std::vector<std::filesystem::path> m_invalid_paths;
};

// The Alembic ini file cannot be used: "Invalid alembic.ini at {path}: {reason}. Fix
// [alembic].script_location.".
class AlembicIniError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Makes `project_root` a project (see the modes) and says what it did. `alembic_ini_path` is
// the --alembic-ini value; it is checked before anything is created. Holds the project lock
// while it writes.
// Throws InitRepairRequiredError; ProjectLockedError; ConfigError for an unusable ini path or an invalid
// configuration; AlembicIniError; util::FileError and std::filesystem errors for the file
// system.
InitResult initialize_project(const std::filesystem::path& project_root, InitMode mode = InitMode::create,
                              const std::optional<std::string>& alembic_ini_path = std::nullopt);

// --- Building blocks, also used by the terminal UI and tests ---

// True when the file reads as UTF-8 and parses as JSON; logs the failure at debug level.
bool is_valid_json(const std::filesystem::path& path);

// The ini path rule: `ini_path` must be relative and, with links and ".." resolved, lie inside
// the resolved project root. Returns the resolved absolute path. Throws ConfigError (carrying
// `config_path`).
std::filesystem::path resolve_managed_alembic_ini_path(const std::filesystem::path& project_root,
                                                       std::string_view ini_path,
                                                       const std::filesystem::path& config_path);

// Stores `alembic_ini_file = "{ini_path}"` in the [paths] section of the configuration text,
// leaving every other byte of the file as it was. Backslashes become "/"; a blank path
// changes nothing. Throws util::FileError.
void upsert_alembic_ini_path(const std::filesystem::path& config_path, std::string_view ini_path);

// The text edit behind upsert_alembic_ini_path.
std::string upsert_alembic_ini_path_text(std::string_view text, std::string_view ini_path);

// Init-managed files of an existing project that "create" refuses to keep, in check order.
std::vector<std::filesystem::path> invalid_managed_files(const std::filesystem::path& project_root);

// The directory named by [alembic] script_location of an ini file ("%(here)s" is the ini's
// directory; relative values are taken under it). Throws std::runtime_error kinds with the
// reason ("Missing 'script_location' in alembic.ini", ...).
std::filesystem::path resolve_script_location(const std::filesystem::path& ini_path);

// The alembic.ini text for a script location ("%(here)s", "%(here)s/../alembic", ...).
std::string alembic_ini_text(std::string_view script_location);

}  // namespace korvel::storage
