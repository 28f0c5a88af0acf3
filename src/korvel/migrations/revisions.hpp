#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::migrations {

namespace fs = std::filesystem;

struct RevisionItem {
  std::string revision;
  std::optional<std::string> down_revision;
  std::string message;
  bool is_head = false;
  bool is_current = false;
  bool is_applied = false;
  bool operator==(const RevisionItem&) const = default;
};

struct MigrationStatus {
  std::optional<std::string> current_db;
  std::optional<std::string> local_head;
  std::vector<RevisionItem> pending;
  bool is_synced = false;
};

struct MigrationPlan {
  std::string direction;  // "upgrade" or "downgrade"
  std::optional<std::string> current_db;
  std::string target;
  std::vector<RevisionItem> revisions;  // in the order they would run
};

struct MigrationVerifyResult {
  std::string status;  // "legacy", "match" or "mismatch"
  std::string message;
  int exit_code = 0;
};

// --- Reading revision files without running them ---------------------------------------------

// The id of the first `revision = "..."` assignment (annotated or not), if any.
std::optional<std::string> scan_revision_id(std::string_view text);
// The down revision: a quoted id, or the first quoted id of a parenthesised list; anything
// else (None, a name, an empty tuple) is absent.
std::optional<std::string> scan_down_revision(std::string_view text);
// The first line without its triple quotes and blanks when the file starts with a docstring,
// else the file name without extension.
std::string scan_message(std::string_view text, const fs::path& file);

// The "*.py" files of the versions directory whose names do not start with "__", sorted by
// name. Throws util::FileError when the directory cannot be listed.
std::vector<fs::path> revision_files(const fs::path& versions_dir);

// History read from the files alone: one item per distinct id, in file-name order, none marked
// as head. Throws AlembicEnvironmentError when the directory does not exist.
std::vector<RevisionItem> scan_history(const fs::path& versions_dir);

// The first revision file (in name order, unreadable files skipped) that assigns `revision`.
std::optional<fs::path> find_revision_file(const fs::path& versions_dir, std::string_view revision);

// --- The linear chain ------------------------------------------------------------------------

// Revisions that no other revision names as its down revision, in history order.
std::vector<std::string> local_heads(const std::vector<RevisionItem>& history);

// The history as one line, oldest first. Throws BranchedHistoryError for several heads or an
// id met twice; an empty history gives an empty chain.
std::vector<RevisionItem> linear_chain(const std::vector<RevisionItem>& history);

// The chain after `current` (all of it when nothing is applied). Throws AlembicCommandError
// when `current` is not in the chain.
std::vector<RevisionItem> pending_after(const std::vector<RevisionItem>& chain,
                                        const std::optional<std::string>& current);

// The revisions an upgrade or downgrade to `target` would run. Throws std::invalid_argument for
// another direction, AlembicCommandError for an unknown target or an applied id outside the
// chain.
MigrationPlan plan_over_chain(const std::vector<RevisionItem>& chain,
                              const std::optional<std::string>& current, std::string_view direction,
                              std::string_view target);

// "- id [current | head | applied]  message".
std::string format_revision_line(const RevisionItem& item);

}  // namespace korvel::migrations
