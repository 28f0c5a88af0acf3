/*
 * Exercises the rules that turn an add-and-drop pair into a column or table rename, and that place
 * primary key drops and recreations around a table's operations, then the JSON request entry point
 * that runs them over an upgrade and a downgrade. The helpers build operations with only the
 * fields the rules read, numbered() stamps list positions into origin, and summary() reduces the
 * rewritten list to one line per operation so each case compares against a few strings. The rules
 * rewrite the vector in place and report counts through RenameRewriteStats.
 */
#include "korvel/migrations/rename_rewrite.hpp"

#include <gtest/gtest.h>

using namespace korvel::migrations;
namespace util = korvel::util;

namespace {

// The two trailing members stay empty; a case that needs a server default sets it on the returned
// value afterwards.
ColumnShape shape(std::string type, bool nullable = true) {
  return ColumnShape{std::move(type), nullable, {}, {}};
}

// The schema is set both inside the table key and on the operation itself, so either place reads
// the same value; add_column and drop_column pass none, leaving both empty.
Operation on_table(OperationKind kind, std::string table, std::optional<std::string> schema = {}) {
  Operation op;
  op.kind = kind;
  op.table = TableKey{schema, std::move(table)};
  op.schema = std::move(schema);
  return op;
}

Operation add_column(std::string table, std::string column, ColumnShape s = shape("INTEGER")) {
  Operation op = on_table(OperationKind::add_column, std::move(table));
  op.column = Column{std::move(column), std::move(s)};
  return op;
}

// column_name is always set, but the full column only when a shape is given: passing std::nullopt
// builds a drop whose former definition is unknown.
Operation drop_column(std::string table, std::string column,
                      std::optional<ColumnShape> s = shape("INTEGER")) {
  Operation op = on_table(OperationKind::drop_column, std::move(table));
  op.column_name = column;
  if (s) op.column = Column{column, *s};
  return op;
}

// Every column is a non-null INTEGER and the first name becomes the primary key, so the list must
// not be empty because front() is read.
TableStructure structure(std::vector<std::string> columns) {
  TableStructure out;
  for (std::string& name : columns) out.columns.push_back({std::move(name), shape("INTEGER", false)});
  out.primary_key = {out.columns.front().name};
  return out;
}

Operation table_op(OperationKind kind, std::string table, TableStructure s,
                   std::optional<std::string> schema = {}) {
  Operation op = on_table(kind, std::move(table), std::move(schema));
  op.structure = std::move(s);
  return op;
}

// Gives every operation of the list its position, as the bridge's description does.
std::vector<Operation> numbered(std::vector<Operation> ops) {
  // Only the given list is numbered; a container's children get their own positions from a
  // separate call, as in the second test.
  for (std::size_t i = 0; i < ops.size(); ++i) ops[i].origin = i;
  return ops;
}

// One line per operation: kind, table and what the rules set.
std::vector<std::string> summary(const std::vector<Operation>& ops) {
  // A rename line reads the old name from column_name and the new one from the carried column, key
  // lines print '-' for an unnamed constraint, and the table name follows after one blank, empty
  // when the operation has none.
  std::vector<std::string> out;
  for (const Operation& op : ops) {
    std::string line;
    switch (op.kind) {
      case OperationKind::add_column:
        line = "add " + op.column->name;
        break;
      case OperationKind::drop_column:
        line = "drop " + op.column_name;
        break;
      case OperationKind::alter_column:
        line = "rename " + op.column_name + "->" + op.column->name;
        break;
      case OperationKind::create_table:
        line = "create";
        break;
      case OperationKind::drop_table:
        line = "droptable";
        break;
      case OperationKind::rename_table:
        line = "renametable ->" + op.new_name;
        break;
      case OperationKind::drop_constraint:
        line = "droppk " + op.constraint_name.value_or("-");
        break;
      case OperationKind::create_primary_key: {
        line = "createpk " + op.constraint_name.value_or("-") + " (";
        for (const std::string& c : op.columns) line += c + (c == op.columns.back() ? "" : ",");
        line += ")";
        break;
      }
      case OperationKind::container:
        line = "container[" + std::to_string(op.children.size()) + "]";
        break;
      case OperationKind::other:
        line = "other";
        break;
    }
    out.push_back(line + " " + (op.table ? op.table->name : ""));
  }
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(ColumnRenameRule, PairsAndWhatKeepsThemApart) {
  // The current key of t is on id, so a drop of id cannot become half of a rename.
  const PrimaryKeyMap keys{{TableKey{{}, "t"}, PrimaryKey{"t_pkey", {"id"}}}};
  struct Case {
    const char* what;
    std::vector<Operation> ops;
    Lines expected;
    int renames;
  };
  // These two shapes differ only in the letter case of the type and in blanks inside and around
  // the default, so the third case shows that both are normalised before comparing.
  ColumnShape with_default = shape("VARCHAR(10)");
  with_default.server_default = "'x'::character  varying";
  ColumnShape same_default = shape("varchar(10)");
  same_default.server_default = " 'x'::character varying ";
  // A pair needs exactly one add and one drop on the same table, with equal type, nullability and
  // default. In the first case the rename takes the add's slot and the drop disappears, so three
  // lines become two. Two of each, another table, a dropped column in the current key, or a drop
  // with no known shape leaves the operations unchanged and counts no rename.
  const Case cases[] = {
      {"one add and one drop of a shape",
       {add_column("t", "other", shape("TEXT")), add_column("t", "b"), drop_column("t", "a")},
       {"add other t", "rename a->b t"},
       1},
      {"the drop comes first", {drop_column("t", "a"), add_column("t", "b")}, {"rename a->b t"}, 1},
      {"type text compared without case and runs of blanks",
       {add_column("t", "b", same_default), drop_column("t", "a", with_default)},
       {"rename a->b t"},
       1},
      {"nullability differs",
       {add_column("t", "b", shape("INTEGER", false)), drop_column("t", "a")},
       {"add b t", "drop a t"},
       0},
      {"two adds and two drops of one shape",
       {add_column("t", "b"), add_column("t", "c"), drop_column("t", "a"), drop_column("t", "d")},
       {"add b t", "add c t", "drop a t", "drop d t"},
       0},
      {"other tables", {add_column("t", "b"), drop_column("u", "a")}, {"add b t", "drop a u"}, 0},
      {"the dropped column is in the current key",
       {add_column("t", "b"), drop_column("t", "id")},
       {"add b t", "drop id t"},
       0},
      {"a drop that could not be reconstructed",
       {add_column("t", "b"), drop_column("t", "a", std::nullopt)},
       {"add b t", "drop a t"},
       0},
  };
  for (const Case& c : cases) {
    std::vector<Operation> ops = numbered(c.ops);
    RenameRewriteStats stats;
    rewrite_column_renames(ops, keys, {}, stats);
    EXPECT_EQ(summary(ops), c.expected) << c.what;
    EXPECT_EQ(stats.column_renames, c.renames) << c.what;
  }
}

TEST(ColumnRenameRule, TheRenameCarriesTheDroppedColumnAndWorksInsideContainers) {
  // The pair sits inside a container, so the rule must descend into children; the container keeps
  // its own origin and only loses a child.
  Operation container = on_table(OperationKind::container, "t");
  container.children =
      numbered({add_column("t", "b", shape("BIGINT")), drop_column("t", "a", shape("bigint"))});
  // The added column is in the target key of another table only: no effect here.
  const PrimaryKeyMap target{{TableKey{{}, "u"}, PrimaryKey{{}, {"b"}}}};
  std::vector<Operation> ops = numbered({std::move(container)});
  RenameRewriteStats stats;
  rewrite_column_renames(ops, {}, target, stats);
  ASSERT_EQ(summary(ops), Lines{"container[1] t"});
  const Operation& rename = ops[0].children[0];
  // renamed_from holds the dropped column's origin within the children: add b is child 0 and drop
  // a is child 1, so the rename replaces the add and points at 1.
  EXPECT_EQ(rename.renamed_from, std::optional<std::size_t>(1));
  // The carried shape is the dropped column's lowercase 'bigint', not the add's 'BIGINT'.
  EXPECT_EQ(rename.column->shape.type, "bigint");
  EXPECT_EQ(ops[0].origin, std::optional<std::size_t>(0));

  // The same pair with the added column in the table's target key stays as the engine wrote it.
  std::vector<Operation> keyed = numbered({add_column("t", "b"), drop_column("t", "a")});
  // Here b is in the target key of t itself, and the pair is left as two operations.
  rewrite_column_renames(keyed, {}, {{TableKey{{}, "t"}, PrimaryKey{{}, {"b"}}}}, stats);
  EXPECT_EQ(summary(keyed), (Lines{"add b t", "drop a t"}));
}

TEST(TableRenameRule, PairsByStructureWithinOneSchema) {
  // The reordered copy swaps the columns, so the first case shows that column order is ignored;
  // with_comment differs only by its comment, and the comment does count.
  TableStructure reordered = structure({"id", "name"});
  std::swap(reordered.columns[0], reordered.columns[1]);
  TableStructure with_comment = structure({"id", "name"});
  with_comment.comment = "people";
  struct Case {
    const char* what;
    std::vector<Operation> ops;
    Lines expected;
  };
  // A create and a drop in one schema with equal structures become one rename_table, with the old
  // name as its table and the new one as new_name. An operation on the new table, another schema,
  // a different comment, or two candidates of one structure leaves both.
  const Case cases[] = {
      {"same structure",
       {add_column("x", "c"), table_op(OperationKind::create_table, "new", structure({"id", "name"})),
        table_op(OperationKind::drop_table, "old", reordered)},
       {"add c x", "renametable ->new old"}},
      {"an index on the new table keeps them apart",
       {table_op(OperationKind::create_table, "new", structure({"id", "name"})),
        on_table(OperationKind::container, "new"),
        table_op(OperationKind::drop_table, "old", structure({"id", "name"}))},
       {"create new", "container[0] new", "droptable old"}},
      {"another schema",
       {table_op(OperationKind::create_table, "new", structure({"id"}), "sales"),
        table_op(OperationKind::drop_table, "old", structure({"id"}))},
       {"create new", "droptable old"}},
      {"the comment differs",
       {table_op(OperationKind::create_table, "new", with_comment),
        table_op(OperationKind::drop_table, "old", structure({"id", "name"}))},
       {"create new", "droptable old"}},
      {"two candidates of one structure",
       {table_op(OperationKind::create_table, "a", structure({"id"})),
        table_op(OperationKind::create_table, "b", structure({"id"})),
        table_op(OperationKind::drop_table, "c", structure({"id"}))},
       {"create a", "create b", "droptable c"}},
  };
  for (const Case& c : cases) {
    std::vector<Operation> ops = numbered(c.ops);
    RenameRewriteStats stats;
    rewrite_table_renames(ops, stats);
    EXPECT_EQ(summary(ops), c.expected) << c.what;
    // The expected count comes from the expected lines: 1 only when there are exactly two lines
    // and the second starts with 'renametable' (rfind at 0 tests a prefix). Only the first case
    // qualifies; every other case gives 0.
    EXPECT_EQ(stats.table_renames,
              c.expected.size() == 2 && c.expected[1].rfind("renametable", 0) == 0 ? 1 : 0)
        << c.what;
  }
}

TEST(PrimaryKeyRule, PlacementAndWhoTakesPart) {
  const TableKey t{{}, "t"};
  const TableKey u{{}, "u"};
  // v has an entry with an empty key and no target entry; w and z appear in neither map.
  const PrimaryKeyMap current{{t, {"t_pkey", {"id"}}}, {u, {"u_pkey", {"id"}}}, {TableKey{{}, "v"}, {}}};
  // t's target key has no name, so its creation prints '-'; u's is named pk_u.
  const PrimaryKeyMap target{{t, {{}, {"id", "code"}}}, {u, {"pk_u", {"id", "code"}}}};
  struct Case {
    const char* what;
    std::vector<Operation> ops;
    std::vector<TableKey> extra;
    Lines expected;
  };
  // The engine's own primary key drop; its summary shows '-' because no constraint name is set.
  Operation explicit_drop = on_table(OperationKind::drop_constraint, "t");
  explicit_drop.constraint_type = "primary";
  Operation renamed = on_table(OperationKind::rename_table, "t");
  renamed.new_name = "t2";
  // The old key is dropped just before a table's first operation and the new one is created just
  // after its last, with other tables' operations left in between. Tables in extra with no
  // operations get both at the end, drop first, in reverse of their listed order. When t's
  // creation and u's drop share a slot, u's drop comes first. A table with its own key operation,
  // a renamed table, one missing from current, and v all get nothing.
  const Case cases[] = {
      {"before the first and after the last operation of the table",
       {add_column("t", "code"), add_column("x", "y"), add_column("t", "other")},
       {},
       {"droppk t_pkey t", "add code t", "add y x", "add other t", "createpk - (id,code) t"}},
      {"a table without operations goes to the end, drop first",
       {add_column("x", "y")},
       {t},
       {"add y x", "droppk t_pkey t", "createpk - (id,code) t"}},
      {"two tables without operations: reverse planning order at the end",
       {},
       {t, u},
       {"droppk u_pkey u", "createpk pk_u (id,code) u", "droppk t_pkey t", "createpk - (id,code) t"}},
      {"t's creation and u's drop share a position: reverse planning order",
       {add_column("t", "code"), add_column("u", "code")},
       {},
       {"droppk t_pkey t", "add code t", "droppk u_pkey u", "createpk - (id,code) t", "add code u",
        "createpk pk_u (id,code) u"}},
      {"an explicit key operation leaves the table alone",
       {explicit_drop, add_column("t", "code")},
       {},
       {"droppk - t", "add code t"}},
      {"a renamed table keeps its key", {renamed}, {t}, {"renametable ->t2 t"}},
      {"a table not in the database takes no part",
       {add_column("w", "code")},
       {TableKey{{}, "z"}},
       {"add code w"}},
      {"a key only in the database is dropped", {add_column("v", "x")}, {}, {"add x v"}},
  };
  for (const Case& c : cases) {
    std::vector<Operation> ops = numbered(c.ops);
    rewrite_primary_keys(ops, current, target, c.extra, current);
    EXPECT_EQ(summary(ops), c.expected) << c.what;
  }
  // A key the models no longer have is dropped, and nothing is created.
  std::vector<Operation> ops = numbered({add_column("t", "x")});
  // With an empty target, t's key is only dropped, placed before its one operation.
  rewrite_primary_keys(ops, current, {}, {}, current);
  EXPECT_EQ(summary(ops), (Lines{"droppk t_pkey t", "add x t"}));
}

TEST(RewriteRequest, DefaultSchemaAndDowngradeWithTheMapsSwapped) {
  // The engine reports existing tables in the default schema without a schema while the models
  // say "public": both must meet, or the key would be looked up under the wrong table.
  const util::Json request = util::parse_json(R"({
    "default_schema": "public",
    "upgrade": [
      {"kind": "container", "table": "t", "schema": null, "children": [
        {"kind": "add_column", "table": "t", "schema": null,
         "column": {"name": "code", "type": "INTEGER", "nullable": false}},
        {"kind": "add_column", "table": "t", "schema": null,
         "column": {"name": "b", "type": "TEXT", "nullable": true}},
        {"kind": "drop_column", "table": "t", "schema": null, "column_name": "a",
         "column": {"name": "a", "type": "TEXT", "nullable": true}}]}],
    "downgrade": [
      {"kind": "container", "table": "t", "schema": null, "children": [
        {"kind": "add_column", "table": "t", "schema": null,
         "column": {"name": "a", "type": "TEXT", "nullable": true}},
        {"kind": "drop_column", "table": "t", "schema": null, "column_name": "b",
         "column": {"name": "b", "type": "TEXT", "nullable": true}},
        {"kind": "drop_column", "table": "t", "schema": null, "column_name": "code",
         "column": {"name": "code", "type": "INTEGER", "nullable": false}}]}],
    "current": [{"schema": null, "table": "t", "name": "t_pkey", "columns": ["id"]}],
    "target": [{"schema": "public", "table": "t", "name": null, "columns": ["id", "code"]}],
    "metadata_only": []
  })");
  // The answer points back into the request: {"ref": n} keeps input operation n, {"new": ...}
  // inserts a built one, and a rename's ref_drop names the drop it absorbed. In the upgrade, add b
  // (child 1) becomes the rename and drop a (child 2) vanishes. The key is dropped before the
  // container and recreated after it, so the null and "public" schemas matched.
  const util::Json answer = answer_rewrite_request(request);
  EXPECT_EQ(util::dump_json(*answer.get("upgrade")),
            R"([{"new": "drop_constraint", "table": "t", "schema": null, "constraint_name": "t_pkey", )"
            R"("constraint_type": "primary"}, {"ref": 0, "children": [{"ref": 0}, {"new": "alter_column", )"
            R"("table": "t", "schema": null, "column_name": "a", "new_name": "b", "ref_drop": 2}]}, )"
            R"({"new": "create_primary_key", "table": "t", "schema": null, "constraint_name": null, )"
            R"("columns": ["id", "code"]}])");
  // With the maps swapped, the key recreated after the container is t_pkey on id. Add a (child 0)
  // becomes the rename absorbing drop b (child 1), while drop code stays as ref 2.
  EXPECT_EQ(
      util::dump_json(*answer.get("downgrade")),
      R"([{"ref": 0, "children": [{"new": "alter_column", "table": "t", "schema": null, )"
      R"("column_name": "b", "new_name": "a", "ref_drop": 1}, {"ref": 2}]}, {"new": "create_primary_key", )"
      R"("table": "t", "schema": null, "constraint_name": "t_pkey", "columns": ["id"]}])");
  // Renames from both directions add up, one each giving 2.
  EXPECT_EQ(answer.get("column_renames")->as_int(), 2);
  EXPECT_EQ(answer.get("table_renames")->as_int(), 0);
}
