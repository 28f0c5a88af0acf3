#include "korvel/storage/init.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "korvel/storage/config.hpp"
#include "korvel/storage/fs_ops.hpp"
#include "korvel/storage/init_ini.hpp"
#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/storage/toml_text.hpp"
#include "korvel/util/config_utf8.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/resources.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

using util::Json;

constexpr std::string_view k_templates_resource_dir = "sqlalchemy_templates";
constexpr std::string_view k_scaffold_files[] = {"env.py", "script.py.mako", "utils.py"};

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Creates one directory level; an existing directory is fine, anything else in its place is
// an error ("[Errno 17] File exists: '...'").
void make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int error = errno;
  std::error_code ec;
  if (error == EEXIST && fs::is_directory(path, ec)) return;
  throw util::FileError("[Errno " + std::to_string(error) + "] " + std::strerror(error), path);
}

// Deletes a file (or link); a directory in its place is an error, never removed.
void remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int error = errno;
  std::error_code ec;
  const int reported = fs::is_directory(fs::symlink_status(path, ec)) ? EISDIR : error;
  throw util::FileError("[Errno " + std::to_string(reported) + "] " + std::strerror(reported), path);
}

// Python's Path.resolve(): links and ".." resolved; the path need not exist.
fs::path resolve_path(const fs::path& path) { return fs::weakly_canonical(util::absolute_path(path)); }

bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A best-effort check failed: one debug record, "{text}. operation=... entity=... reason=...".
void log_check_failure(std::string_view message, std::string_view operation, const fs::path& entity,
                       std::string_view type, std::string_view error) {
  if (!util::debug_enabled()) return;
  std::string text(message);
  if (!text.empty() && text.back() == '.') text.pop_back();
  util::log_debug(text + ". operation=" + std::string(operation) + " entity=" + entity.string() +
                  " reason=" + std::string(type) + ": " + std::string(error));
}

// The file as UTF-8 text, or nothing (logged) when it cannot be read.
std::optional<std::string> read_text_for_check(const fs::path& path, std::string_view message,
                                               std::string_view operation) {
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& error) {
    log_check_failure(message, operation, path, util::error_type_name(error), error.what());
    return std::nullopt;
  }
  if (auto decode_error = util::utf8_decode_error_text(text)) {
    log_check_failure(message, operation, path, "UnicodeDecodeError", *decode_error);
    return std::nullopt;
  }
  return text;
}

std::optional<Json> read_json_for_check(const fs::path& path, std::string_view message,
                                        std::string_view operation) {
  auto text = read_text_for_check(path, message, operation);
  if (!text) return std::nullopt;
  try {
    return util::parse_json(*text);
  } catch (const std::exception& error) {
    log_check_failure(message, operation, path, util::error_type_name(error), error.what());
    return std::nullopt;
  }
}

std::optional<toml::table> read_toml_for_check(const fs::path& path, std::string_view message,
                                               std::string_view operation) {
  auto text = read_text_for_check(path, message, operation);
  if (!text) return std::nullopt;
  try {
    return parse_toml(*text, path.string());
  } catch (const toml::parse_error& error) {
    log_check_failure(message, operation, path, "TOMLDecodeError", error.description());
    return std::nullopt;
  }
}

bool is_valid_sheet_meta(const fs::path& path) {
  auto document = read_json_for_check(path, "Failed to parse sheet meta during best-effort validation.",
                                      "storage.init.validate_sheet_meta");
  if (!document || !document->is_object()) return false;
  const Json* sheets = document->get("sheets");
  if (sheets == nullptr || !sheets->is_array()) return false;
  std::vector<std::pair<std::string, const util::JsonObject*>> by_id;
  for (const Json& entry : sheets->as_array()) {
    if (!entry.is_object()) continue;
    const Json* id = entry.get("id");
    if (id == nullptr || !id->is_string() || id->as_string().empty()) continue;
    auto found = std::find_if(by_id.begin(), by_id.end(),
                              [&](const auto& item) { return item.first == id->as_string(); });
    if (found != by_id.end()) {
      found->second = &entry.as_object();  // the last entry of an id wins
    } else {
      by_id.emplace_back(id->as_string(), &entry.as_object());
    }
  }
  auto entry_of = [&](std::string_view id) -> const util::JsonObject* {
    for (const auto& [key, entry] : by_id) {
      if (key == id) return entry;
    }
    return nullptr;
  };
  for (std::string_view id : KNOWN_SHEET_IDS) {
    if (entry_of(id) == nullptr) return false;
  }
  const util::JsonObject& indexes = *entry_of("tech.indexes");
  const Json* headers = indexes.find("headers");
  if (headers == nullptr || !headers->is_array()) return false;
  for (const Json& header : headers->as_array()) {
    if (header.is_string() && header.as_string() == "QualifiedTable") return false;
  }
  const Json* freeze = indexes.find("freeze_panes");
  if (freeze == nullptr || !freeze->is_string() || freeze->as_string() != "B2") return false;
  for (std::string_view id : KNOWN_SHEET_IDS_WITH_COLUMN_CLASSES) {
    const util::JsonObject& entry = *entry_of(id);
    if (!entry.contains("column_classes")) return false;
    if (!has_valid_known_sheet_column_classes(entry)) return false;
  }
  return true;
}

bool is_valid_validation_rules(const fs::path& path) {
  auto document = read_json_for_check(path, "Failed to parse validation rules during best-effort validation.",
                                      "storage.init.validate_validation_rules");
  if (!document || !document->is_object()) return false;
  const Json* rules = document->get("rules");
  if (rules == nullptr || !rules->is_array()) return false;
  bool has_indexes_rule = false;
  for (const Json& rule : rules->as_array()) {
    const Json* sheet = rule.get("sheet_id");
    if (sheet == nullptr || !sheet->is_string() || sheet->as_string() != "tech.indexes") continue;
    has_indexes_rule = true;
    const Json* source = rule.get("source");
    if (source != nullptr && source->is_object()) {
      const Json* source_sheet = source->get("sheet_id");
      if (source_sheet != nullptr && source_sheet->is_string() && source_sheet->as_string() == "tables") {
        return false;
      }
    }
  }
  return has_indexes_rule;
}

bool is_valid_styles(const fs::path& path) {
  auto document = read_json_for_check(path, "Failed to parse styles during best-effort validation.",
                                      "storage.init.validate_styles");
  if (!document || !document->is_object()) return false;
  const Json* widths = document->get("column_widths");
  if (widths == nullptr || !widths->is_object()) return false;
  const Json* indexes = widths->get("tech.indexes");
  return indexes != nullptr && indexes->is_object() && indexes->as_object().size() == 4;
}

// A TOML basic string holding `text`.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The text split into lines, each with its line break (the last may have none).
std::vector<std::string> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos + 1));
    pos = end + 1;
  }
  return lines;
}

std::string_view without_line_break(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void write_if_missing(const fs::path& path, std::string_view content, bool overwrite) {
  if (!overwrite && path_exists(path)) return;
  util::write_file_atomic(path, content);
}

std::string_view resource_text(std::string_view path) {
  auto data = resources::find(path);
  if (!data) throw std::runtime_error("Missing bundled resource: " + std::string(path));
  return *data;
}

void copy_sqlalchemy_templates(const fs::path& target_dir) {
  const auto files = resources::list(k_templates_resource_dir);
  if (files.empty()) {
    log_check_failure("Failed to access bundled SQLAlchemy templates; skipping copy.",
                      "storage.init.copy_sqlalchemy_templates.load_resource_root",
                      std::string(k_templates_resource_dir), "FileNotFoundError",
                      "no bundled templates in " + std::string(k_templates_resource_dir));
    return;
  }
  for (std::string_view resource : files) {
    const fs::path target = target_dir / resource.substr(k_templates_resource_dir.size() + 1);
    if (path_exists(target)) continue;  // user copies are never overwritten
    fs::create_directories(target.parent_path());
    util::write_file_atomic(target, *resources::find(resource));
  }
}

}  // namespace

InitRepairRequiredError::InitRepairRequiredError(std::vector<fs::path> invalid_paths)
    : std::runtime_error("Project has invalid init-managed files"),
      m_invalid_paths(std::move(invalid_paths)) {}

std::string_view init_mode_name(InitMode mode) {
  switch (mode) {
    case InitMode::create:
      return "create";
    case InitMode::repair:
      return "repair";
    case InitMode::force:
      return "force";
  }
  return "create";
}

std::optional<InitMode> parse_init_mode(std::string_view name) {
  if (name == "create") return InitMode::create;
  if (name == "repair") return InitMode::repair;
  if (name == "force") return InitMode::force;
  return std::nullopt;
}

std::string_view init_result_name(InitResult result) {
  switch (result) {
    case InitResult::initialized:
      return "initialized";
    case InitResult::already_initialized:
      return "already_initialized";
    case InitResult::repaired:
      return "repaired";
    case InitResult::forced:
      return "forced";
  }
  return "initialized";
}

bool is_valid_json(const fs::path& path) {
  return read_json_for_check(path, "Failed to validate JSON file in best-effort check.",
                             "storage.init.validate_json")
      .has_value();
}

fs::path resolve_managed_alembic_ini_path(const fs::path& project_root, std::string_view ini_path,
                                          const fs::path& config_path) {
  const fs::path candidate{std::string(ini_path)};
  if (candidate.is_absolute()) {
    throw ConfigError(config_path,
                      std::string(ALEMBIC_INI_ABSOLUTE_PATH_ERROR) + ": " + std::string(ini_path));
  }
  const fs::path root = resolve_path(project_root);
  const fs::path resolved = resolve_path(root / candidate);
  if (!is_inside(resolved, root)) {
    throw ConfigError(config_path, std::string(ALEMBIC_INI_OUTSIDE_ROOT_ERROR) + ": " +
                                       std::string(ini_path) + " (project_root=" + root.string() + ")");
  }
  return resolved;
}

std::string upsert_alembic_ini_path_text(std::string_view text, std::string_view ini_path) {
  const std::string normalized = util::replace_all(util::py_strip(ini_path), "\\", "/");
  if (normalized.empty()) return std::string(text);
  const std::string new_line = std::string(CONFIG_KEY_ALEMBIC_INI_FILE) + " = " + toml_quoted(normalized);

  static const util::Regex paths_header(R"(^\[paths\][ \t]*(#.*)?$)", util::RegexFlags::ignore_case);
  static const util::Regex any_header(R"(^[ \t]*\[[^\n]*\][ \t]*(#.*)?$)");
  static const util::Regex key_line(
      R"(^[ \t]*(?:alembic_ini_file|"alembic_ini_file"|'alembic_ini_file')[ \t]*=)");
  static const util::Regex simple_value(
      R"(^[ \t]*alembic_ini_file[ \t]*=[ \t]*(?:"[^"]*"|'[^']*')[ \t]*(#.*)?$)");

  std::vector<std::string> lines = split_lines_keep_ends(text);
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (paths_header.full_match(without_line_break(lines[i]))) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + "[paths]\n" + new_line + "\n";
  }
  std::size_t end = header + 1;
  while (end < lines.size() && !any_header.full_match(without_line_break(lines[end]))) ++end;

  bool replaced = false;
  for (std::size_t i = header + 1; i < end; ++i) {
    const std::string_view line = without_line_break(lines[i]);
    if (!key_line.match(line)) continue;
    // A trailing comment of a plain quoted value is kept; any other value form is replaced
    // whole, so the key never appears twice.
    std::string replacement = new_line;
    if (auto m = simple_value.full_match(line); m && (*m)[1]) replacement += " " + *(*m)[1];
    const bool crlf = lines[i].size() >= 2 && lines[i].compare(lines[i].size() - 2, 2, "\r\n") == 0;
    lines[i] = replacement + (crlf ? "\r\n" : "\n");
    replaced = true;
    break;
  }
  if (!replaced) {
    std::string& last = lines[end - 1];
    if (last.empty() || last.back() != '\n') last += '\n';
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), new_line + "\n");
    ++end;
  }
  std::string& last = lines[end - 1];
  if (last.empty() || last.back() != '\n') last += '\n';

  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

void upsert_alembic_ini_path(const fs::path& config_path, std::string_view ini_path) {
  std::string text;
  if (path_exists(config_path)) text = util::read_file(config_path);
  const std::string updated = upsert_alembic_ini_path_text(text, ini_path);
  if (updated == text && path_exists(config_path)) return;
  // A linked configuration is updated where it lives; the link stays.
  std::error_code ec;
  const fs::path target = fs::is_symlink(config_path, ec) ? fs::weakly_canonical(config_path) : config_path;
  util::write_file_atomic(target, updated);
}

fs::path resolve_script_location(const fs::path& ini_path) {
  std::string text;
  try {
    text = util::read_file(ini_path);
  } catch (const util::FileError&) {
    // An unreadable file reads as an empty document, which has no script location.
  }
  if (auto decode_error = util::utf8_decode_error_text(text)) throw std::runtime_error(*decode_error);
  const IniDocument document = IniDocument::parse(text, ini_path.string());
  const std::string value = util::py_strip(document.get("alembic", "script_location").value_or(""));
  if (!document.has_section("alembic") || value.empty()) {
    throw std::runtime_error("Missing 'script_location' in alembic.ini");
  }
  const fs::path ini_dir = util::absolute_path(ini_path).parent_path();
  const std::string expanded = util::replace_all(value, "%(here)s", ini_dir.string());
  if (expanded.find("://") != std::string::npos) {
    throw std::runtime_error("Invalid script_location in alembic.ini: " + expanded);
  }
  const fs::path location{expanded};
  return (location.is_absolute() ? location : ini_dir / location).lexically_normal();
}

std::string alembic_ini_text(std::string_view script_location) {
  const std::string location(script_location);
  return "# Alembic configuration generated by `korvel init`\n"
         "[alembic]\n"
         "script_location = " +
         location +
         "\n"
         "version_locations = " +
         location +
         "/versions\n"
         "version_table_schema = public\n"
         "path_separator = os\n"
         "prepend_sys_path = .\n"
         "sqlalchemy.url = postgresql+psycopg://USER:PASSWORD@localhost:5432/DBNAME\n"
         "\n"
         "[loggers]\n"
         "keys = root,sqlalchemy,alembic\n"
         "\n"
         "[handlers]\n"
         "keys = console\n"
         "\n"
         "[formatters]\n"
         "keys = generic\n"
         "\n"
         "[logger_root]\n"
         "level = WARNING\n"
         "handlers = console\n"
         "\n"
         "[logger_sqlalchemy]\n"
         "level = WARNING\n"
         "handlers =\n"
         "qualname = sqlalchemy.engine\n"
         "\n"
         "[logger_alembic]\n"
         "level = INFO\n"
         "handlers =\n"
         "qualname = alembic\n"
         "\n"
         "[handler_console]\n"
         "class = StreamHandler\n"
         "args = (sys.stderr,)\n"
         "level = NOTSET\n"
         "formatter = generic\n"
         "\n"
         "[formatter_generic]\n"
         "format = %(levelname)-5.5s [%(name)s] %(message)s\n"
         "datefmt = %H:%M:%S\n";
}

std::vector<fs::path> invalid_managed_files(const fs::path& project_root) {
  std::vector<fs::path> invalid;
  const fs::path root = util::absolute_path(project_root);
  const fs::path config_path = get_config_path(root);
  const fs::path template_dir = get_template_config_dir(root);

  bool config_valid = false;
  if (path_exists(config_path)) {
    config_valid = read_toml_for_check(config_path, "Failed to validate TOML config in best-effort check.",
                                       "storage.init.validate_config_toml")
                       .has_value();
    if (!config_valid) invalid.push_back(config_path);
  }

  struct Tested {
    std::string_view name;
    bool (*test)(const fs::path&);
  };
  const Tested tested[] = {{SHEET_META_FILE, is_valid_sheet_meta},
                           {VALIDATION_RULES_FILE, is_valid_validation_rules},
                           {STYLES_FILE, is_valid_styles}};
  for (const Tested& file : tested) {
    const fs::path path = template_dir / file.name;
    if (path_exists(path) && !file.test(path)) invalid.push_back(path);
  }
  for (std::string_view name : TEMPLATE_CONFIG_FILES) {
    if (name == SHEET_META_FILE || name == VALIDATION_RULES_FILE || name == STYLES_FILE) continue;
    const fs::path path = template_dir / name;
    if (path_exists(path) && !is_valid_json(path)) invalid.push_back(path);
  }

  const fs::path gitignore = get_korvel_dir(root) / ".gitignore";
  if (path_exists(gitignore)) {
    try {
      if (util::read_file(gitignore).empty()) invalid.push_back(gitignore);
    } catch (const std::exception& error) {
      log_check_failure("Failed to validate JSON file in best-effort check.", "storage.init.validate_json",
                        gitignore, util::error_type_name(error), error.what());
      invalid.push_back(gitignore);
    }
  }

  // The Alembic ini named by the configuration (a missing configuration names the default).
  std::optional<toml::table> config_table;
  if (!path_exists(config_path)) {
    config_table.emplace();
  } else if (config_valid) {
    config_table =
        read_toml_for_check(config_path, "Failed to read config for repair validation; continuing.",
                            "storage.init.load_config_for_repair_validation");
  }
  if (config_table) {
    std::string ini_setting(DEFAULT_ALEMBIC_INI_PATH);
    if (const auto* value = config_table->at_path("paths.alembic_ini_file").as_string()) {
      if (!util::is_blank(value->get())) ini_setting = util::py_strip(value->get());
    }
    fs::path ini;
    try {
      ini = resolve_managed_alembic_ini_path(root, ini_setting, config_path);
    } catch (const ConfigError& error) {
      log_check_failure("Invalid managed Alembic ini path in config.",
                        "storage.init.validate_alembic_ini_path", config_path, "ConfigError",
                        error.message());
      invalid.push_back(config_path);
      return invalid;
    } catch (const std::exception& error) {
      log_check_failure("Invalid managed Alembic ini path in config.",
                        "storage.init.validate_alembic_ini_path", config_path, util::error_type_name(error),
                        error.what());
      invalid.push_back(config_path);
      return invalid;
    }
    if (path_exists(ini)) {
      try {
        resolve_script_location(ini);
      } catch (const std::exception& error) {
        log_check_failure("Failed to validate Alembic ini in best-effort check.",
                          "storage.init.validate_alembic_ini", ini, util::error_type_name(error),
                          error.what());
        invalid.push_back(ini);
      }
    }
  }
  return invalid;
}

InitResult initialize_project(const fs::path& project_root, InitMode mode,
                              const std::optional<std::string>& alembic_ini_path) {
  const fs::path root = util::absolute_path(project_root);
  // A project being made has nothing to protect yet; repairing or forcing one that exists
  // waits for the other writers.
  const ProjectLock lock(root);
  const fs::path korvel_dir = get_korvel_dir(root);
  const fs::path config_path = get_config_path(root);
  const std::string requested_ini = alembic_ini_path.value_or("");

  // A bad --alembic-ini stops the run before anything exists on disk. The form checked is the
  // one stored (trimmed, "/" separators).
  if (!requested_ini.empty()) {
    const std::string normalized = util::replace_all(util::py_strip(requested_ini), "\\", "/");
    if (!normalized.empty()) resolve_managed_alembic_ini_path(root, normalized, config_path);
  }

  const bool existed = path_exists(korvel_dir);
  for (const fs::path& dir : {korvel_dir, get_template_config_dir(root), get_sqlalchemy_template_dir(root),
                              get_data_dir(root), korvel_dir / "output", korvel_dir / "output" / "logs"}) {
    make_dir(dir);
  }

  const std::vector<fs::path> invalid = existed ? invalid_managed_files(root) : std::vector<fs::path>{};
  if (mode == InitMode::create && !invalid.empty()) throw InitRepairRequiredError(invalid);

  std::vector<fs::path> to_delete;
  if (mode == InitMode::force) {
    to_delete.push_back(config_path);
    to_delete.push_back(korvel_dir / ".gitignore");
    for (std::string_view name : TEMPLATE_CONFIG_FILES)
      to_delete.push_back(get_template_config_dir(root) / name);
  } else if (mode == InitMode::repair) {
    to_delete = invalid;
  }
  std::sort(to_delete.begin(), to_delete.end());
  to_delete.erase(std::unique(to_delete.begin(), to_delete.end()), to_delete.end());
  for (const fs::path& path : to_delete) {
    remove_file(path);
  }

  ensure_default_config_file(root);
  if (!requested_ini.empty()) upsert_alembic_ini_path(config_path, requested_ini);

  KorvelToolConfig config = load_config(root, false).config;
  upsert_alembic_ini_path(config_path, util::replace_all(config.paths.alembic_ini_file.string(), "\\", "/"));
  config = load_config(root, false).config;

  const fs::path template_dir = get_template_config_dir(root);
  create_sheet_meta(template_dir);
  create_validation_rules(template_dir);
  create_reference_formats(template_dir);
  create_styles(template_dir);
  create_template_data(template_dir);
  create_cell_formulas(template_dir);
  create_conditional_formatting(template_dir);
  create_gitignore(korvel_dir);

  const fs::path ini =
      resolve_managed_alembic_ini_path(root, config.paths.alembic_ini_file.string(), config_path);
  fs::create_directories(ini.parent_path());

  const fs::path resolved_root = resolve_path(root);
  if (!path_exists(ini) || mode == InitMode::force) {
    const fs::path alembic_dir = resolved_root / "alembic";
    fs::create_directories(alembic_dir);
    const fs::path relative = alembic_dir.lexically_relative(ini.parent_path());
    const std::string location = relative == "." ? "%(here)s" : "%(here)s/" + relative.generic_string();
    util::write_file_atomic(ini, alembic_ini_text(location));
  }

  fs::path script_dir;
  try {
    script_dir = resolve_script_location(ini);
  } catch (const std::exception& error) {
    throw AlembicIniError("Invalid alembic.ini at " + ini.string() + ": " + error.what() +
                          ". Fix [alembic].script_location.");
  }

  // Scaffolding is written only inside the project: an ini that points elsewhere is the
  // user's own environment.
  bool needs_write = mode == InitMode::force || !path_exists(script_dir / "versions");
  for (std::string_view name : k_scaffold_files) needs_write = needs_write || !path_exists(script_dir / name);
  if (needs_write && !is_inside(resolve_path(script_dir), resolved_root)) {
    throw AlembicIniError("Invalid alembic.ini at " + ini.string() +
                          ": script_location resolves outside project root: " + script_dir.string() +
                          ". Fix [alembic].script_location.");
  }
  fs::create_directories(script_dir);
  make_dir(script_dir / "versions");
  for (std::string_view name : k_scaffold_files) {
    write_if_missing(script_dir / name, resource_text("alembic/" + std::string(name)),
                     mode == InitMode::force);
  }

  copy_sqlalchemy_templates(get_sqlalchemy_template_dir(root));

  switch (mode) {
    case InitMode::force:
      return InitResult::forced;
    case InitMode::repair:
      return invalid.empty() ? InitResult::already_initialized : InitResult::repaired;
    case InitMode::create:
      break;
  }
  return existed ? InitResult::already_initialized : InitResult::initialized;
}

}  // namespace korvel::storage
