#include "korvel/generators/sqlalchemy/model_generator.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "korvel/generators/sqlalchemy/naming.hpp"
#include "korvel/generators/sqlalchemy/output_dir.hpp"
#include "korvel/generators/sqlalchemy/python_literals.hpp"
#include "korvel/generators/sqlalchemy/type_mapping.hpp"
#include "korvel/generators/template/environment.hpp"
#include "korvel/logic/check_rules.hpp"
#include "korvel/logic/ssot_manifest.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/staged_dir.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

namespace fs = std::filesystem;

namespace {

using util::py_lower;
using util::py_strip;

struct SequenceContext {
  std::string name;
  std::optional<std::string> schema;
  std::string var_name;
};

struct ColumnContext {
  std::string name;
  std::string attr_name;
  std::string sa_type;
  std::string python_type;
  bool nullable = true;
  bool is_pk = false;
  bool is_unique = false;
  std::optional<std::string> fk_target;
  std::optional<std::string> server_default;
  std::string description;
  std::shared_ptr<SequenceContext> sequence;
  // Said explicitly for a lone integer key: false when the database gives it no value of its
  // own, true when its value comes from its sequence.
  std::optional<bool> autoincrement;
};

struct RelationshipContext {
  std::string attr_name;
  std::string python_type;
  std::string target_class;
  std::string target_key;
  std::string back_populates;
  std::vector<std::string> fk_columns;
  // The child's foreign-key attribute names seen from the parent side, and whether SQLAlchemy
  // needs them spelled out (more than one path from the child to the parent).
  std::vector<std::string> child_fk_columns;
  bool explicit_foreign_keys = false;
  bool is_parent_side = false;
  bool is_self_reference = false;
  // Python texts for relationship(): "[Child.fk]" and, on a self-reference's child side, the
  // parent's key "[Node.id]".
  std::string foreign_keys;
  std::string remote_side;
};

struct CheckConstraintContext {
  std::string name;
  std::string expression;
};

struct TableContext {
  std::string key;
  std::string schema;
  std::string table;
  std::string class_name;
  std::string module_name;
  std::string export_name;
  std::string description;
  std::vector<ColumnContext> columns;
  std::vector<std::string> stdlib_imports, sa_imports, pg_imports;
  std::vector<RelationshipContext> relationships;
  std::vector<std::pair<std::string, std::vector<std::string>>> relationship_imports;
  std::vector<IndexContext> indexes;
  std::vector<CheckConstraintContext> check_constraints;
  std::vector<EnumContext> enums;
  std::vector<std::shared_ptr<SequenceContext>> sequences;
  std::optional<std::pair<std::string, std::vector<std::string>>> pk_constraint;
  bool orm_mappable = false;
  std::set<std::string> enum_keys;
  bool uses_jsonb = false;
  std::string domain_dir;
};

struct DomainContext {
  std::string name;
  std::string module_name;
  std::vector<TableContext*> tables;
};

struct TableSource {
  std::string schema, table, description;
};

Value str_list(const std::vector<std::string>& items) {
  List out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return Value(std::move(out));
}

Value opt_str(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

Value sequence_value(const std::shared_ptr<SequenceContext>& s) {
  if (!s) return Value(nullptr);
  return Value(Dict{{"name", s->name}, {"schema", opt_str(s->schema)}, {"var_name", s->var_name}});
}

Value enum_value(const EnumContext& e) {
  return Value(Dict{{"var_name", e.var_name},
                    {"schema", e.schema},
                    {"name", e.name},
                    {"values", str_list(e.values)},
                    {"create_type", e.create_type}});
}

Value column_values(const TableContext& t) {
  List columns;
  for (const auto& c : t.columns) {
    columns.emplace_back(Dict{{"name", c.name},
                              {"attr_name", c.attr_name},
                              {"sa_type", c.sa_type},
                              {"python_type", c.python_type},
                              {"nullable", c.nullable},
                              {"is_pk", c.is_pk},
                              {"is_unique", c.is_unique},
                              {"fk_target", opt_str(c.fk_target)},
                              {"server_default", opt_str(c.server_default)},
                              {"description", c.description},
                              {"sequence", sequence_value(c.sequence)},
                              {"autoincrement", c.autoincrement ? Value(*c.autoincrement) : Value(nullptr)}});
  }
  return Value(std::move(columns));
}

Value relationship_values(const TableContext& t) {
  List relationships;
  for (const auto& r : t.relationships) {
    relationships.emplace_back(Dict{{"attr_name", r.attr_name},
                                    {"python_type", r.python_type},
                                    {"target_class", r.target_class},
                                    {"target_key", r.target_key},
                                    {"back_populates", r.back_populates},
                                    {"fk_columns", str_list(r.fk_columns)},
                                    {"child_fk_columns", str_list(r.child_fk_columns)},
                                    {"explicit_foreign_keys", r.explicit_foreign_keys},
                                    {"is_parent_side", r.is_parent_side},
                                    {"is_self_reference", r.is_self_reference},
                                    {"foreign_keys", r.foreign_keys},
                                    {"remote_side", r.remote_side}});
  }
  return Value(std::move(relationships));
}

Value table_value(const TableContext& t) {
  List imports;
  for (const auto& [module, names] : t.relationship_imports) {
    imports.emplace_back(Dict{{"module", module}, {"names", str_list(names)}});
  }
  // Table-level constraints find their columns by the table's keys, which are the column names
  // also where an attribute is named differently ("from" mapped as "from_"); the template
  // variable keeps its old name for the templates projects already have.
  auto attr_of = [](const std::vector<std::string>& names) { return names; };
  List indexes;
  for (const auto& ix : t.indexes) {
    indexes.emplace_back(Dict{{"name", ix.name},
                              {"columns", str_list(ix.columns)},
                              {"attr_columns", str_list(attr_of(ix.columns))},
                              {"unique", ix.unique},
                              {"is_constraint", ix.is_constraint()},
                              {"where", ix.where}});
  }
  List checks;
  for (const auto& ck : t.check_constraints)
    checks.emplace_back(Dict{{"name", ck.name}, {"expression", ck.expression}});
  List enums;
  for (const auto& e : t.enums) enums.push_back(enum_value(e));
  List sequences;
  for (const auto& s : t.sequences) sequences.push_back(sequence_value(s));
  Value pk = Value(nullptr);
  if (t.pk_constraint) {
    pk = Value(Dict{{"name", t.pk_constraint->first},
                    {"columns", str_list(t.pk_constraint->second)},
                    {"attr_columns", str_list(attr_of(t.pk_constraint->second))}});
  }
  return Value(Dict{{"schema", t.schema},
                    {"table", t.table},
                    {"class_name", t.class_name},
                    {"module_name", t.module_name},
                    {"export_name", t.export_name},
                    {"description", t.description},
                    {"columns", column_values(t)},
                    {"stdlib_imports", str_list(t.stdlib_imports)},
                    {"sa_imports", str_list(t.sa_imports)},
                    {"pg_imports", str_list(t.pg_imports)},
                    {"relationships", relationship_values(t)},
                    {"relationship_imports", Value(std::move(imports))},
                    {"indexes", Value(std::move(indexes))},
                    {"check_constraints", Value(std::move(checks))},
                    {"enums", Value(std::move(enums))},
                    {"sequences", Value(std::move(sequences))},
                    {"pk_constraint", pk},
                    {"orm_mappable", t.orm_mappable}});
}

Value domain_value(const DomainContext& d, const std::map<const TableContext*, Value>& table_values) {
  List tables;
  for (const TableContext* t : d.tables) tables.push_back(table_values.at(t));
  return Value(Dict{{"name", d.name}, {"module_name", d.module_name}, {"tables", Value(std::move(tables))}});
}

// A Python keyword (or a name the declarative base reserves) gets a trailing "_", so the module
// still compiles: a column named "from" becomes the attribute "from_".
std::string python_safe_name(std::string name) {
  static const std::set<std::string> k_reserved = {
      "False",    "None",   "True",  "and",  "as",     "assert",   "async",   "await", "break", "class",
      "continue", "def",    "del",   "elif", "else",   "except",   "finally", "for",   "from",  "global",
      "if",       "import", "in",    "is",   "lambda", "nonlocal", "not",     "or",    "pass",  "raise",
      "return",   "try",    "while", "with", "yield",  "metadata", "registry"};
  if (k_reserved.count(name)) name += "_";
  return name;
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

void write_rendered(const fs::path& path, const std::string& text) {
  std::string out = util::py_rstrip(text);
  out += '\n';
  util::write_file(path, out);
}

// The names a type expression ("ARRAY(String(20))", "TIME(timezone=True, precision=3)") takes
// from sqlalchemy and from its PostgreSQL dialect; enum class names are the module's own.
void add_type_imports(const std::string& sa_type, std::set<std::string>& sa, std::set<std::string>& pg) {
  static const std::set<std::string, std::less<>> k_sa_names = {
      "CHAR",     "Date",       "JSON",         "Text",   "String", "Boolean", "Integer",    "Numeric",
      "DateTime", "BigInteger", "SmallInteger", "Double", "REAL",   "Time",    "LargeBinary"};
  static const std::set<std::string, std::less<>> k_pg_names = {"JSONB",    "UUID",  "ARRAY",  "TSVECTOR",
                                                                "INTERVAL", "INET",  "CIDR",   "MACADDR",
                                                                "MACADDR8", "MONEY", "CITEXT", "TIME"};
  std::size_t i = 0;
  while (i < sa_type.size()) {
    const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    if (!is_word(sa_type[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < sa_type.size() && is_word(sa_type[end])) ++end;
    const std::string word = sa_type.substr(i, end - i);
    // Keyword arguments ("timezone=") and quoted texts name nothing to import.
    const bool keyword = end < sa_type.size() && sa_type[end] == '=';
    const bool quoted = i > 0 && sa_type[i - 1] == '"';
    if (!keyword && !quoted) {
      if (k_sa_names.count(word)) sa.insert(word);
      if (k_pg_names.count(word)) pg.insert(word);
    }
    i = end;
  }
}

// Names the body of a mapped class refers to while it is being built: a column attribute of the
// same name would hide them from the columns after it (and from its own annotation), so such an
// attribute gets a trailing "_" like a keyword does, and keeps its column name.
std::set<std::string> class_body_names(const TableContext& t) {
  std::set<std::string> names = {"mapped_column", "relationship", "list"};
  for (const auto& name : t.stdlib_imports) names.insert(name);
  for (const auto& sequence : t.sequences) names.insert(sequence->var_name);
  for (const auto& name : t.sa_imports) {
    if (!name.empty() && std::islower(static_cast<unsigned char>(name.front()))) names.insert(name);
  }
  for (const auto& c : t.columns) {
    for (std::string_view builtin : {"str", "int", "bool", "float", "bytes"}) {
      const std::string& py = c.python_type;
      for (std::size_t at = py.find(builtin); at != std::string::npos; at = py.find(builtin, at + 1)) {
        const std::size_t end = at + builtin.size();
        const bool word_start = at == 0 || !std::isalnum(static_cast<unsigned char>(py[at - 1]));
        const bool word_end = end >= py.size() || !std::isalnum(static_cast<unsigned char>(py[end]));
        if (word_start && word_end) names.insert(std::string(builtin));
      }
    }
  }
  return names;
}

std::string make_unique_name(const std::string& wanted, const std::string& column_attr,
                             std::set<std::string>& taken) {
  std::string name = wanted;
  if (taken.count(name)) {
    name += "_" + column_attr;
    while (taken.count(name)) name += "_1";
  }
  taken.insert(name);
  return name;
}

using storage::ModelMode;
using storage::RelationshipMode;
using Settings = storage::KorvelGeneratorSqlalchemyConfig;

// Tables by lower-cased "schema.table"; domains by directory name.
using TableMap = std::map<std::string, TableContext>;
using DomainMap = std::map<std::string, DomainContext>;

// Warnings by kind: they are reported kind after kind, each kind in the order it arose.
struct Warnings {
  std::vector<std::string> index, missing_indexes, column, relationship, domain;

  std::vector<std::string> in_report_order() {
    std::vector<std::string> out;
    for (auto* list : {&index, &missing_indexes, &column, &relationship, &domain}) {
      for (auto& w : *list) out.push_back(std::move(w));
    }
    return out;
  }
};

// What every model header records about the store it came from.
struct ManifestStamp {
  std::string fingerprint;
  std::string snapshot_at;
};

// The project was parsed from the project root by the caller; fingerprinting it directly gives
// the manifest's fingerprint without reading the store a second time.
ManifestStamp manifest_stamp(const model::Project& project) {
  ManifestStamp stamp;
  stamp.snapshot_at = logic::utc_iso_now();
  try {
    stamp.fingerprint = logic::schema_fingerprint(project);
  } catch (const std::exception& e) {
    throw CodegenError(std::string("Failed to build SSOT manifest for model headers: ") + e.what());
  }
  return stamp;
}

void check_templates(const fs::path& template_dir, const Settings& settings) {
  if (!fs::is_directory(template_dir)) {
    throw CodegenFileNotFound("Template directory does not exist: " + template_dir.string());
  }
  auto missing =
      missing_templates(template_dir, !settings.base_import.has_value(), settings.include_domain_init);
  if (!missing.empty()) {
    throw CodegenFileNotFound("Missing SQLAlchemy template(s) in " + template_dir.string() + ": " +
                              util::join(missing, ", "));
  }
}

// The catalogues a column is read against. Built in place: the enum index points into `enums`.
struct SchemaCatalogs {
  EnumCatalog enums;
  EnumLookup enum_lookup;
  std::map<std::string, const EnumContext*> enum_by_key;
  std::map<std::string, const model::CheckRule*, std::less<>> check_rules;
  std::map<std::string, std::vector<IndexContext>> indexes;

  SchemaCatalogs(const model::Project& project, std::vector<std::string>& index_warnings)
      : enums(build_enum_catalog(project.tech_enums)),
        enum_lookup(enum_lookup_from_catalog(enums)),
        check_rules(logic::build_check_rule_lookup(project.check_rules)),
        indexes(build_index_contexts(project.tech_indexes, &index_warnings)) {
    for (const auto& [key, ctx] : enums) enum_by_key.emplace(key, &ctx);
  }
  SchemaCatalogs(const SchemaCatalogs&) = delete;
  SchemaCatalogs& operator=(const SchemaCatalogs&) = delete;
};

// Table sources: a later row with the same key replaces an earlier one.
std::map<std::string, TableSource> table_sources(const model::Project& project) {
  std::map<std::string, TableSource> sources;
  for (const auto& t : project.tables) {
    std::string qualified = py_strip(t.qualified_table);
    if (qualified.empty()) qualified = t.schema_name + "." + t.table;
    sources[py_lower(qualified)] = TableSource{t.schema_name, t.table, py_strip(t.description)};
  }
  return sources;
}

// The table of `key`, made on first use: from its row in the tables sheet, or else from the
// qualified name a column gave it.
TableContext& table_for(TableMap& tables, const std::map<std::string, TableSource>& sources,
                        const std::string& key, const std::string& qualified_as_written) {
  auto it = tables.find(key);
  if (it != tables.end()) return it->second;
  TableContext t;
  t.key = key;
  if (auto s = sources.find(key); s != sources.end()) {
    t.schema = s->second.schema;
    t.table = s->second.table;
    t.description = s->second.description;
  } else {
    auto dot = qualified_as_written.find('.');
    t.schema = dot == std::string::npos ? "" : qualified_as_written.substr(0, dot);
    t.table = dot == std::string::npos ? qualified_as_written : qualified_as_written.substr(dot + 1);
  }
  return tables.emplace(key, std::move(t)).first->second;
}

ColumnContext column_context(const model::Column& col, const TableContext& table, const TypeResult& type) {
  ColumnContext c;
  c.name = col.column;
  c.attr_name = python_safe_name(snake_case(col.column));
  if (c.attr_name.empty()) c.attr_name = python_safe_name(col.column);
  c.sa_type = type.sa_type;
  c.nullable = col.nullable();
  c.python_type = type.python_type;
  if (c.nullable && !c.python_type.empty() && c.python_type != "Any")
    c.python_type = "Optional[" + c.python_type + "]";
  c.is_pk = col.is_pk();
  c.is_unique = col.is_unique();
  std::string fk = py_strip(col.fk);
  if (!fk.empty()) c.fk_target = fk;
  std::string def = py_strip(col.default_);
  if (def.empty() && is_serial_type(col.type)) {
    def = "nextval('" + table.schema + "." + table.table + "_" + col.column + "_seq'::regclass)";
  }
  if (!def.empty()) c.server_default = def;
  c.description = py_strip(col.description);
  return c;
}

// The column's check rule becomes a named constraint of its table.
void add_check_constraint(TableContext& table, const std::string& qualified, const model::Column& col,
                          const SchemaCatalogs& catalogs, std::vector<std::string>& warnings) {
  std::string rule = py_strip(col.check_rule);
  if (rule.empty()) return;
  auto it = catalogs.check_rules.find(rule);
  if (it == catalogs.check_rules.end()) {
    warnings.push_back("Check rule '" + rule + "' not found for " + qualified + "." + col.column);
    return;
  }
  std::string last_part =
      qualified.substr(qualified.rfind('.') == std::string::npos ? 0 : qualified.rfind('.') + 1);
  table.check_constraints.push_back(CheckConstraintContext{
      build_check_constraint_name(last_part, col.column, rule),
      logic::materialize_check_expression(it->second->expression_template, col.column)});
}

// Every table of the tables sheet and every table a column names, with its columns.
TableMap collect_tables(const model::Project& project, const SchemaCatalogs& catalogs,
                        std::vector<std::string>& column_warnings) {
  const std::map<std::string, TableSource> sources = table_sources(project);
  TableMap tables;
  for (const auto& [key, src] : sources) table_for(tables, sources, key, src.schema + "." + src.table);
  for (const auto& col : project.columns) {
    std::string qualified = py_strip(col.qualified_table);
    if (qualified.empty()) {
      column_warnings.push_back("Column '" + col.column + "' is missing QualifiedTable; skipped");
      continue;
    }
    TableContext& table = table_for(tables, sources, py_lower(qualified), qualified);
    std::vector<std::string> type_warnings;
    TypeResult type = map_type(col.type, catalogs.enum_lookup, &type_warnings);
    for (auto& w : type_warnings) column_warnings.push_back(std::move(w));
    if (type.is_enum && type.enum_key) table.enum_keys.insert(*type.enum_key);
    if (type.uses_jsonb) table.uses_jsonb = true;
    ColumnContext c = column_context(col, table, type);
    add_check_constraint(table, qualified, col, catalogs, column_warnings);
    table.columns.push_back(std::move(c));
  }
  return tables;
}

void name_table(TableContext& t) {
  t.module_name = python_safe_name(snake_case(t.table));
  if (t.module_name.empty()) t.module_name = python_safe_name(py_lower(t.table));
  t.class_name = pascal_case(t.table);
  if (t.class_name.empty()) t.class_name = t.table;
}

// A default that takes the next value of a named sequence declares that sequence once per table
// and gives it to each column instead of the default text.
void attach_sequences(TableContext& t) {
  static const util::Regex k_nextval(R"(^nextval\('(?:(?P<schema>[^']+)\.)?(?P<name>[^']+)'::regclass\)$)");
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SequenceContext>> by_name;
  for (auto& c : t.columns) {
    if (!c.server_default) continue;
    auto m = k_nextval.match(py_strip(*c.server_default));
    if (!m) continue;
    std::string schema = (*m)[1] ? unquote(*(*m)[1]) : t.schema;
    std::string name = unquote(*(*m)[2]);
    auto& seq = by_name[{schema, name}];
    if (!seq) {
      seq = std::make_shared<SequenceContext>();
      seq->name = name;
      seq->schema = schema;
      seq->var_name = t.module_name + "_" + c.attr_name + "_seq";
      t.sequences.push_back(seq);
    }
    c.sequence = seq;
    c.server_default.reset();
  }
}

void attach_enums(TableContext& t, const SchemaCatalogs& catalogs) {
  for (const auto& ek : t.enum_keys) {
    if (auto it = catalogs.enum_by_key.find(ek); it != catalogs.enum_by_key.end())
      t.enums.push_back(*it->second);
  }
  std::stable_sort(t.enums.begin(), t.enums.end(),
                   [](const EnumContext& a, const EnumContext& b) { return a.var_name < b.var_name; });
}

// A table without a primary key cannot be an ORM class: in ORM mode it is exported as its Table.
void set_primary_key(TableContext& t, ModelMode mode) {
  std::vector<std::string> pk;
  for (const auto& c : t.columns) {
    if (c.is_pk) pk.push_back(c.name);
  }
  if (pk.size() > 1) t.pk_constraint = std::make_pair("pk_" + t.table, pk);
  t.orm_mappable = !pk.empty();
  t.export_name = mode == ModelMode::orm && t.orm_mappable ? t.class_name : t.module_name;
}

// The names the module imports from sqlalchemy, its PostgreSQL dialect and the standard library.
void collect_imports(TableContext& t) {
  std::set<std::string> sa, pg, stdlib;
  for (const auto& c : t.columns) {
    if (c.fk_target) sa.insert("ForeignKey");
    if (c.server_default) sa.insert("text");
    add_type_imports(c.sa_type, sa, pg);
    if (c.python_type.find("uuid.UUID") != std::string::npos) stdlib.insert("uuid");
  }
  if (t.pk_constraint) sa.insert("PrimaryKeyConstraint");
  if (!t.check_constraints.empty()) sa.insert("CheckConstraint");
  for (const auto& ix : t.indexes) {
    if (ix.is_constraint()) {
      sa.insert("UniqueConstraint");
    } else {
      sa.insert("Index");
      if (!ix.where.empty()) sa.insert("text");
    }
  }
  if (!t.sequences.empty()) sa.insert("Sequence");
  t.sa_imports.assign(sa.begin(), sa.end());
  t.pg_imports.assign(pg.begin(), pg.end());
  t.stdlib_imports.assign(stdlib.begin(), stdlib.end());
}

// SQLAlchemy makes a lone integer key without a default autoincrementing (SERIAL when it
// creates the table); the store says the database gives it no value, so the models say so too.
// A key fed by its sequence is said to autoincrement: Alembic then leaves its default alone
// instead of proposing to change it on every comparison.
void mark_integer_key_autoincrement(TableContext& t) {
  if (t.pk_constraint) return;
  for (auto& c : t.columns) {
    if (!c.is_pk) continue;
    const std::string head = c.sa_type.substr(0, c.sa_type.find('('));
    if (head != "Integer" && head != "SmallInteger" && head != "BigInteger") continue;
    if (c.sequence) {
      c.autoincrement = true;
    } else if (!c.server_default) {
      c.autoincrement = false;
    }
  }
}

// A column's Unique flag beside a named one-column unique row of the same column is one
// constraint (import writes both for it); declaring both would give the table two.
void drop_unique_flags_the_indexes_declare(TableContext& t) {
  for (auto& c : t.columns) {
    if (!c.is_unique) continue;
    for (const auto& ix : t.indexes) {
      if (ix.unique && ix.where.empty() && ix.columns == std::vector<std::string>{c.name})
        c.is_unique = false;
    }
  }
}

void rename_attributes_hiding_class_body_names(TableContext& t, ModelMode mode) {
  if (mode != ModelMode::orm || !t.orm_mappable) return;
  const std::set<std::string> hidden = class_body_names(t);
  std::set<std::string> taken;
  for (const auto& c : t.columns) taken.insert(c.attr_name);
  for (auto& c : t.columns) {
    if (!hidden.count(c.attr_name)) continue;
    std::string renamed = c.attr_name + "_";
    while (taken.count(renamed) || hidden.count(renamed)) renamed += "_";
    taken.insert(renamed);
    c.attr_name = renamed;
  }
}

// Names, sequences, enums, key, indexes and imports of one table, once all its columns are known.
void complete_table(const std::string& key, TableContext& t, const SchemaCatalogs& catalogs,
                    const Settings& settings) {
  name_table(t);
  if (settings.emit_sequences) attach_sequences(t);
  attach_enums(t, catalogs);
  set_primary_key(t, settings.model_mode);
  mark_integer_key_autoincrement(t);
  if (auto it = catalogs.indexes.find(key); it != catalogs.indexes.end()) t.indexes = it->second;
  drop_unique_flags_the_indexes_declare(t);
  collect_imports(t);
  rename_attributes_hiding_class_body_names(t, settings.model_mode);
}

// In ORM mode only mapped classes (tables with a primary key) take part in relationships.
bool takes_part_in_relationships(const TableContext& t, ModelMode mode) {
  return mode != ModelMode::orm || t.orm_mappable;
}

// A junction table links two others: every column of its primary key is a foreign key.
bool is_junction(const TableContext& t) {
  bool any_pk = false, all_fk = true;
  for (const auto& c : t.columns) {
    if (!c.is_pk) continue;
    any_pk = true;
    if (!c.fk_target) all_fk = false;
  }
  return any_pk && all_fk;
}

// A foreign-key column of a child table and the key of the table it points at.
struct ForeignKeyLink {
  const ColumnContext* column;
  std::string parent_key;
};

// The foreign keys of `t` whose parent table is known and can take part, in column order.
std::vector<ForeignKeyLink> foreign_key_links(const TableContext& t, const TableMap& tables, ModelMode mode,
                                              std::vector<std::string>& warnings) {
  std::vector<ForeignKeyLink> links;
  for (const auto& c : t.columns) {
    if (!c.fk_target) continue;
    std::vector<std::string> pieces;
    for (auto& p : util::split(*c.fk_target, '.')) {
      if (!p.empty()) pieces.push_back(p);
    }
    if (pieces.size() < 3) {
      warnings.push_back("Invalid FK target '" + *c.fk_target + "' for " + t.table + "." + c.name);
      continue;
    }
    std::string ps = pieces[pieces.size() - 3], pt = pieces[pieces.size() - 2];
    std::string parent_key = py_lower(ps + "." + pt);
    auto pit = tables.find(parent_key);
    if (pit == tables.end()) {
      warnings.push_back("FK target table '" + ps + "." + pt + "' not found for " + t.table + "." + c.name);
      continue;
    }
    if (!takes_part_in_relationships(pit->second, mode)) continue;
    links.push_back(ForeignKeyLink{&c, parent_key});
  }
  return links;
}

// The parent's collection attribute: the child's module name without the parent's stem
// ("customer_address" under "customer" gives "addresses"), plural.
std::string collection_name(const TableContext& parent, const TableContext& child) {
  std::string stem = parent.module_name;
  if (util::ends_with(stem, "_list")) stem = stem.substr(0, stem.size() - 5);
  std::string rest = child.module_name;
  if (util::starts_with(rest, stem + "_")) rest = rest.substr(stem.size() + 1);
  return rest.empty() ? child.module_name : pluralize(rest);
}

// Attribute names already used on each table, by table key.
using TakenNames = std::map<std::string, std::set<std::string>>;

// Adds the pair of relationships one foreign key gives: the reference on the child and the
// collection on the parent. `child` and `parent` are the same table for a self-reference.
// SQLAlchemy needs the foreign keys spelled out when the child has several paths to the parent
// (`shares_parent`) and for a self-reference.
void link_pair(const std::string& child_key, TableContext& child, const ForeignKeyLink& link,
               TableContext& parent, bool shares_parent, TakenNames& taken) {
  const ColumnContext& c = *link.column;
  std::string child_name = strip_fk_suffix(c.attr_name);
  if (child_name.empty()) child_name = c.attr_name;
  std::string parent_name = collection_name(parent, child);
  child_name = make_unique_name(child_name, c.attr_name, taken[child_key]);
  parent_name = make_unique_name(parent_name, c.attr_name, taken[link.parent_key]);
  const bool self_ref = link.parent_key == child_key;
  const bool explicit_keys = shares_parent || self_ref;

  RelationshipContext reference;
  reference.attr_name = child_name;
  reference.python_type = parent.class_name;
  reference.target_class = parent.class_name;
  reference.target_key = link.parent_key;
  reference.back_populates = parent_name;
  reference.fk_columns = {c.attr_name};
  reference.child_fk_columns = {c.attr_name};
  reference.explicit_foreign_keys = explicit_keys;
  reference.is_self_reference = self_ref;
  reference.foreign_keys = "[" + child.class_name + "." + c.attr_name + "]";
  if (self_ref) {
    std::vector<std::string> keys;
    for (const auto& pc : parent.columns) {
      if (pc.is_pk) keys.push_back(parent.class_name + "." + pc.attr_name);
    }
    reference.remote_side = "[" + util::join(keys, ", ") + "]";
  }
  RelationshipContext collection;
  collection.attr_name = parent_name;
  collection.python_type = "list[" + child.class_name + "]";
  collection.target_class = child.class_name;
  collection.target_key = child_key;
  collection.back_populates = child_name;
  collection.child_fk_columns = {c.attr_name};
  collection.explicit_foreign_keys = explicit_keys;
  collection.is_parent_side = true;
  collection.is_self_reference = self_ref;
  collection.foreign_keys = reference.foreign_keys;
  child.relationships.push_back(std::move(reference));
  parent.relationships.push_back(std::move(collection));
}

// A relationship pair per foreign key between tables that take part; each table's relationships
// end sorted by attribute name. Two tables joined by more than one foreign key, in either
// direction, name the foreign keys of every relationship between them.
void add_relationships(TableMap& tables, const Settings& settings, std::vector<std::string>& warnings) {
  // A relationship never takes the name of a column attribute (it would replace the column),
  // nor a name the relationships after it call.
  TakenNames taken;
  for (const auto& [key, t] : tables) {
    taken[key] = {"relationship", "list"};
    for (const auto& c : t.columns) taken[key].insert(c.attr_name);
  }
  std::vector<std::pair<std::string, std::vector<ForeignKeyLink>>> links_by_child;
  std::map<std::pair<std::string, std::string>, int> paths_between;
  for (auto& [key, t] : tables) {
    if (!takes_part_in_relationships(t, settings.model_mode)) continue;
    if (settings.relationship_mode == RelationshipMode::exclude_junctions && is_junction(t)) continue;
    std::vector<ForeignKeyLink> links = foreign_key_links(t, tables, settings.model_mode, warnings);
    for (const auto& link : links) paths_between[std::minmax(key, link.parent_key)]++;
    links_by_child.emplace_back(key, std::move(links));
  }
  for (const auto& [key, links] : links_by_child) {
    TableContext& t = tables.at(key);
    for (const auto& link : links) {
      const bool shares_parent = paths_between[std::minmax(key, link.parent_key)] > 1;
      link_pair(key, t, link, tables.at(link.parent_key), shares_parent, taken);
    }
  }
  for (auto& [key, t] : tables) {
    std::stable_sort(
        t.relationships.begin(), t.relationships.end(),
        [](const RelationshipContext& a, const RelationshipContext& b) { return a.attr_name < b.attr_name; });
  }
}

// The domain text of the table's row; empty when it has none.
std::string domain_of(const TableContext& t, const model::Project& project) {
  for (const auto& row : project.tables) {
    if (row.schema_name == t.schema && row.table == t.table) return py_strip(row.domain);
  }
  return {};
}

// Tables of one domain that share a module name get "{schema}_{table}" modules instead; the
// domain's tables end sorted by module name.
void disambiguate_module_names(DomainContext& d) {
  std::map<std::string, std::vector<TableContext*>> by_module;
  for (TableContext* t : d.tables) by_module[t->module_name].push_back(t);
  for (auto& [module, list] : by_module) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(), [](const TableContext* a, const TableContext* b) {
      return std::tie(a->schema, a->table) < std::tie(b->schema, b->table);
    });
    for (TableContext* t : list) {
      std::string old = t->module_name;
      t->module_name = python_safe_name(snake_case(t->schema + "_" + t->table));
      if (t->export_name == old) t->export_name = t->module_name;
    }
  }
  std::stable_sort(d.tables.begin(), d.tables.end(), [](const TableContext* a, const TableContext* b) {
    return a->module_name < b->module_name;
  });
}

// Each table goes to the package directory of its domain; a table without one goes to the
// common directory.
DomainMap assign_domains(TableMap& tables, const model::Project& project, const Settings& settings,
                         std::vector<std::string>& warnings) {
  DomainMap domains;
  for (auto& [key, t] : tables) {
    std::string domain_text = domain_of(t, project);
    if (domain_text.empty()) {
      warnings.push_back("Table '" + t.schema + "." + t.table + "' has no domain; using " +
                         settings.common_dir_name);
      domain_text = settings.common_dir_name;
    }
    std::string dir = normalize_domain_dir_name(domain_text, settings.domain_dir_naming);
    if (dir.empty()) dir = settings.common_dir_name;
    auto [it, inserted] = domains.try_emplace(dir);
    if (inserted) {
      it->second.name = domain_text;
      it->second.module_name = dir;
    }
    it->second.tables.push_back(&t);
    t.domain_dir = dir;
  }
  for (auto& [dir, d] : domains) disambiguate_module_names(d);
  return domains;
}

// The relative imports of the classes a table's relationships name, by module.
void add_relationship_imports(TableMap& tables) {
  for (auto& [key, t] : tables) {
    std::map<std::string, std::set<std::string>> by_module;
    for (const auto& r : t.relationships) {
      auto it = tables.find(r.target_key);
      if (it == tables.end() || it->second.domain_dir.empty()) continue;
      const TableContext& target = it->second;
      std::string module = target.domain_dir == t.domain_dir
                               ? "." + target.module_name
                               : ".." + target.domain_dir + "." + target.module_name;
      by_module[module].insert(target.export_name);
    }
    for (auto& [module, names] : by_module) {
      t.relationship_imports.emplace_back(module, std::vector<std::string>(names.begin(), names.end()));
    }
  }
}

// The template values of every table and domain, each built once and shared by the files that
// show it.
struct PackageValues {
  std::map<const TableContext*, Value> tables;
  std::map<std::string, Value> domains;
  List domain_list;
  std::vector<std::string> module_names;  // "{domain}.{module}" in package order
};

PackageValues package_values(const TableMap& tables, const DomainMap& domains) {
  PackageValues values;
  for (const auto& [key, t] : tables) values.tables.emplace(&t, table_value(t));
  for (const auto& [dir, d] : domains) {
    Value v = domain_value(d, values.tables);
    values.domains.emplace(dir, v);
    values.domain_list.push_back(v);
    for (const TableContext* t : d.tables)
      values.module_names.push_back(d.module_name + "." + t->module_name);
  }
  return values;
}

// Renders the package's files into a staging directory.
class PackageWriter {
 public:
  PackageWriter(TemplateEnvironment& env, const Settings& settings, const ManifestStamp& stamp,
                const PackageValues& values, const fs::path& staging)
      : m_env(env),
        m_settings(settings),
        m_stamp(stamp),
        m_values(values),
        m_staging(staging),
        m_base_import(opt_str(settings.base_import)),
        m_model_mode(std::string(option_text(settings.model_mode))) {}

  // The declarative base, unless the configuration imports one.
  void write_base() {
    if (m_settings.base_import) return;
    if (!m_env.has_template(k_base_template)) throw CodegenError("base.py.j2 template is required");
    fs::create_directories(m_staging / m_settings.common_dir_name);
    write_rendered(m_staging / m_settings.common_dir_name / "base.py",
                   m_env.render(k_base_template, Value(Dict{{"base_class", m_settings.base_class},
                                                            {"model_mode", m_model_mode}})));
  }

  void write_package_init() {
    write_rendered(
        m_staging / "__init__.py",
        m_env.render(k_package_init_template, Value(Dict{{"domains", Value(m_values.domain_list)},
                                                         {"module_names", str_list(m_values.module_names)},
                                                         {"base_class", m_settings.base_class},
                                                         {"base_import", m_base_import},
                                                         {"common_dir_name", m_settings.common_dir_name},
                                                         {"emit_init_imports", m_settings.emit_init_imports},
                                                         {"model_mode", m_model_mode}})));
  }

  void write_domain_init(const std::string& dir, const Value& domain) {
    write_rendered(
        m_staging / dir / "__init__.py",
        m_env.render(k_domain_init_template, Value(Dict{{"domain", domain},
                                                        {"base_class", m_settings.base_class},
                                                        {"base_import", m_base_import},
                                                        {"common_dir_name", m_settings.common_dir_name},
                                                        {"model_mode", m_model_mode}})));
  }

  void write_model(const std::string& dir, const Value& domain, const TableContext& t) {
    bool needs_any = false, needs_optional = false;
    for (const auto& c : t.columns) {
      if (c.python_type.empty() || c.python_type.find("Any") != std::string::npos) needs_any = true;
      if (c.python_type.find("Optional[") != std::string::npos) needs_optional = true;
    }
    for (const auto& r : t.relationships) {
      if (r.python_type.find("Optional[") != std::string::npos) needs_optional = true;
    }
    Value ctx(Dict{{"domain", domain},
                   {"table", m_values.tables.at(&t)},
                   {"base_class", m_settings.base_class},
                   {"base_import", m_base_import},
                   {"common_dir_name", m_settings.common_dir_name},
                   {"include_comments", m_settings.include_comments},
                   {"model_mode", m_model_mode},
                   {"relationship_mode", std::string(option_text(m_settings.relationship_mode))},
                   {"emit_typing_imports", std::string(option_text(m_settings.emit_typing_imports))},
                   {"needs_any", needs_any},
                   {"needs_optional", needs_optional},
                   {"ssot_schema_fingerprint", m_stamp.fingerprint},
                   {"ssot_snapshot_at", m_stamp.snapshot_at}});
    write_rendered(m_staging / dir / (t.module_name + ".py"), m_env.render(k_model_template, ctx));
  }

 private:
  TemplateEnvironment& m_env;
  const Settings& m_settings;
  const ManifestStamp& m_stamp;
  const PackageValues& m_values;
  const fs::path m_staging;
  const Value m_base_import;
  const std::string m_model_mode;
};

// Renders every file of the package and switches it in for the output directory.
void write_package(const fs::path& output_dir, TemplateEnvironment& env, const Settings& settings,
                   const ManifestStamp& stamp, const TableMap& tables, const DomainMap& domains,
                   util::ProgressSink* progress) {
  const PackageValues values = package_values(tables, domains);
  // Removed by its destructor unless switched in.
  util::StagedDir staged(output_dir);
  PackageWriter writer(env, settings, stamp, values, staged.path());
  writer.write_base();
  writer.write_package_init();
  for (const auto& [dir, d] : domains) {
    fs::create_directories(staged.path() / dir);
    const Value& domain = values.domains.at(dir);
    if (settings.include_domain_init) writer.write_domain_init(dir, domain);
    for (const TableContext* t : d.tables) {
      writer.write_model(dir, domain, *t);
      if (progress) progress->advance(dir + "." + t->module_name);
    }
  }
  util::write_file(staged.path() / k_generated_marker, k_generated_marker_text);
  staged.commit();
}

}  // namespace

std::vector<std::string> missing_templates(const fs::path& template_dir, bool require_base,
                                           bool include_domain_init) {
  std::vector<std::string> required = {k_model_template, k_package_init_template};
  if (require_base) required.push_back(k_base_template);
  if (include_domain_init) required.push_back(k_domain_init_template);
  std::vector<std::string> missing;
  for (const auto& name : required) {
    if (!fs::is_regular_file(template_dir / name)) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> generate_models(const fs::path& project_root, const model::Project& project,
                                         const storage::KorvelGeneratorSqlalchemyConfig& settings,
                                         util::ProgressSink* progress) {
  const fs::path output_dir = settings.output_dir_under(project_root);
  const fs::path template_dir = settings.template_dir_under(project_root);
  check_output_dir(project_root, output_dir);
  const ManifestStamp stamp = manifest_stamp(project);
  check_templates(template_dir, settings);
  TemplateEnvironment env(template_dir);
  register_python_filters(env);

  Warnings warnings;
  const SchemaCatalogs catalogs(project, warnings.index);
  if (!fs::exists(storage::get_sheet_data_path(project_root, "tech.indexes"))) {
    warnings.missing_indexes.push_back("tech.indexes is missing; indexes will be skipped");
  }
  TableMap tables = collect_tables(project, catalogs, warnings.column);
  for (auto& [key, t] : tables) complete_table(key, t, catalogs, settings);
  if (settings.relationship_mode != RelationshipMode::none)
    add_relationships(tables, settings, warnings.relationship);
  DomainMap domains = assign_domains(tables, project, settings, warnings.domain);
  add_relationship_imports(tables);

  if (progress) progress->start_stage("Generate SQLAlchemy models", static_cast<long long>(tables.size()));
  write_package(output_dir, env, settings, stamp, tables, domains, progress);
  return warnings.in_report_order();
}

}  // namespace korvel::generators
