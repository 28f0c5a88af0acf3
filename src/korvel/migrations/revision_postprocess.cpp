/*
 * Applies the post-processing steps to a freshly written revision in a fixed order: the three
 * plain edits, the manifest, the reference-data loaders, then the formatter. Each edit goes
 * through edit_revision, which rereads the file so that every step sees the previous step's
 * result. A manifest that cannot be built, or a failed write, throws AlembicCommandError. A
 * reference-data failure and a formatter failure are only recorded in the outcome.
 */
#include "korvel/migrations/revision_postprocess.hpp"

#include <cstdlib>

#include "korvel/logic/ssot_manifest.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/migrations/reference_data.hpp"
#include "korvel/migrations/revision_edits.hpp"
#include "korvel/migrations/revision_formatter.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::migrations {

namespace {

// Applies one edit to the file as it is now. An unreadable file is left to the next step (each
// skips it); the edited text replaces the file whole.
template <typename Edit>
void edit_revision(const fs::path& revision_file, Edit edit) {
  std::string text;
  try {
    text = util::read_file(revision_file);
  } catch (const util::FileError& error) {
    util::log_debug(std::string("Revision edit skipped. operation=migrations.post_process entity=") +
                    revision_file.string() + " reason=FileError: " + error.what());
    return;
  }
  // An edit that returns nothing causes no write at all.
  const std::optional<std::string> edited = edit(text);
  if (!edited) return;
  try {
    util::write_file_atomic(revision_file, *edited);
  } catch (const util::FileError& error) {
    // A failed read only skips this step, but a failed write stops the whole post-processing.
    throw AlembicCommandError("Cannot update the new revision " + revision_file.string() + ": " +
                              error.what());
  }
}

}  // namespace

RevisionPostProcessOutcome post_process_revision(const RevisionPostProcessRequest& request) {
  RevisionPostProcessOutcome outcome;
  const fs::path& file = request.revision_file;

  edit_revision(file, add_sequence_blocks);
  edit_revision(file, add_entity_separators);
  edit_revision(file, add_sql_loader_bootstrap);

  // The manifest is built after the first three edits, so if building it fails those edits stay in
  // the file.
  util::Json manifest;
  try {
    manifest = logic::build_ssot_manifest(request.project_root);
  } catch (const std::exception& error) {
    throw AlembicCommandError(std::string("Failed to build ssot_manifest from current SSOT: ") +
                              error.what());
  }
  edit_revision(file, [&](std::string_view text) { return add_manifest(text, manifest); });

  try {
    const fs::path alembic_root =
        request.alembic_root.empty() ? request.project_root / "alembic" : request.alembic_root;
    ReferenceDataResult reference = generate_reference_data_sql_files(request.project_root, alembic_root);
    edit_revision(file, [&](std::string_view text) {
      return add_reference_data_loaders(text, reference.sql_paths, reference.cycle_warning);
    });
    outcome.reference_sql_paths = std::move(reference.sql_paths);
    outcome.reference_log_lines = std::move(reference.log_lines);
    outcome.cycle_warning = std::move(reference.cycle_warning);
  } catch (const std::exception& error) {
    // On any std::exception here, the single skip line replaces the log lines, and the paths and
    // cycle warning stay empty because they are moved only after the edit.
    outcome.reference_log_lines = {std::string("Reference data autoload skipped: ") + error.what()};
  }

  // An unset PATH becomes an empty search path.
  const char* search_path = std::getenv("PATH");
  // For example, versions_dir /proj/alembic/versions gives /proj, whose .venv/bin is searched for
  // formatters.
  const fs::path format_root = request.versions_dir.empty()
                                   ? request.project_root
                                   : util::absolute_path(request.versions_dir).parent_path().parent_path();
  const FormatResult formatted = format_revision(
      file, formatter_candidates(request.python, search_path ? search_path : "", format_root));
  // A formatting failure never throws; it is only reported here.
  outcome.formatted = formatted.formatted;
  outcome.format_failure_detail = formatted.failure_detail;
  return outcome;
}

}  // namespace korvel::migrations
