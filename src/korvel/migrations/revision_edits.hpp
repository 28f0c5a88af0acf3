#pragma once

// The text edits made to a new revision file, each a function from the file text to the edited
// text. Each returns nothing when it leaves the text as it is: its marker is already there, its
// anchor line is missing, or there is nothing to add. Every edit is therefore safe to repeat.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::migrations {

inline constexpr std::string_view k_sequences_start_marker = "# korvel:auto-sequences:start";
inline constexpr std::string_view k_sequences_end_marker = "# korvel:auto-sequences:end";
inline constexpr std::string_view k_entity_separator_marker = "# korvel:entity-separators";
inline constexpr std::string_view k_manifest_start_marker = "# korvel:ssot-manifest:start";
inline constexpr std::string_view k_manifest_end_marker = "# korvel:ssot-manifest:end";
inline constexpr std::string_view k_reference_data_start_marker = "# korvel:auto-reference-data:start";
inline constexpr std::string_view k_reference_data_end_marker = "# korvel:auto-reference-data:end";
inline constexpr std::string_view k_sql_loader_assignment =
    "load_sql_file, get_project_root = _load_korvel_migration_utils()";
inline constexpr std::string_view k_revision_identifiers_line = "# revision identifiers, used by Alembic.";

// The functions that find the scaffolded utils.py beside the revision or above it and bind its
// load_sql_file, ending with the line "if load_sql_file is None: ..." and its body. The same
// text as the scaffolded revision template carries.
extern const std::string_view k_sql_loader_bootstrap;

// Sequences named as nextval('name') in the file, in order of first appearance.
std::vector<std::string> find_sequences(std::string_view text);
// Schemas the file needs: those of the sequences, then every schema='...' argument; without
// "public" and without repeats.
std::vector<std::string> find_schemas(std::string_view text, const std::vector<std::string>& sequences);

// CREATE SCHEMA / CREATE SEQUENCE at the top of upgrade() (below its docstring); DROP SEQUENCE (reverse
// order) at the end of downgrade(), after the engine's own commands: the revision's tables use the sequences
// as defaults, so they can only go once those tables are dropped.
std::optional<std::string> add_sequence_blocks(std::string_view text);

// A blank line and "# korvel:entity-separators ---- {name} ----" before each create_table and
// drop_table call.
std::optional<std::string> add_entity_separators(std::string_view text);

// The bootstrap that binds load_sql_file, before the revision identifiers, with the imports it
// needs.
std::optional<std::string> add_sql_loader_bootstrap(std::string_view text);

// The `ssot_manifest = {...}` block before the revision identifiers. `manifest` is the object
// that logic::build_ssot_manifest returns.
std::optional<std::string> add_manifest(std::string_view text, const util::Json& manifest);

// load_sql_file(...) calls for the given paths (in the order given) at the end of upgrade()'s
// commands: before the engine's "# ### end Alembic commands ###" comment when upgrade() has one,
// else after upgrade()'s last line. The cycle warning, when given, goes in as a comment first.
std::optional<std::string> add_reference_data_loaders(std::string_view text,
                                                      const std::vector<std::string>& sql_paths,
                                                      const std::optional<std::string>& cycle_warning);

}  // namespace korvel::migrations
