#pragma once

// `korvel validate --target db` below the command line: the configuration loaded and the live
// database checked against the parsed store, as one call that the command line and the terminal
// UI share.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/model/records.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::db {

struct DbTargetRequest {
  std::filesystem::path project_root;
  // The store, parsed (logic::validate_store without its checks).
  const model::Project* project = nullptr;
  // Overrides the configured limit of listed reference-data keys per table.
  std::optional<long long> max_dml_diffs;
  // False: the configuration is read afresh (a long-lived process whose file may have changed).
  bool cached_config = true;
  // Each configuration warning's message, before the check starts.
  std::function<void(const std::string& message)> config_warning;
  // "Running DB validation against SSOT...", once the configuration is loaded.
  std::function<void(std::string_view line)> message;
  // The check's stage and items; none when null.
  util::ProgressSink* stages = nullptr;
};

struct DbTargetOutcome {
  // Every finding, in the order the check made them.
  std::vector<logic::Diagnostic> diagnostics;
};

// Loads the configuration of the request's project (throws storage::ConfigError for an invalid
// one) and checks its database against the project (validate_db). A missing setting or a failed
// connection is the finding DB_CONN_ERROR, not an error.
DbTargetOutcome validate_db_target(const DbTargetRequest& request);

}  // namespace korvel::db
