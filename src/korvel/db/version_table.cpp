/*
 * Starts from the default version table and overrides only its schema, taken from a non-blank
 * value in the Alembic ini file. Any exception is logged and the defaults are kept.
 */
#include "korvel/db/version_table.hpp"

#include <exception>

#include "korvel/storage/config.hpp"
#include "korvel/storage/init_ini.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::db {

VersionTable project_version_table(const std::filesystem::path& project_root) {
  VersionTable table;
  std::filesystem::path ini;
  try {
    ini = storage::load_config(project_root).config.paths.alembic_ini_file;
    // A relative ini path is taken under the project root.
    if (ini.is_relative()) ini = project_root / ini;
    // A missing ini file gives the defaults without logging.
    if (!util::path_exists(ini)) return table;
    const storage::IniDocument document = storage::IniDocument::parse(util::read_file(ini), ini.string());
    if (auto schema = document.get("alembic", "version_table_schema")) {
      std::string value = util::py_strip(*schema);
      if (!value.empty()) table.schema = value;
    }
  } catch (const std::exception& error) {
    util::log_best_effort("Alembic version table schema unreadable", "db.project_version_table", ini.string(),
                          error);
  }
  return table;
}

}  // namespace korvel::db
