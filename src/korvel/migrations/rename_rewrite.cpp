#include "korvel/migrations/rename_rewrite.hpp"

#include <algorithm>
#include <set>

#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::migrations {

namespace {

util::Json optional_text(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

util::Json text_list(const std::vector<std::string>& values) {
  util::JsonArray out;
  for (const std::string& value : values) out.emplace_back(value);
  return out;
}

// Key-sorted JSON text, so equal values compare equal as strings; every signature is built from
// it.
std::string canonical(const util::Json& value) {
  util::JsonFormat format;
  format.sort_keys = true;
  return util::dump_json(value, format);
}

// Sorted by canonical text, which makes the set's order independent of declaration order.
util::Json sorted_set(const util::JsonArray& items) {
  std::vector<std::string> texts;
  for (const util::Json& item : items) texts.push_back(canonical(item));
  std::sort(texts.begin(), texts.end());
  // Duplicates collapse after sorting, so two identical unique constraints count once in a
  // signature.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  util::JsonArray out;
  for (const std::string& text : texts) out.push_back(util::parse_json(text));
  return out;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

const PrimaryKey* find_key(const PrimaryKeyMap& map, const TableKey& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// The table a rename may pair by: the schema attribute alone with the table name.
std::optional<TableKey> attribute_key(const Operation& op) {
  if (!op.table) return std::nullopt;
  return TableKey{op.schema, op.table->name};
}

// Positions of the two paired operations in one list, and the operation that replaces them.
struct Pair {
  std::size_t first;
  std::size_t second;
  Operation replacement;
};

// Replaces each pair by its operation at the earlier position and drops the later one.
void apply_pairs(std::vector<Operation>& operations, std::vector<Pair>& pairs) {
  // Each position belongs to at most one pair: an operation falls into exactly one signature
  // group, and a group pairs only when it holds one operation of each side.
  std::vector<bool> removed(operations.size(), false);
  for (Pair& pair : pairs) {
    const std::size_t at = std::min(pair.first, pair.second);
    const std::size_t gone = std::max(pair.first, pair.second);
    operations[at] = std::move(pair.replacement);
    removed[gone] = true;
  }
  // Surviving operations keep their relative order, so the replacement sits where the earlier of
  // the pair was.
  std::vector<Operation> kept;
  kept.reserve(operations.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(operations[i]));
  }
  operations = std::move(kept);
}

}  // namespace

// Leaves the column name out, so an added and a dropped column can match when only their names
// differ. The type is lowercased and passed through collapse_whitespace, and a default that
// collapses to empty counts as none. The result is the canonical text of [type, nullable, default,
// comment].
std::string ColumnShape::signature() const {
  std::optional<std::string> normalised_default;
  if (server_default) {
    std::string collapsed = util::collapse_whitespace(*server_default);
    if (!collapsed.empty()) normalised_default = std::move(collapsed);
  }
  return canonical(util::JsonArray{util::Json(util::collapse_whitespace(util::py_lower(type))),
                                   util::Json(nullable), optional_text(normalised_default),
                                   optional_text(comment)});
}

// Also leaves the table name out. Columns are compared as [name, shape] pairs in sorted order, so
// column order does not matter, while the primary key keeps its column order; the constraint lists
// are compared as sorted sets.
std::string TableStructure::signature() const {
  util::JsonArray column_items;
  for (const Column& column : columns) {
    column_items.push_back(
        util::JsonArray{util::Json(column.name), util::parse_json(column.shape.signature())});
  }
  util::JsonObject out{{"columns", sorted_set(column_items)},
                       {"primary_key", text_list(primary_key)},
                       {"unique_constraints", sorted_set(unique_constraints)},
                       {"foreign_keys", sorted_set(foreign_keys)},
                       {"check_constraints", sorted_set(check_constraints)},
                       {"comment", optional_text(comment)}};
  return canonical(util::Json(std::move(out)));
}

// Containers are handled first, each within its own child list, so an add and a drop pair only
// when they sit in the same list. `current` is the key before the list runs and `target` the key
// after it; the downgrade call swaps them.
void rewrite_column_renames(std::vector<Operation>& operations, const PrimaryKeyMap& current,
                            const PrimaryKeyMap& target, RenameRewriteStats& stats) {
  for (Operation& op : operations) {
    if (op.kind == OperationKind::container) rewrite_column_renames(op.children, current, target, stats);
  }
  // table key -> shape signature -> positions of the adds and of the drops
  std::map<TableKey, std::map<std::string, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>>
      groups;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (!op.table || !op.column) continue;
    if (op.kind == OperationKind::add_column)
      groups[*op.table][op.column->shape.signature()].first.push_back(i);
    if (op.kind == OperationKind::drop_column)
      groups[*op.table][op.column->shape.signature()].second.push_back(i);
  }
  std::vector<Pair> pairs;
  for (const auto& [key, shapes] : groups) {
    const PrimaryKey* current_key = find_key(current, key);
    const PrimaryKey* target_key = find_key(target, key);
    for (const auto& [shape, positions] : shapes) {
      // Exactly one add and one drop of this shape on the table; with two candidates on either
      // side the match is ambiguous and both stay as they are.
      if (positions.first.size() != 1 || positions.second.size() != 1) continue;
      const Operation& add = operations[positions.first.front()];
      const Operation& drop = operations[positions.second.front()];
      // A key column keeps the engine's add and drop: a rename would leave the key as it was.
      if (current_key && contains(current_key->columns, drop.column->name)) continue;
      if (target_key && contains(target_key->columns, add.column->name)) continue;
      // The rename alters the dropped column in place, with the old name as column_name, the added
      // name as the new name and the dropped shape, which equals the added one by signature.
      // renamed_from keeps the drop's index for encode. Example: dropping users.email and adding
      // users.email_address, both varchar and nullable, become one alter_column email to
      // email_address.
      Operation rename;
      rename.kind = OperationKind::alter_column;
      rename.table = drop.table;
      rename.schema = drop.schema;
      rename.column_name = drop.column->name;
      rename.column = Column{add.column->name, drop.column->shape};
      rename.renamed_from = drop.origin;
      pairs.push_back({positions.first.front(), positions.second.front(), std::move(rename)});
      ++stats.column_renames;
    }
  }
  apply_pairs(operations, pairs);
}

// Tables are grouped by the schema attribute and the structure signature. Container children are
// not searched, so only top-level creates and drops pair.
void rewrite_table_renames(std::vector<Operation>& operations, RenameRewriteStats& stats) {
  // schema -> structure signature -> positions of the creates and of the drops
  std::map<std::optional<std::string>,
           std::map<std::string, std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>>
      groups;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (!op.table || !op.structure) continue;
    if (op.kind == OperationKind::create_table)
      groups[op.schema][op.structure->signature()].first.push_back(i);
    if (op.kind == OperationKind::drop_table)
      groups[op.schema][op.structure->signature()].second.push_back(i);
  }
  // Any other operation on the old or the new table (an index, a comment) keeps the pair apart.
  auto named_elsewhere = [&](const TableKey& key, std::size_t a, std::size_t b) {
    for (std::size_t i = 0; i < operations.size(); ++i) {
      if (i == a || i == b) continue;
      if (attribute_key(operations[i]) == key) return true;
    }
    return false;
  };
  std::vector<Pair> pairs;
  for (const auto& [schema, structures] : groups) {
    for (const auto& [structure, positions] : structures) {
      if (positions.first.size() != 1 || positions.second.size() != 1) continue;
      const std::size_t create_at = positions.first.front();
      const std::size_t drop_at = positions.second.front();
      // The created table carries the new name and the dropped one the old name; the rename takes
      // the old name as its table and the group's schema.
      const std::string& new_name = operations[create_at].table->name;
      const std::string& old_name = operations[drop_at].table->name;
      if (named_elsewhere({schema, new_name}, create_at, drop_at) ||
          named_elsewhere({schema, old_name}, create_at, drop_at)) {
        continue;
      }
      Operation rename;
      rename.kind = OperationKind::rename_table;
      rename.table = TableKey{schema, old_name};
      rename.schema = schema;
      rename.new_name = new_name;
      pairs.push_back({create_at, drop_at, std::move(rename)});
      ++stats.table_renames;
    }
  }
  apply_pairs(operations, pairs);
}

// Adds drop_constraint and create_primary_key operations for tables whose key columns differ
// between `current` and `target`. Tables with explicit key operations are left alone, as are
// created, dropped and renamed tables and tables missing from `database`.
void rewrite_primary_keys(std::vector<Operation>& operations, const PrimaryKeyMap& current,
                          const PrimaryKeyMap& target, const std::vector<TableKey>& extra_keys,
                          const PrimaryKeyMap& database) {
  std::set<TableKey> left_alone;
  std::vector<TableKey> candidates;
  std::map<TableKey, std::pair<std::size_t, std::size_t>> ranges;
  // Records the first and last index of an operation on each table; candidates keep the order in
  // which tables first appear.
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const Operation& op = operations[i];
    if (!op.table) continue;
    const TableKey& key = *op.table;
    auto [range, inserted] = ranges.try_emplace(key, i, i);
    if (inserted) {
      candidates.push_back(key);
    } else {
      range->second.second = i;
    }
    const bool explicit_key =
        (op.kind == OperationKind::drop_constraint && op.constraint_type == "primary") ||
        op.kind == OperationKind::create_primary_key;
    // A created table does not exist yet, a dropped one needs no key, and a renamed one keeps its
    // own: none of them takes part.
    if (explicit_key || op.kind == OperationKind::create_table || op.kind == OperationKind::drop_table) {
      left_alone.insert(key);
    }
    if (op.kind == OperationKind::rename_table) {
      left_alone.insert(key);
      left_alone.insert(TableKey{key.schema, op.new_name});
    }
  }
  // Metadata-only tables have no operation in the list but may still need their key changed; they
  // join at the end of the candidates.
  for (const TableKey& key : extra_keys) {
    if (!ranges.count(key)) candidates.push_back(key);
  }

  struct Insertion {
    std::size_t position;
    std::vector<Operation> group;
  };
  std::vector<Insertion> insertions;
  for (const TableKey& key : candidates) {
    if (left_alone.count(key) || !database.count(key)) continue;
    const PrimaryKey* from = find_key(current, key);
    const PrimaryKey* to = find_key(target, key);
    const PrimaryKey none;
    if (!from) from = &none;
    if (!to) to = &none;
    // Column lists are compared in order, so reordering a composite key counts as a change.
    if (from->columns == to->columns) continue;
    std::optional<Operation> drop;
    std::optional<Operation> create;
    // The old key is dropped only when it has both columns and a name to drop it by; a table
    // gaining a key from none gets only the create.
    if (!from->columns.empty() && from->name) {
      drop.emplace();
      drop->kind = OperationKind::drop_constraint;
      drop->table = key;
      drop->schema = key.schema;
      drop->constraint_name = from->name;
      drop->constraint_type = "primary";
    }
    // A target key with no columns leaves the table keyless, so only the drop is planned.
    if (!to->columns.empty()) {
      create.emplace();
      create->kind = OperationKind::create_primary_key;
      create->table = key;
      create->schema = key.schema;
      create->constraint_name = to->name;
      create->columns = to->columns;
    }
    // A table with no operations gets its drop and create together at the end of the list, drop
    // first.
    auto range = ranges.find(key);
    if (range == ranges.end()) {
      Insertion at_end{operations.size(), {}};
      if (drop) at_end.group.push_back(std::move(*drop));
      if (create) at_end.group.push_back(std::move(*create));
      if (!at_end.group.empty()) insertions.push_back(std::move(at_end));
      continue;
    }
    // Otherwise the drop goes just before the table's first operation and the create just after
    // its last. The old key is then gone before the table changes, and the new key is made once
    // the columns it names exist.
    if (drop) insertions.push_back({range->second.first, {std::move(*drop)}});
    if (create) insertions.push_back({range->second.second + 1, {std::move(*create)}});
  }
  // Positions refer to the list before any insertion: the highest goes in first, and groups for
  // one position end up in reverse planning order.
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const Insertion& a, const Insertion& b) { return a.position > b.position; });
  // Example: the table's only operation at index 3 plans a drop at 3 and a create at 4. The create
  // goes in first at 4, then the drop at 3, giving drop, operation, create.
  for (Insertion& insertion : insertions) {
    operations.insert(operations.begin() + static_cast<std::ptrdiff_t>(insertion.position),
                      std::make_move_iterator(insertion.group.begin()),
                      std::make_move_iterator(insertion.group.end()));
  }
}

// Each pass runs on upgrade with current to target and on downgrade with the maps swapped. Key
// placement needs the database's keys and is skipped when none were sent; both directions check
// whether a table exists against the current keys.
RenameRewriteStats rewrite_operations(RewriteInput& input) {
  RenameRewriteStats stats;
  rewrite_column_renames(input.upgrade, input.current, input.target, stats);
  rewrite_column_renames(input.downgrade, input.target, input.current, stats);
  rewrite_table_renames(input.upgrade, stats);
  rewrite_table_renames(input.downgrade, stats);
  if (input.current.empty()) return stats;
  rewrite_primary_keys(input.upgrade, input.current, input.target, input.metadata_only_keys, input.current);
  rewrite_primary_keys(input.downgrade, input.target, input.current, input.metadata_only_keys, input.current);
  return stats;
}

// --- The bridge's description ------------------------------------------------------------------

namespace {

// Reads the request's JSON into Operation lists and key maps. Each schema goes through schema(),
// which maps the default schema to no schema; with default_schema "public", "public.users" and
// plain "users" give the same TableKey.
class Decoder {
 public:
  explicit Decoder(const util::Json& request) {
    if (const util::Json* schema = request.get("default_schema"); schema && schema->is_string()) {
      m_default_schema = schema->as_string();
    }
  }

  std::optional<std::string> schema(const util::Json* value) const {
    if (!value || !value->is_string()) return std::nullopt;
    if (m_default_schema && value->as_string() == *m_default_schema) return std::nullopt;
    return value->as_string();
  }

  std::optional<std::string> text(const util::Json* value) const {
    if (!value || !value->is_string()) return std::nullopt;
    return value->as_string();
  }

  std::vector<std::string> texts(const util::Json* value) const {
    std::vector<std::string> out;
    if (!value || !value->is_array()) return out;
    for (const util::Json& item : value->as_array()) out.push_back(item.string_or());
    return out;
  }

  Column column(const util::Json& value) const {
    Column out;
    out.name = value.get("name") ? value.get("name")->string_or() : "";
    out.shape.type = value.get("type") ? value.get("type")->string_or() : "";
    const util::Json* nullable = value.get("nullable");
    // Nullable unless the field is the boolean false; a missing or non-boolean value counts as
    // nullable.
    out.shape.nullable = !nullable || !nullable->is_bool() || nullable->as_bool();
    out.shape.server_default = text(value.get("default"));
    out.shape.comment = text(value.get("comment"));
    return out;
  }

  // Deferrable and initially, the two flags every constraint signature ends with.
  void append_flags(util::JsonArray& entry, const util::Json& value) const {
    const util::Json* deferrable = value.get("deferrable");
    // Deferrable is copied as given, of any JSON type, while initially is kept only when it is
    // text.
    entry.push_back(deferrable ? *deferrable : util::Json(nullptr));
    entry.push_back(optional_text(text(value.get("initially"))));
  }

  TableStructure structure(const util::Json& value) const {
    TableStructure out;
    if (const util::Json* columns = value.get("columns"); columns && columns->is_array()) {
      for (const util::Json& item : columns->as_array()) out.columns.push_back(column(item));
    }
    out.primary_key = texts(value.get("primary_key"));
    if (const util::Json* items = value.get("uniques"); items && items->is_array()) {
      for (const util::Json& item : items->as_array()) {
        util::JsonArray entry{text_list(texts(item.get("columns")))};
        append_flags(entry, item);
        out.unique_constraints.emplace_back(std::move(entry));
      }
    }
    if (const util::Json* items = value.get("foreign_keys"); items && items->is_array()) {
      for (const util::Json& item : items->as_array()) {
        util::JsonArray schemas;
        if (const util::Json* referred = item.get("referred_schemas"); referred && referred->is_array()) {
          // Referred schemas also go through schema(), so a foreign key to the default schema
          // matches one that names no schema.
          for (const util::Json& s : referred->as_array()) schemas.push_back(optional_text(schema(&s)));
        }
        util::JsonArray entry{text_list(texts(item.get("columns"))),
                              text_list(texts(item.get("referred_columns"))),
                              util::Json(std::move(schemas)),
                              optional_text(text(item.get("referred_table"))),
                              optional_text(text(item.get("ondelete"))),
                              optional_text(text(item.get("onupdate")))};
        append_flags(entry, item);
        out.foreign_keys.emplace_back(std::move(entry));
      }
    }
    if (const util::Json* items = value.get("checks"); items && items->is_array()) {
      for (const util::Json& item : items->as_array()) {
        const util::Json* sql = item.get("sqltext");
        // Check text is whitespace-collapsed, so formatting differences alone do not keep two
        // structures apart.
        util::JsonArray entry{util::Json(util::collapse_whitespace(sql ? sql->string_or() : ""))};
        append_flags(entry, item);
        out.check_constraints.emplace_back(std::move(entry));
      }
    }
    out.comment = text(value.get("comment"));
    return out;
  }

  std::vector<Operation> operations(const util::Json* list) const {
    std::vector<Operation> out;
    if (!list || !list->is_array()) return out;
    const util::JsonArray& items = list->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(operation(items[i], i));
    return out;
  }

  // origin is the index within the list the operation came from, with children numbered from 0 in
  // their own list; encode sends it back as "ref". A kind not in the table leaves op.kind as
  // constructed, and the rewrites act only on the listed kinds.
  Operation operation(const util::Json& value, std::size_t index) const {
    static const std::map<std::string, OperationKind, std::less<>> kinds{
        {"add_column", OperationKind::add_column},
        {"drop_column", OperationKind::drop_column},
        {"alter_column", OperationKind::alter_column},
        {"create_table", OperationKind::create_table},
        {"drop_table", OperationKind::drop_table},
        {"rename_table", OperationKind::rename_table},
        {"drop_constraint", OperationKind::drop_constraint},
        {"create_primary_key", OperationKind::create_primary_key},
        {"container", OperationKind::container},
    };
    Operation op;
    op.origin = index;
    const std::string kind = value.get("kind") ? value.get("kind")->string_or() : "";
    if (auto it = kinds.find(kind); it != kinds.end()) op.kind = it->second;
    op.schema = schema(value.get("schema"));
    // The table key uses the schema attribute, or failing that option_schema, while op.schema
    // stays the attribute alone; attribute_key reads only the attribute.
    const std::optional<std::string> key_schema = op.schema ? op.schema : schema(value.get("option_schema"));
    if (auto table = text(value.get("table"))) op.table = TableKey{key_schema, *table};
    if (const util::Json* column = value.get("column"); column && column->is_object())
      op.column = this->column(*column);
    op.column_name = text(value.get("column_name")).value_or("");
    if (const util::Json* s = value.get("structure"); s && s->is_object()) op.structure = structure(*s);
    op.new_name = text(value.get("new_name")).value_or("");
    op.constraint_name = text(value.get("constraint_name"));
    op.constraint_type = text(value.get("constraint_type")).value_or("");
    op.children = operations(value.get("children"));
    return op;
  }

  PrimaryKeyMap keys(const util::Json* list) const {
    PrimaryKeyMap out;
    if (!list || !list->is_array()) return out;
    for (const util::Json& item : list->as_array()) {
      // A later entry for the same table overwrites an earlier one.
      TableKey key{schema(item.get("schema")), text(item.get("table")).value_or("")};
      out[key] = PrimaryKey{text(item.get("name")), texts(item.get("columns"))};
    }
    return out;
  }

  std::vector<TableKey> table_keys(const util::Json* list) const {
    std::vector<TableKey> out;
    if (!list || !list->is_array()) return out;
    for (const util::Json& item : list->as_array()) {
      out.push_back({schema(item.get("schema")), text(item.get("table")).value_or("")});
    }
    return out;
  }

 private:
  std::optional<std::string> m_default_schema;
};

// An operation from the request goes back as {"ref": index}, with a container's children encoded
// recursively. The others are the four kinds the rewrites create, spelled out with their fields;
// ref_drop gives the index of the drop a column rename replaced.
util::Json encode(const std::vector<Operation>& operations) {
  util::JsonArray out;
  for (const Operation& op : operations) {
    if (op.origin) {
      util::JsonObject item{{"ref", util::Json(static_cast<long long>(*op.origin))}};
      if (op.kind == OperationKind::container) item.set("children", encode(op.children));
      out.emplace_back(std::move(item));
      continue;
    }
    const std::string table = op.table ? op.table->name : "";
    switch (op.kind) {
      case OperationKind::alter_column:
        out.emplace_back(util::JsonObject{
            {"new", "alter_column"},
            {"table", table},
            {"schema", optional_text(op.schema)},
            {"column_name", op.column_name},
            {"new_name", op.column ? op.column->name : ""},
            {"ref_drop",
             op.renamed_from ? util::Json(static_cast<long long>(*op.renamed_from)) : util::Json()}});
        break;
      case OperationKind::rename_table:
        out.emplace_back(util::JsonObject{{"new", "rename_table"},
                                          {"table", table},
                                          {"new_name", op.new_name},
                                          {"schema", optional_text(op.schema)}});
        break;
      case OperationKind::drop_constraint:
        out.emplace_back(util::JsonObject{{"new", "drop_constraint"},
                                          {"table", table},
                                          {"schema", optional_text(op.schema)},
                                          {"constraint_name", optional_text(op.constraint_name)},
                                          {"constraint_type", op.constraint_type}});
        break;
      case OperationKind::create_primary_key:
        out.emplace_back(util::JsonObject{{"new", "create_primary_key"},
                                          {"table", table},
                                          {"schema", optional_text(op.schema)},
                                          {"constraint_name", optional_text(op.constraint_name)},
                                          {"columns", text_list(op.columns)}});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

// The reply holds both rewritten lists and the number of column and table renames made across
// upgrade and downgrade together.
util::Json answer_rewrite_request(const util::Json& request) {
  const Decoder decoder(request);
  RewriteInput input;
  input.upgrade = decoder.operations(request.get("upgrade"));
  input.downgrade = decoder.operations(request.get("downgrade"));
  input.current = decoder.keys(request.get("current"));
  input.target = decoder.keys(request.get("target"));
  input.metadata_only_keys = decoder.table_keys(request.get("metadata_only"));
  const RenameRewriteStats stats = rewrite_operations(input);
  return util::JsonObject{{"upgrade", encode(input.upgrade)},
                          {"downgrade", encode(input.downgrade)},
                          {"column_renames", stats.column_renames},
                          {"table_renames", stats.table_renames}};
}

}  // namespace korvel::migrations
