/*
 * Loads the project's configuration, passes its warnings and a start line to the optional
 * callbacks, then runs validate_db with the database and validation sections and returns its
 * findings.
 */
#include "korvel/db/db_target.hpp"

#include "korvel/db/db_validation.hpp"
#include "korvel/storage/config.hpp"

namespace korvel::db {

DbTargetOutcome validate_db_target(const DbTargetRequest& request) {
  const storage::ConfigLoadResult loaded = storage::load_config(request.project_root, request.cached_config);
  if (request.config_warning) {
    for (const storage::ConfigWarning& warning : loaded.warnings) request.config_warning(warning.message);
  }
  if (request.message) request.message("Running DB validation against SSOT...");
  DbTargetOutcome outcome;
  outcome.diagnostics = validate_db(*request.project, request.project_root, loaded.config.db(),
                                    loaded.config.db_validation(), request.max_dml_diffs, request.stages);
  return outcome;
}

}  // namespace korvel::db
