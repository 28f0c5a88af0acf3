#pragma once

// The rewrite of the operations the engine proposes during autogeneration: an add-column and
// drop-column pair of one shape becomes a column rename, a create-table and drop-table pair of
// one structure becomes a table rename, and primary-key changes the engine does not express are
// added as explicit drop and create operations. The rules see plain operation records; the
// Python bridge describes the engine's operations in that form and applies the answer.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::migrations {

inline constexpr std::string_view RENAME_REVIEW_WARNING =
    "Warning: rename operations detected in generated migration. Review the revision manually before "
    "upgrade because rename operations can affect data and dependent code.";

// Schema absent means the database's default schema: the engine reports existing tables there
// without one while the models name it, and both must meet under one key.
struct TableKey {
  std::optional<std::string> schema;
  std::string name;
  auto operator<=>(const TableKey&) const = default;
};

struct ColumnShape {
  std::string type;  // as rendered
  bool nullable = true;
  std::optional<std::string> server_default;  // SQL text
  std::optional<std::string> comment;
  // Type lower-cased and server default with whitespace runs collapsed (an empty one counts as none).
  std::string signature() const;
};

struct Column {
  std::string name;
  ColumnShape shape;
};

// A table as far as a rename may ignore its name: neither the name nor the indexes take part.
struct TableStructure {
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  util::JsonArray unique_constraints;  // each [columns, deferrable, initially]
  util::JsonArray foreign_keys;        // each as described by the bridge, schemas already normalised
  util::JsonArray check_constraints;   // each [sql text, deferrable, initially]
  std::optional<std::string> comment;
  std::string signature() const;
};

enum class OperationKind {
  add_column,
  drop_column,
  alter_column,  // only as a rename made here
  create_table,
  drop_table,
  rename_table,
  drop_constraint,
  create_primary_key,
  container,  // nested operations of one table
  other,
};

struct Operation {
  OperationKind kind = OperationKind::other;
  // Index in the list the bridge described; absent for operations made by the rules.
  std::optional<std::size_t> origin;
  // The table the operation names (absent when it names none) under the schema used for keys:
  // its own schema attribute or else the "schema" entry of its options.
  std::optional<TableKey> table;
  // The schema attribute alone, which the rename rules go by.
  std::optional<std::string> schema;
  // add_column: the added column; drop_column: the dropped column as reconstructed (absent when it
  // could not be); alter_column: the new name in `column->name`.
  std::optional<Column> column;
  std::string column_name;  // drop_column, alter_column: the column named
  // create_table: the table to create; drop_table: the table as it exists (when reconstructed).
  std::optional<TableStructure> structure;
  std::string new_name;                        // rename_table
  std::optional<std::string> constraint_name;  // drop_constraint, create_primary_key
  std::string constraint_type;                 // drop_constraint: "primary", ...
  std::vector<std::string> columns;            // create_primary_key
  // alter_column made from a pair: origin of the drop whose column gives the existing values.
  std::optional<std::size_t> renamed_from;
  std::vector<Operation> children;  // container
};

struct PrimaryKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
};

using PrimaryKeyMap = std::map<TableKey, PrimaryKey>;

struct RenameRewriteStats {
  int column_renames = 0;
  int table_renames = 0;
  int total() const { return column_renames + table_renames; }
};

// Column-rename rule on one list, nested containers first. `current` and `target` decide which
// pairs touch a primary key (the dropped column in the current key, the added one in the target).
void rewrite_column_renames(std::vector<Operation>& operations, const PrimaryKeyMap& current,
                            const PrimaryKeyMap& target, RenameRewriteStats& stats);

// Table-rename rule on the top level of one list.
void rewrite_table_renames(std::vector<Operation>& operations, RenameRewriteStats& stats);

// Primary-key rule on the top level of one list. Candidates are the tables the list names and then
// `extra_keys`; only tables present in `database` (those whose key was read) take part, and tables
// the list creates, drops or renames keep out of it.
void rewrite_primary_keys(std::vector<Operation>& operations, const PrimaryKeyMap& current,
                          const PrimaryKeyMap& target, const std::vector<TableKey>& extra_keys,
                          const PrimaryKeyMap& database);

// Everything the hook does for one revision: both lists, the downgrade list with the key maps
// swapped.
struct RewriteInput {
  std::vector<Operation> upgrade;
  std::vector<Operation> downgrade;
  PrimaryKeyMap current;  // read from the database
  PrimaryKeyMap target;   // from the models
  std::vector<TableKey> metadata_only_keys;
};
RenameRewriteStats rewrite_operations(RewriteInput& input);

// The bridge's description (see korvel_bridge.py, "rewrite") in, the rewritten lists and the
// counts out. Schemas equal to the description's "default_schema" count as absent.
util::Json answer_rewrite_request(const util::Json& request);

}  // namespace korvel::migrations
