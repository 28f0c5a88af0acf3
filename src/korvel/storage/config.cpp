/*
 * Loads a project's .korvel/config.toml into a KorvelToolConfig. It stats the file, reads it,
 * rejects text that is not valid UTF-8, parses the TOML and refuses legacy root keys before
 * build_config walks the sections. Every section builder goes through for_known and the typed
 * read_* helpers, which write each failure to one shared Checker, so a bad file reports all its
 * errors in a single ConfigError instead of stopping at the first. A value that fails its check
 * leaves the field at its default, but any failure throws, so such a half-built value is never
 * returned. load_config puts the uncached loader behind a mutex-guarded, least-recently-used cache
 * keyed by the absolute root text; the rest of the file supplies the default file text, the
 * enum-to-text mapping and the public JSON mapping.
 */
#include "korvel/storage/config.hpp"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "korvel/storage/layout.hpp"
#include "korvel/storage/toml_text.hpp"
#include "korvel/util/config_utf8.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

using util::Json;
using util::JsonArray;
using util::JsonObject;

// Upper bound on the roots ConfigCache keeps; put drops entries from the least recently used end
// until the size is back at this number.
constexpr std::size_t k_cache_capacity = 16;

// The text pathlib gives for a path: repeated and trailing separators and "." parts dropped,
// "" becomes ".". Paths from the file are held in this form.
std::string pure_path_text(std::string_view text) {
  // Works on the raw text, not fs::path, so the stored form is the same on every platform and the
  // same whatever the caller typed. Example: "a//./b/" splits into "a", "", ".", "b", "" and
  // becomes "a/b".
  std::string out;
  const bool absolute = !text.empty() && text.front() == '/';
  // pathlib keeps exactly two leading slashes; one or three and more become one.
  const bool double_root =
      text.size() >= 2 && text[0] == '/' && text[1] == '/' && (text.size() == 2 || text[2] != '/');
  // Traces: "//x" gives "//x", "///x" gives "/x", and "/" alone keeps "/" because the root prefix
  // makes out non-empty.
  if (absolute) out = double_root ? "//" : "/";
  bool first = true;
  for (const std::string& part : util::split(text, '/')) {
    if (part.empty() || part == ".") continue;
    if (!first) out += '/';
    out += part;
    first = false;
  }
  // An empty or all-"." input such as "./." ends with nothing collected and is stored as ".".
  if (out.empty()) out = ".";
  return out;
}

// Collects every failure of one file, in field order, with its dotted location.
class Checker {
 public:
  // Each entry reads "location: reason". message joins them with "; ", for example
  // "paths.output_dir: Input should be a valid string; sync.ignore_sheets.1: Input should be a
  // valid string".
  void fail(const std::string& location, std::string reason) { m_errors.push_back(location + ": " + reason); }
  bool ok() const { return m_errors.empty(); }
  std::string message() const { return util::join(m_errors, "; "); }

 private:
  std::vector<std::string> m_errors;
};

// Root-level keys are checked with an empty parent, so they appear as "paths" and not ".paths".
std::string join_location(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// Reports keys of `table` that are not in `known`.
void check_unknown_keys(const toml::table& table, std::initializer_list<std::string_view> known,
                        const std::string& location, Checker& checker) {
  for (const auto& [key, node] : table) {
    (void)node;
    // Compares the key text only. A known key with a wrong type is reported by its reader, not
    // here.
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
      checker.fail(join_location(location, key.str()), "Extra inputs are not permitted");
    }
  }
}

std::optional<std::string> read_string(const toml::node& node, const std::string& location,
                                       Checker& checker) {
  // Only a TOML string is accepted. A number or boolean is not turned into text.
  if (const auto* value = node.as_string()) return value->get();
  checker.fail(location, "Input should be a valid string");
  return std::nullopt;
}

std::optional<std::int64_t> read_integer(const toml::node& node, const std::string& location,
                                         Checker& checker) {
  // Accepts a TOML integer as is. A float is accepted only when it has no fractional part; any
  // other type fails.
  if (const auto* value = node.as_integer()) return value->get();
  if (const auto* value = node.as_floating_point()) {
    const double d = value->get();
    // A float with no fractional part is taken as that integer.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
      return static_cast<std::int64_t>(d);
    }
    checker.fail(location, "Input should be a valid integer, got a number with a fractional part");
    return std::nullopt;
  }
  checker.fail(location, "Input should be a valid integer");
  return std::nullopt;
}

std::optional<bool> read_bool(const toml::node& node, const std::string& location, Checker& checker) {
  if (const auto* value = node.as_boolean()) return value->get();
  checker.fail(location, "Input should be a valid boolean");
  return std::nullopt;
}

std::optional<std::vector<std::string>> read_string_list(const toml::node& node, const std::string& location,
                                                         Checker& checker) {
  const auto* array = node.as_array();
  if (array == nullptr) {
    checker.fail(location, "Input should be a valid list");
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool good = true;
  // Every item is checked, not just up to the first bad one, so each wrong element gets its own
  // indexed location, such as "database.import_schemas.2".
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto item = read_string(*array->get(i), location + "." + std::to_string(i), checker);
    if (item) {
      out.push_back(*item);
    } else {
      good = false;
    }
  }
  // Any bad element discards the whole list, so the field keeps its default and no partial list is
  // stored.
  if (!good) return std::nullopt;
  return out;
}

const toml::table* read_table(const toml::node& node, const std::string& location, Checker& checker) {
  if (const auto* table = node.as_table()) return table;
  checker.fail(location, "Input should be a valid table");
  return nullptr;
}

// A text key with a fixed set of values; stored trimmed and (unless case matters) lower-cased.
enum class ChoiceCase { lower, keep };

std::optional<std::string> read_choice(const toml::node& node, const std::string& location,
                                       std::string_view key, std::vector<std::string> allowed,
                                       ChoiceCase choice_case, Checker& checker) {
  auto text = read_string(node, location, checker);
  if (!text) return std::nullopt;
  // Trimming and lower-casing happen before the comparison, so " Google " is accepted and stored
  // as "google".
  std::string value = util::py_strip(*text);
  if (choice_case == ChoiceCase::lower) value = util::py_lower(value);
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  // `allowed` is a by-value copy, so sorting it only orders the message: "target must be one of:
  // google, yandex". The message uses the bare key, while the location carries the dotted path.
  std::sort(allowed.begin(), allowed.end());
  checker.fail(location, std::string(key) + " must be one of: " + util::join(allowed, ", "));
  return std::nullopt;
}

// One value of an option's enum and the text that spells it in the file. A bad value's message
// lists the texts sorted, whatever the order of the table.
template <typename E>
struct Choice {
  std::string_view text;
  E value;
};

constexpr Choice<ModelMode> k_model_modes[] = {{"orm", ModelMode::orm}, {"core", ModelMode::core}};
constexpr Choice<RelationshipMode> k_relationship_modes[] = {
    {"none", RelationshipMode::none},
    {"exclude_junctions", RelationshipMode::exclude_junctions},
    {"all", RelationshipMode::all}};
constexpr Choice<DomainDirNaming> k_domain_dir_namings[] = {{"snake_case", DomainDirNaming::snake_case},
                                                            {"camel_case", DomainDirNaming::camel_case},
                                                            {"pascal_case", DomainDirNaming::pascal_case},
                                                            {"preserve", DomainDirNaming::preserve}};
constexpr Choice<ModelLayout> k_model_layouts[] = {
    {"domain_per_dir_table_per_file", ModelLayout::domain_per_dir_table_per_file}};
constexpr Choice<TypingImports> k_typing_imports[] = {
    {"auto", TypingImports::automatic}, {"minimal", TypingImports::minimal}, {"full", TypingImports::full}};

template <typename E, std::size_t N>
std::string_view text_of(const Choice<E> (&choices)[N], E value) {
  // Linear search over a few entries. Every enumerator declared for these enums appears in its
  // table, so the empty result only comes from a value outside the enum.
  for (const Choice<E>& choice : choices) {
    if (choice.value == value) return choice.text;
  }
  return {};
}

// A choice key read into its enum; the message for a bad value is read_choice's.
template <typename E, std::size_t N>
std::optional<E> read_enum(const toml::node& node, const std::string& location, std::string_view key,
                           const Choice<E> (&choices)[N], ChoiceCase choice_case, Checker& checker) {
  std::vector<std::string> allowed;
  // The accepted texts come from the same table that maps them back, so read_choice's check and
  // the lookup below can never disagree.
  for (const Choice<E>& choice : choices) allowed.emplace_back(choice.text);
  const std::optional<std::string> text =
      read_choice(node, location, key, std::move(allowed), choice_case, checker);
  if (!text) return std::nullopt;
  for (const Choice<E>& choice : choices) {
    // Compares with the normalized text that read_choice returned; with ChoiceCase::lower the
    // table texts must themselves be lower case to match.
    if (choice.text == *text) return choice.value;
  }
  return std::nullopt;
}

template <typename T>
void assign(T& field, std::optional<T> value) {
  // An empty value leaves the field untouched, so a failed read keeps the default while the
  // Checker records why.
  if (value) field = std::move(*value);
}

template <typename T>
void assign(std::optional<T>& field, std::optional<T> value) {
  // Chosen for optional fields, such as database.port, so that a present value fills the optional
  // and a failed read leaves it unset.
  if (value) field = std::move(*value);
}

void assign_path(fs::path& field, std::optional<std::string> value) {
  // Paths are stored in the pure_path_text form, so "out//models/" from the file becomes
  // "out/models".
  if (value) field = pure_path_text(*value);
}

// Calls `handle(key, node, location)` for each known key present in `table`.
template <typename F>
void for_known(const toml::table& table, std::initializer_list<std::string_view> known,
               const std::string& location, Checker& checker, F handle) {
  // Goes through the known list, not the table, so errors come out in declared field order
  // whatever the order in the file. Unknown keys are reported after them.
  for (std::string_view key : known) {
    if (const toml::node* node = table.get(key)) handle(key, *node, join_location(location, key));
  }
  check_unknown_keys(table, known, location, checker);
}

void build_paths(const toml::table& table, KorvelPathsConfig& out, Checker& checker) {
  for_known(table, {"output_dir", "xlsx_file", "template_config_dir", "ssot_data_dir", "alembic_ini_file"},
            "paths", checker, [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // Every [paths] key is a string, so one read serves all five. A non-string value
              // records an error and leaves that path at its default.
              auto value = read_string(node, loc, checker);
              if (key == "output_dir") assign_path(out.output_dir, value);
              if (key == "xlsx_file") assign_path(out.xlsx_file, value);
              if (key == "template_config_dir") assign_path(out.template_config_dir, value);
              if (key == "ssot_data_dir") assign_path(out.ssot_data_dir, value);
              if (key == "alembic_ini_file") assign_path(out.alembic_ini_file, value);
            });
}

void build_sync(const toml::table& table, KorvelSyncConfig& out, Checker& checker) {
  for_known(table, {"ignore_sheets", "ignore_patterns"}, "sync", checker,
            [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // Both keys are string lists. ignore_sheets is stored as read, while ignore_patterns
              // must also compile.
              auto value = read_string_list(node, loc, checker);
              if (key == "ignore_sheets") {
                assign(out.ignore_sheets, std::move(value));
                return;
              }
              if (!value) return;
              // The compiled Regex is only a test and is thrown away. The first pattern that fails
              // to compile records one error, for example "sync.ignore_patterns:
              // sync.ignore_patterns[2] invalid regex: ...", and the stored list keeps its
              // default.
              for (std::size_t i = 0; i < value->size(); ++i) {
                try {
                  util::Regex compiled((*value)[i]);
                } catch (const util::RegexError& error) {
                  checker.fail(
                      loc, "sync.ignore_patterns[" + std::to_string(i) + "] invalid regex: " + error.what());
                  return;
                }
              }
              out.ignore_patterns = std::move(*value);
            });
}

void build_xlsx(const toml::table& table, KorvelXlsxConfig& out, Checker& checker) {
  for_known(
      table, {"target"}, "xlsx", checker,
      [&](std::string_view key, const toml::node& node, const std::string& loc) {
        // The target is lower-cased, so "YANDEX" is stored as "yandex". This is the same pair of
        // values that the xlsx command accepts.
        assign(out.target, read_choice(node, loc, key, {"google", "yandex"}, ChoiceCase::lower, checker));
      });
}

void build_validation(const toml::table& table, KorvelDbValidationConfig& out, Checker& checker) {
  for_known(table, {"dml_mode_default", "max_dml_diffs", "default_schema"}, "database.validation", checker,
            [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // There are only three known keys, so the final else handles default_schema.
              if (key == "dml_mode_default") {
                assign(out.dml_mode_default,
                       read_choice(node, loc, key, {"subset", "strict"}, ChoiceCase::lower, checker));
              } else if (key == "max_dml_diffs") {
                assign(out.max_dml_diffs, read_integer(node, loc, checker));
              } else {
                assign(out.default_schema, read_string(node, loc, checker));
              }
            });
}

void build_database(const toml::table& table, KorvelDbConfig& out, Checker& checker) {
  for_known(table, {"host", "port", "database", "user", "password", "import_schemas", "validation"},
            "database", checker, [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // The port is read with read_integer, so 5432.0 is taken as 5432. The other database
              // strings go through the shared branch.
              if (key == "port") {
                assign(out.port, read_integer(node, loc, checker));
              } else if (key == "import_schemas") {
                assign(out.import_schemas, read_string_list(node, loc, checker));
              } else if (key == "validation") {
                // The nested table sets its own "database.validation" location, which matches the
                // `loc` built here.
                if (const auto* sub = read_table(node, loc, checker)) {
                  build_validation(*sub, out.validation, checker);
                }
              } else {
                auto value = read_string(node, loc, checker);
                if (key == "host") assign(out.host, std::move(value));
                if (key == "database") assign(out.database, std::move(value));
                if (key == "user") assign(out.user, std::move(value));
                if (key == "password") assign(out.password, std::move(value));
              }
            });
}

void build_sqlalchemy(const toml::table& table, KorvelGeneratorSqlalchemyConfig& out, Checker& checker) {
  for_known(table,
            {"output_dir", "template_dir", "include_comments", "model_mode", "relationship_mode",
             "common_dir_name", "domain_dir_naming", "layout", "emit_init_imports", "emit_typing_imports",
             "emit_sequences", "include_domain_init", "base_class", "base_import"},
            "generator.sqlalchemy", checker,
            [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // Most choices are lower-cased before matching. layout is read with
              // ChoiceCase::keep, so it must match "domain_per_dir_table_per_file" exactly, case
              // included.
              auto choice = [&](const auto& choices) {
                return read_enum(node, loc, key, choices, ChoiceCase::lower, checker);
              };
              if (key == "output_dir") {
                assign_path(out.output_dir, read_string(node, loc, checker));
              } else if (key == "template_dir") {
                assign_path(out.template_dir, read_string(node, loc, checker));
              } else if (key == "include_comments") {
                assign(out.include_comments, read_bool(node, loc, checker));
              } else if (key == "model_mode") {
                assign(out.model_mode, choice(k_model_modes));
              } else if (key == "relationship_mode") {
                assign(out.relationship_mode, choice(k_relationship_modes));
              } else if (key == "common_dir_name") {
                assign(out.common_dir_name, read_string(node, loc, checker));
              } else if (key == "domain_dir_naming") {
                assign(out.domain_dir_naming, choice(k_domain_dir_namings));
              } else if (key == "layout") {
                assign(out.layout, read_enum(node, loc, key, k_model_layouts, ChoiceCase::keep, checker));
              } else if (key == "emit_init_imports") {
                assign(out.emit_init_imports, read_bool(node, loc, checker));
              } else if (key == "emit_typing_imports") {
                assign(out.emit_typing_imports, choice(k_typing_imports));
              } else if (key == "emit_sequences") {
                assign(out.emit_sequences, read_bool(node, loc, checker));
              } else if (key == "include_domain_init") {
                assign(out.include_domain_init, read_bool(node, loc, checker));
              } else if (key == "base_class") {
                assign(out.base_class, read_string(node, loc, checker));
              } else if (key == "base_import") {
                assign(out.base_import, read_string(node, loc, checker));
              }
            });
}

void build_tui(const toml::table& table, KorvelTuiConfig& out, Checker& checker) {
  for_known(table, {"enabled_screens", "disabled_screens"}, "tui", checker,
            [&](std::string_view key, const toml::node& node, const std::string& loc) {
              auto value = read_string_list(node, loc, checker);
              // disabled_screens is stored even when empty. An empty enabled_screens list leaves
              // the optional unset, which the header defines as every screen.
              if (key == "disabled_screens") {
                assign(out.disabled_screens, std::move(value));
              } else if (value && !value->empty()) {
                // Only reached with a non-empty list, so enabled_screens is never stored as an
                // empty vector.
                out.enabled_screens = std::move(*value);
              }
            });
}

KorvelToolConfig build_config(const toml::table& root, Checker& checker) {
  KorvelToolConfig config;
  for_known(root, {"paths", "sync", "xlsx", "database", "generator", "tui"}, "", checker,
            [&](std::string_view key, const toml::node& node, const std::string& loc) {
              // A section that is not a table, such as `paths = 1`, records "paths: Input should
              // be a valid table" and its fields keep their defaults.
              const toml::table* table = read_table(node, loc, checker);
              if (table == nullptr) return;
              if (key == "paths") build_paths(*table, config.paths, checker);
              if (key == "sync") build_sync(*table, config.sync, checker);
              if (key == "xlsx") build_xlsx(*table, config.xlsx, checker);
              if (key == "database") build_database(*table, config.database, checker);
              if (key == "tui") build_tui(*table, config.tui, checker);
              if (key == "generator") {
                // [generator] accepts only the sqlalchemy sub-table; any other key under it is
                // reported as an extra input.
                for_known(*table, {"sqlalchemy"}, "generator", checker,
                          [&](std::string_view, const toml::node& sub, const std::string& sub_loc) {
                            if (const auto* t = read_table(sub, sub_loc, checker)) {
                              build_sqlalchemy(*t, config.generator.sqlalchemy, checker);
                            }
                          });
              }
            });
  return config;
}

std::string toml_error_text(const toml::parse_error& error) {
  std::string out(error.description());
  const auto& begin = error.source().begin;
  if (begin.line > 0) {
    out += " (at line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
  }
  return out;
}

ConfigLoadResult load_uncached(const fs::path& root) {
  const fs::path path = get_config_path(root);
  struct stat info {};
  // stat is used only to tell a missing file from one that cannot be reached, before any read is
  // tried.
  if (::stat(path.c_str(), &info) != 0) {
    // Only a file that is not there gives the defaults; an unreachable one is an error.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    // errno is saved before the strings are built, because those later calls may overwrite it.
    const int error = errno;
    throw ConfigError(
        path,
        "Failed to read config file: " +
            std::string(util::FileError("[Errno " + std::to_string(error) + "] " + std::strerror(error), path)
                            .what()));
  }

  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& error) {
    throw ConfigError(path, std::string("Failed to read config file: ") + error.what());
  }
  // Text that is not valid UTF-8 is rejected with the decoder's message, before the TOML parser
  // ever sees it.
  if (auto decode_error = util::utf8_decode_error_text(text)) {
    throw ConfigError(path, "Failed to read config file: " + *decode_error);
  }

  toml::table document;
  try {
    document = parse_toml(text, path.string());
  } catch (const toml::parse_error& error) {
    throw ConfigError(path, "Invalid TOML: " + toml_error_text(error));
  }

  std::vector<std::string> root_keys;
  for (const auto& [key, node] : document) {
    (void)node;
    root_keys.emplace_back(key.str());
  }
  // Keys are sorted so that, when several legacy keys are present, the error always names the
  // alphabetically first one.
  std::sort(root_keys.begin(), root_keys.end());
  for (const std::string& key : root_keys) {
    for (std::string_view legacy : LEGACY_ROOT_KEYS) {
      if (key == legacy) {
        // Legacy keys are checked before any section is built, so such a file fails with this one
        // message and no field errors.
        throw ConfigError(path, "Legacy key is not supported: " + key +
                                    ". Use canonical namespaces: paths.*, sync.*, xlsx.*, "
                                    "database.*, generator.sqlalchemy.*, tui.*");
      }
    }
  }

  Checker checker;
  KorvelToolConfig config = build_config(document, checker);
  // Every section has been checked by now. Any recorded failure throws with all messages together;
  // a clean file returns with no warnings.
  if (!checker.ok()) throw ConfigError(path, checker.message());
  return {std::move(config), {}};
}

// Remembered results per root, most recently used first.
class ConfigCache {
 public:
  std::optional<ConfigLoadResult> get(const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto found = m_index.find(key);
    if (found == m_index.end()) return std::nullopt;
    // splice moves the node without copying it and keeps its iterator valid, so m_index still
    // points at the entry. The value is returned as a copy made while the lock is held.
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return found->second->second;
  }

  void put(const std::string& key, const ConfigLoadResult& value) {
    std::lock_guard lock(m_mutex);
    auto found = m_index.find(key);
    if (found != m_index.end()) {
      // A concurrent first load got here first; keep its value so every caller sees one.
      m_entries.splice(m_entries.begin(), m_entries, found->second);
      return;
    }
    // A new entry goes to the front. Eviction takes from the back, removing the index entry first,
    // because back().first is the key that names it.
    m_entries.emplace_front(key, value);
    m_index[key] = m_entries.begin();
    while (m_entries.size() > k_cache_capacity) {
      m_index.erase(m_entries.back().first);
      m_entries.pop_back();
    }
  }

  void clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_index.clear();
  }

 private:
  using Entry = std::pair<std::string, ConfigLoadResult>;
  std::mutex m_mutex;
  std::list<Entry> m_entries;
  std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
};

ConfigCache& cache() {
  // A function-local static is created once, in a thread-safe way, on first use.
  static ConfigCache instance;
  return instance;
}

// Paths are dumped in the generic text form they were stored in.
std::string path_text(const fs::path& path) { return path.string(); }

}  // namespace

std::string_view option_text(ModelMode value) { return text_of(k_model_modes, value); }
std::string_view option_text(RelationshipMode value) { return text_of(k_relationship_modes, value); }
std::string_view option_text(DomainDirNaming value) { return text_of(k_domain_dir_namings, value); }
std::string_view option_text(ModelLayout value) { return text_of(k_model_layouts, value); }
std::string_view option_text(TypingImports value) { return text_of(k_typing_imports, value); }

fs::path KorvelGeneratorSqlalchemyConfig::output_dir_under(const fs::path& project_root) const {
  // An absolute path from the file is used as is; a relative one is joined under the root, for
  // example "out/models" under "/p" gives "/p/out/models".
  return output_dir.is_absolute() ? output_dir : project_root / output_dir;
}

// Same rule as output_dir_under, applied to the template directory.
fs::path KorvelGeneratorSqlalchemyConfig::template_dir_under(const fs::path& project_root) const {
  return template_dir.is_absolute() ? template_dir : project_root / template_dir;
}

ConfigError::ConfigError(fs::path path, std::string message)
    : std::runtime_error(message), m_path(std::move(path)), m_message(std::move(message)) {}

std::string ConfigError::format_for_cli() const { return m_path.string() + ": " + m_message; }

fs::path get_config_path(const fs::path& project_root) {
  return get_korvel_dir(project_root) / "config.toml";
}

const std::string& default_config_toml() {
  static const std::string text =
      "# Korvel configuration (local, DO NOT commit)\n"
      "\n"
      "[paths]\n"
      "output_dir = \".korvel/output\"\n"
      "xlsx_file = \".korvel/output/schema.xlsx\"\n"
      "template_config_dir = \".korvel/template-config\"\n"
      "ssot_data_dir = \".korvel/data\"\n"
      "alembic_ini_file = \"alembic/alembic.ini\"\n"
      "\n"
      "[sync]\n"
      "ignore_sheets = [\"tech.schemaLegend\"]\n"
      "ignore_patterns = []\n"
      "\n"
      "[xlsx]\n"
      "target = \"google\"\n"
      "\n"
      "[database]\n"
      "# host = \"localhost\"\n"
      "# port = 5432\n"
      "# database = \"dev_db\"\n"
      "# user = \"dev_user\"\n"
      "# password = \"sample_pw_01\"\n"
      "import_schemas = [\"public\"]\n"
      "\n"
      "[database.validation]\n"
      "default_schema = \"public\"\n"
      "dml_mode_default = \"subset\"\n"
      "max_dml_diffs = 20\n"
      "\n"
      "[generator.sqlalchemy]\n"
      "output_dir = \".korvel/output/models\"\n"
      "template_dir = \".korvel/sqlalchemy-templates\"\n"
      "include_comments = true\n"
      "model_mode = \"orm\"\n"
      "relationship_mode = \"exclude_junctions\"\n"
      "common_dir_name = \"common\"\n"
      "domain_dir_naming = \"snake_case\"\n"
      "layout = \"domain_per_dir_table_per_file\"\n"
      "emit_init_imports = true\n"
      "emit_typing_imports = \"auto\"\n"
      "emit_sequences = true\n"
      "include_domain_init = false\n"
      "base_class = \"Base\"\n"
      "# base_import = \"mypackage.db.models\"\n"
      "\n"
      "[tui]\n"
      "enabled_screens = []\n"
      "disabled_screens = []\n";
  return text;
}

fs::path ensure_default_config_file(const fs::path& project_root) {
  const fs::path path = get_config_path(project_root);
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as an existing file, even one whose
  // target is missing, and is left alone.
  if (fs::exists(fs::symlink_status(path, ec))) return path;
  fs::create_directories(path.parent_path());
  // Written only when nothing is at the path, so an existing configuration is never replaced.
  util::write_file_atomic(path, default_config_toml());
  return path;
}

ConfigLoadResult load_config(const fs::path& project_root, bool use_cache) {
  // An empty argument means the current directory. The absolute path text is the cache key, so a
  // relative and an absolute spelling of the same root share one entry.
  const fs::path root = util::absolute_path(project_root.empty() ? fs::current_path() : project_root);
  // Bypasses the cache completely: nothing is looked up and nothing is stored.
  if (!use_cache) return load_uncached(root);
  const std::string key = root.string();
  if (auto cached = cache().get(key)) return std::move(*cached);
  // If this throws, nothing is stored, so the next call reads the file again.
  ConfigLoadResult result = load_uncached(root);
  cache().put(key, result);
  // Return what the cache holds, so concurrent first loads agree on one value.
  if (auto cached = cache().get(key)) return std::move(*cached);
  // Only reached when the entry was evicted between put and get; the freshly loaded value is
  // returned instead.
  return result;
}

void clear_config_cache() { cache().clear(); }

void print_config_warnings(const std::vector<ConfigWarning>& warnings) {
  for (const ConfigWarning& warning : warnings) {
    // Each warning goes to standard error on its own line, prefixed with "Warning: ".
    std::fprintf(stderr, "Warning: %s\n", warning.message.c_str());
  }
}

util::Json KorvelToolConfig::model_dump_public() const {
  auto strings = [](const std::vector<std::string>& items) {
    JsonArray out;
    for (const auto& item : items) out.emplace_back(item);
    return Json(std::move(out));
  };
  const auto& sa = generator.sqlalchemy;
  // Enum fields are dumped through option_text, so TypingImports::automatic appears as "auto". An
  // unset base_import becomes JSON null.
  JsonObject sqlalchemy{
      {"output_dir", path_text(sa.output_dir)},
      {"template_dir", path_text(sa.template_dir)},
      {"include_comments", sa.include_comments},
      {"model_mode", std::string(option_text(sa.model_mode))},
      {"relationship_mode", std::string(option_text(sa.relationship_mode))},
      {"common_dir_name", sa.common_dir_name},
      {"domain_dir_naming", std::string(option_text(sa.domain_dir_naming))},
      {"layout", std::string(option_text(sa.layout))},
      {"emit_init_imports", sa.emit_init_imports},
      {"emit_typing_imports", std::string(option_text(sa.emit_typing_imports))},
      {"emit_sequences", sa.emit_sequences},
      {"include_domain_init", sa.include_domain_init},
      {"base_class", sa.base_class},
      {"base_import", sa.base_import ? Json(*sa.base_import) : Json(nullptr)},
  };
  // Keys are renamed for callers (sync.ignore_sheets becomes "ignored_sheets", paths.xlsx_file
  // becomes "xlsx_path", generator becomes "codegen"). The database section, password included, is
  // left out.
  return JsonObject{
      {"ignored_sheets", strings(sync.ignore_sheets)},
      {"ignored_patterns", strings(sync.ignore_patterns)},
      {"output_dir", path_text(paths.output_dir)},
      {"xlsx_path", path_text(paths.xlsx_file)},
      {"template_config_dir", path_text(paths.template_config_dir)},
      {"target", xlsx.target},
      {"codegen", JsonObject{{"sqlalchemy", std::move(sqlalchemy)}}},
  };
}

util::Json as_config_mapping(const KorvelToolConfig& config) { return config.model_dump_public(); }

// A mapping is returned as it came, so either form can be passed where a mapping is wanted.
util::Json as_config_mapping(const util::Json& mapping) { return mapping; }

}  // namespace korvel::storage
