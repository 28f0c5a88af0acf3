#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/db/connection.hpp"
#include "korvel/migrations/environment.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/migrations/python_bridge.hpp"
#include "korvel/migrations/revision_cache.hpp"
#include "korvel/migrations/revisions.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/parallel.hpp"

namespace korvel::migrations {

// The one gateway to a project's Alembic environment, shared by `korvel migrations` and the
// terminal UI. Files are read again on every call; the only thing kept between calls is the
// Python bridge, started on first need and ended with the object. Every method throws the
// AlembicError kinds with messages fit for the user.
class AlembicAPI {
 public:
  AlembicAPI(fs::path project_root, storage::KorvelToolConfig config);
  ~AlembicAPI();
  AlembicAPI(const AlembicAPI&) = delete;
  AlembicAPI& operator=(const AlembicAPI&) = delete;

  // Receives one line (without a "Warning: " prefix) each time the revisions are read from the
  // files because the engine could not load them; without a handler the reason is only logged.
  void set_warning_handler(std::function<void(const std::string&)> handler);

  // Paths of the environment, also shown by the terminal UI.
  fs::path ini_path() const;
  fs::path alembic_root() const;
  fs::path env_py_path() const;
  fs::path script_template_path() const;
  fs::path versions_dir() const;

  // Every revision oldest first: from the engine's script directory (or its cached answer),
  // from the files alone when the engine cannot be loaded.
  std::vector<RevisionItem> history();
  // The applied revision, read through libpq; nothing when none is applied.
  std::optional<std::string> current();
  std::vector<std::string> heads();
  // history() with is_current and is_applied set from the database; an empty history is
  // returned as it is, whatever the database says.
  std::vector<RevisionItem> history_with_state();
  std::vector<RevisionItem> pending();
  MigrationStatus status();
  MigrationPlan plan(std::string_view direction, std::string_view target);
  // The engine's captured output, or "Upgraded to {target}." / "Downgraded to {target}.".
  std::string upgrade(std::string_view target = "head");
  std::string downgrade(std::string_view target);
  MigrationVerifyResult verify(bool strict);
  // Writes a new revision through the engine (with autogeneration: compared against the database,
  // the proposed operations rewritten for renames and primary keys), post-processes the file and
  // returns the lines to show. The table lists are trimmed, lower-cased and de-duplicated.
  std::string create(std::string_view message, bool autogenerate,
                     const std::vector<std::string>& include_tables,
                     const std::vector<std::string>& exclude_tables);

 private:
  AlembicEnvironment environment() const;
  // history() while the applied revision is read on a second thread: a first call then pays
  // for the engine's start and the database round trip at once instead of one after the other.
  std::vector<RevisionItem> history_beside_current(util::ParallelValue<std::optional<std::string>>& current);
  std::optional<RevisionMap> engine_revision_map(const AlembicEnvironment& env);
  PythonBridge& bridge();
  std::string migrate(std::string_view direction, std::string_view target);
  util::JsonObject database_request(const db::ConnectionSettings& settings) const;
  void warn_file_scan(const AlembicEnvironment& env, std::string_view reason);

  fs::path m_root;
  storage::KorvelToolConfig m_config;
  std::unique_ptr<PythonBridge> m_bridge;
  std::function<void(const std::string&)> m_warning_handler;
};

}  // namespace korvel::migrations
