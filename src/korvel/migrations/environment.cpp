/*
 * Works out where a project's Alembic environment lives from its ini file and checks that the
 * environment is all there. discover_environment reads the ini, takes the alembic section's
 * options through a small lookup that expands "%(here)s" and treats empty values as absent, and
 * resolves script_location and version_locations against the project root. split_version_locations
 * breaks the version_locations value apart under the three path_separator modes. complete() is the
 * check run on the finished result.
 */
#include "korvel/migrations/environment.hpp"

#include "korvel/migrations/errors.hpp"
#include "korvel/storage/init_ini.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::migrations {

namespace {

// An absolute value is kept as it is and a relative one is joined to `base`; both are normalized,
// so "migrations/./versions" becomes "migrations/versions".
fs::path under(const fs::path& base, const std::string& value) {
  const fs::path path{value};
  return (path.is_absolute() ? path : base / path).lexically_normal();
}

}  // namespace

// Root and versions directory must be directories; env.py, the template and the ini file need only
// exist.
bool AlembicEnvironment::complete() const {
  return util::path_is_dir(root) && util::path_is_dir(versions_dir) && util::path_exists(env_py) &&
         util::path_exists(script_template) && util::path_exists(ini_path);
}

std::vector<std::string> split_version_locations(std::string_view value,
                                                 const std::optional<std::string>& separator) {
  std::vector<std::string> parts;
  // With no separator, entries are split on runs of commas and whitespace, so "a, b  c" gives a, b
  // and c.
  if (!separator) {
    static const util::Regex k_runs(R"([,\s]+)");
    std::string_view rest = value;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      auto m = k_runs.search(rest, pos);
      std::size_t end = m ? m->start : rest.size();
      if (end > pos) parts.emplace_back(rest.substr(pos, end - pos));
      if (!m) break;
      // Skipping one character after an empty match keeps the loop moving forward even if the
      // pattern ever matched nothing.
      pos = m->end > m->start ? m->end : m->end + 1;
    }
  } else {
    // "os" becomes ":". An empty separator never splits, so the whole value becomes one trimmed
    // entry. With ";", " a ; ;b" gives a and b, because the blank middle entry is dropped.
    const std::string sep = *separator == "os" ? std::string(":") : *separator;
    std::size_t pos = 0;
    while (true) {
      std::size_t next = sep.empty() ? std::string_view::npos : value.find(sep, pos);
      std::string part =
          util::py_strip(value.substr(pos, next == std::string_view::npos ? next : next - pos));
      if (!part.empty()) parts.push_back(std::move(part));
      if (next == std::string_view::npos) break;
      pos = next + sep.size();
    }
  }
  return parts;
}

AlembicEnvironment discover_environment(const fs::path& project_root, const fs::path& configured_ini) {
  AlembicEnvironment env;
  env.ini_path =
      (configured_ini.is_absolute() ? configured_ini : project_root / configured_ini).lexically_normal();
  // Made absolute, so "%(here)s" always expands to an absolute directory.
  const fs::path ini_dir = util::absolute_path(env.ini_path).parent_path();

  std::optional<storage::IniDocument> document;
  if (util::path_exists(env.ini_path)) {
    std::string text;
    try {
      // A failed read is only logged and leaves `text` empty, which is then parsed in its place.
      text = util::read_file(env.ini_path);
    } catch (const std::exception& error) {
      util::log_best_effort("Alembic ini unreadable", "migrations.discover_environment",
                            env.ini_path.string(), error);
    }
    try {
      document = storage::IniDocument::parse(text, env.ini_path.string());
    } catch (const std::exception& error) {
      util::log_best_effort("Alembic ini does not parse", "migrations.discover_environment",
                            env.ini_path.string(), error);
      throw AlembicEnvironmentError();
    }
  }
  // Trimmed, "%(here)s" expanded; an empty value counts as absent.
  auto option = [&](std::string_view name) -> std::optional<std::string> {
    if (!document) return std::nullopt;
    std::optional<std::string> raw = document->get("alembic", name);
    if (!raw) return std::nullopt;
    std::string value = util::py_strip(util::replace_all(*raw, "%(here)s", ini_dir.string()));
    if (value.empty()) return std::nullopt;
    return value;
  };

  const std::optional<std::string> location = option("script_location");
  // script_location is resolved against the project root, not the ini file's directory. For root
  // /p and ini conf/alembic.ini, "migrations" gives /p/migrations, while no script_location gives
  // the absolute /p/conf.
  env.root = location ? under(project_root, *location) : ini_dir.lexically_normal();
  env.env_py = env.root / "env.py";
  env.script_template = env.root / "script.py.mako";

  if (auto locations = option("version_locations")) {
    for (const std::string& entry : split_version_locations(*locations, option("path_separator")))
      env.version_locations.push_back(under(project_root, entry));
  }
  // root/versions is added only after the options are read, so it is the fallback when
  // version_locations is absent or splits into no entries.
  if (env.version_locations.empty()) env.version_locations.push_back(env.root / "versions");
  env.versions_dir = env.version_locations.front();
  if (auto schema = option("version_table_schema")) env.version_table_schema = *schema;
  return env;
}

}  // namespace korvel::migrations
