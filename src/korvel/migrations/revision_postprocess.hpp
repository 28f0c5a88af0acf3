#pragma once

// Everything done to a revision file after the engine has written it: sequence and schema
// boilerplate, entity separators, the SQL-loader bootstrap, the lineage manifest, the
// reference-data loaders and the external formatter. Each step is safe to repeat on a file that
// already carries it, and each edit replaces the file whole (written beside it and renamed), so a
// run killed at any moment leaves a revision the engine still loads.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvel::migrations {

namespace fs = std::filesystem;

struct RevisionPostProcessRequest {
  fs::path revision_file;
  fs::path project_root;
  // Root of the Alembic environment (the folder holding env.py) and its versions folder.
  fs::path alembic_root;
  fs::path versions_dir;
  // Interpreter that runs the module form of the formatters ("-m ruff format", "-m black").
  std::string python;
};

struct RevisionPostProcessOutcome {
  // Reference-data SQL files written, relative to the parent of the environment root, in load order.
  std::vector<std::string> reference_sql_paths;
  // Skip lines of the reference-data generation, or its one "Reference data autoload skipped: ..."
  // line when it failed.
  std::vector<std::string> reference_log_lines;
  std::optional<std::string> cycle_warning;
  bool formatted = false;
  // Detail of a failed formatting ("No formatter commands available", or the first two failures).
  std::string format_failure_detail;
};

// Throws AlembicCommandError "Failed to build ssot_manifest from current SSOT: ..." when the
// manifest cannot be built; the file then stays as processed so far.
RevisionPostProcessOutcome post_process_revision(const RevisionPostProcessRequest& request);

}  // namespace korvel::migrations
