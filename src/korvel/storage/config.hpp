#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::storage {

namespace fs = std::filesystem;

// Section [paths]. Relative paths are taken relative to the project root by their users.
struct KorvelPathsConfig {
  fs::path output_dir = ".korvel/output";
  fs::path xlsx_file = ".korvel/output/schema.xlsx";
  fs::path template_config_dir = ".korvel/template-config";
  fs::path ssot_data_dir = ".korvel/data";
  fs::path alembic_ini_file = "alembic/alembic.ini";
  bool operator==(const KorvelPathsConfig&) const = default;
};

// Section [sync].
struct KorvelSyncConfig {
  std::vector<std::string> ignore_sheets = {"tech.schemaLegend"};
  // Each one compiles; a sheet is skipped when the pattern matches from its first character.
  std::vector<std::string> ignore_patterns;
  bool operator==(const KorvelSyncConfig&) const = default;
};

// Section [xlsx].
struct KorvelXlsxConfig {
  std::string target = "google";  // "google" or "yandex"
  bool operator==(const KorvelXlsxConfig&) const = default;
};

// Section [database.validation].
struct KorvelDbValidationConfig {
  std::string dml_mode_default = "subset";  // "subset" or "strict"
  std::int64_t max_dml_diffs = 20;
  std::string default_schema = "public";
  bool operator==(const KorvelDbValidationConfig&) const = default;
};

// Section [database]. The password is kept in memory only; nothing here prints it.
struct KorvelDbConfig {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::vector<std::string> import_schemas = {"public"};
  KorvelDbValidationConfig validation;
  bool operator==(const KorvelDbConfig&) const = default;
};

// Choices of [generator.sqlalchemy]. Each value has one text form: the one the file spells
// and the model templates receive (see option_text).
enum class ModelMode { orm, core };
// Which foreign keys become relationship pairs: none, all, or all but those of junction tables
// (tables whose primary key columns are all foreign keys).
enum class RelationshipMode { none, exclude_junctions, all };
// How a domain's text becomes its package directory name.
enum class DomainDirNaming { snake_case, camel_case, pascal_case, preserve };
enum class ModelLayout { domain_per_dir_table_per_file };
enum class TypingImports { automatic, minimal, full };  // "auto", "minimal", "full"

std::string_view option_text(ModelMode value);
std::string_view option_text(RelationshipMode value);
std::string_view option_text(DomainDirNaming value);
std::string_view option_text(ModelLayout value);
std::string_view option_text(TypingImports value);

// Section [generator.sqlalchemy], checked when the file is loaded: every choice is one of its
// enum's values.
struct KorvelGeneratorSqlalchemyConfig {
  fs::path output_dir = ".korvel/output/models";
  fs::path template_dir = ".korvel/sqlalchemy-templates";
  bool include_comments = true;
  ModelMode model_mode = ModelMode::orm;
  RelationshipMode relationship_mode = RelationshipMode::exclude_junctions;
  std::string common_dir_name = "common";
  DomainDirNaming domain_dir_naming = DomainDirNaming::snake_case;
  ModelLayout layout = ModelLayout::domain_per_dir_table_per_file;
  bool emit_init_imports = true;
  TypingImports emit_typing_imports = TypingImports::automatic;
  bool emit_sequences = true;
  bool include_domain_init = false;
  std::string base_class = "Base";
  std::optional<std::string> base_import;
  bool operator==(const KorvelGeneratorSqlalchemyConfig&) const = default;

  // The directories as used: a relative path is taken under `project_root`.
  fs::path output_dir_under(const fs::path& project_root) const;
  fs::path template_dir_under(const fs::path& project_root) const;
};

// Section [generator].
struct KorvelGeneratorConfig {
  KorvelGeneratorSqlalchemyConfig sqlalchemy;
  bool operator==(const KorvelGeneratorConfig&) const = default;
};

// Section [tui]. No enabled_screens (also an empty list in the file) means every screen.
struct KorvelTuiConfig {
  std::optional<std::vector<std::string>> enabled_screens;
  std::vector<std::string> disabled_screens;
  bool operator==(const KorvelTuiConfig&) const = default;
};

struct KorvelAlembicConfig {
  fs::path ini_path;
};

struct KorvelSsotConfig {
  fs::path data_dir;
};

// The whole .korvel/config.toml as one value.
struct KorvelToolConfig {
  KorvelPathsConfig paths;
  KorvelSyncConfig sync;
  KorvelXlsxConfig xlsx;
  KorvelDbConfig database;
  KorvelGeneratorConfig generator;
  KorvelTuiConfig tui;

  bool operator==(const KorvelToolConfig&) const = default;

  // Derived views for callers.
  const std::vector<std::string>& ignored_sheets() const { return sync.ignore_sheets; }
  const std::vector<std::string>& ignored_patterns() const { return sync.ignore_patterns; }
  const fs::path& output_dir() const { return paths.output_dir; }
  const fs::path& effective_xlsx_path() const { return paths.xlsx_file; }
  const std::string& target() const { return xlsx.target; }
  const fs::path& template_config_dir() const { return paths.template_config_dir; }
  const KorvelDbConfig& db() const { return database; }
  const KorvelDbValidationConfig& db_validation() const { return database.validation; }
  const KorvelGeneratorConfig& codegen() const { return generator; }
  KorvelAlembicConfig alembic() const { return {paths.alembic_ini_file}; }
  KorvelSsotConfig ssot() const { return {paths.ssot_data_dir}; }

  // Plain mapping: "ignored_sheets", "ignored_patterns", "output_dir", "xlsx_path",
  // "template_config_dir", "target", "codegen" -> {"sqlalchemy": {...}}. No database settings.
  util::Json model_dump_public() const;
};

// The mapping form of a configuration; a mapping is passed through unchanged.
util::Json as_config_mapping(const KorvelToolConfig& config);
util::Json as_config_mapping(const util::Json& mapping);

// The configuration file exists but is invalid. `what()` is the message alone.
class ConfigError : public std::runtime_error {
 public:
  ConfigError(fs::path path, std::string message);
  const fs::path& path() const { return m_path; }
  const std::string& message() const { return m_message; }
  // "{path}: {message}".
  std::string format_for_cli() const;

 private:
  fs::path m_path;
  std::string m_message;
};

struct ConfigWarning {
  std::string message;
  bool operator==(const ConfigWarning&) const = default;
};

struct ConfigLoadResult {
  KorvelToolConfig config;
  std::vector<ConfigWarning> warnings;
};

// Root keys of earlier file layouts; rejected.
inline constexpr std::string_view LEGACY_ROOT_KEYS[] = {
    "db",        "ssot",       "target",        "alembic",        "codegen",          "version",
    "xlsx_path", "output_dir", "db_validation", "ignored_sheets", "ignored_patterns", "template_config_dir"};

// "{project_root}/.korvel/config.toml".
fs::path get_config_path(const fs::path& project_root);

// The text written for a new project.
const std::string& default_config_toml();

// Writes the default text when the file is missing (creating the directory); an existing file
// is never touched. Returns the path. Throws util::FileError.
fs::path ensure_default_config_file(const fs::path& project_root);

// Loads and checks the configuration of `project_root` (empty: the current directory). A
// missing file gives the defaults. Throws ConfigError for an invalid file. With `use_cache`,
// results are remembered per root (16 roots, least recently used dropped first) and reused
// without reading the file again; failures are not remembered. Safe to call from any thread.
ConfigLoadResult load_config(const fs::path& project_root = {}, bool use_cache = true);

// Forgets every remembered configuration.
void clear_config_cache();

// "Warning: {message}" per warning on standard error.
void print_config_warnings(const std::vector<ConfigWarning>& warnings);

}  // namespace korvel::storage
