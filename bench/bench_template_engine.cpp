// Throughput of the template engine on a model-like template: one environment, the template
// parsed once, 5,000 renders with a fresh table context each (the shape of a 5,000-table model
// generation). Prints the median of several rounds.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/generators/template/environment.hpp"
#include "korvel/util/files.hpp"

namespace kg = korvel::generators;

namespace {

// Renders per round, one context per table; kept equal to the context count so the
// renders-per-second figure divides correctly.
constexpr int k_tables = 5000;
// Five rounds, so median picks the third fastest round.
constexpr int k_rounds = 5;

// Written to a file in main because the environment renders templates by name from its directory.
// Every variable it reads must exist in the context built by table_context. py_repr is not built
// in; main registers it on each environment before rendering.
const char* const k_template = R"JINJA({#- A model module the way the SQLAlchemy templates write one. -#}
"""{{ table.schema }}.{{ table.table }}{% if include_comments and table.description %}: {{ table.description }}{% endif %}

SSOT fingerprint: {{ ssot_schema_fingerprint }}
Snapshot: {{ ssot_snapshot_at }}
"""
from __future__ import annotations

{% for module in table.stdlib_imports %}
import {{ module }}
{% endfor %}
{% if emit_typing_imports == "full" or needs_any or needs_optional %}
from typing import {{ ((["Any"] if needs_any or emit_typing_imports == "full" else []) + (["Optional"] if needs_optional or emit_typing_imports == "full" else [])) | join(", ") }}
{% endif %}

from sqlalchemy import {{ (table.sa_imports + ["Column"]) | unique | sort | join(", ") }}
{% if table.pg_imports %}
from sqlalchemy.dialects.postgresql import {{ table.pg_imports | join(", ") }}
{% endif %}
{% if model_mode == "orm" and table.orm_mappable %}
from sqlalchemy.orm import Mapped, mapped_column{% if table.relationships %}, relationship{% endif %}

{% endif %}
{% if base_import %}
{{ base_import }}
{% else %}
from ..{{ common_dir_name }}.base import {{ base_class }}
{% endif %}
{% for imp in table.relationship_imports %}
from {{ imp.module }} import {{ imp.names | join(", ") }}
{% endfor %}
{% for enum in table.enums %}


class {{ enum.var_name }}(str, enum.Enum):
{% for value in enum.values %}
    {{ value | upper | replace(" ", "_") }} = {{ value | py_repr }}
{% endfor %}
{% endfor %}
{% for seq in table.sequences %}

{{ seq.var_name }} = Sequence({{ seq.name | py_repr }}{% if seq.schema %}, schema={{ seq.schema | py_repr }}{% endif %})
{% endfor %}


class {{ table.class_name }}({{ base_class }}):
{% if include_comments and table.description %}
    """{{ table.description }}"""

{% endif %}
    __tablename__ = {{ table.table | py_repr }}
    __table_args__ = (
{% if table.pk_constraint %}
        PrimaryKeyConstraint({% for c in table.pk_constraint.columns %}{{ c | py_repr }}, {% endfor %}name={{ table.pk_constraint.name | py_repr }}),
{% endif %}
{% for idx in table.indexes %}
{% if idx.unique and not idx.where %}
        UniqueConstraint({{ idx.columns | map("py_repr") | join(", ") }}, name={{ idx.name | py_repr }}),
{% else %}
        Index({{ idx.name | py_repr }}, {{ idx.columns | map("py_repr") | join(", ") }}{% if idx.unique %}, unique=True{% endif %}{% if idx.where %}, postgresql_where=text({{ idx.where | py_repr }}){% endif %}),
{% endif %}
{% endfor %}
{% for ck in table.check_constraints %}
        CheckConstraint({{ ck.expression | py_repr }}, name={{ ck.name | py_repr }}),
{% endfor %}
        {"schema": {{ table.schema | py_repr }}{% if include_comments and table.description %}, "comment": {{ table.description | py_repr }}{% endif %}},
    )

{% for col in table.columns %}
{% set args = [col.sa_type] %}
{% if col.sequence %}{% set args = args + [col.sequence.var_name] %}{% endif %}
{% if col.fk_target %}{% set args = args + ["ForeignKey(" ~ (col.fk_target | py_repr) ~ ")"] %}{% endif %}
{% set kwargs = [] %}
{% if col.is_pk %}{% set kwargs = kwargs + ["primary_key=True"] %}{% endif %}
{% if col.is_unique %}{% set kwargs = kwargs + ["unique=True"] %}{% endif %}
{% set kwargs = kwargs + ["nullable=" ~ col.nullable] %}
{% if col.server_default is not none %}{% set kwargs = kwargs + ["server_default=text(" ~ (col.server_default | py_repr) ~ ")"] %}{% endif %}
{% if include_comments and col.description %}{% set kwargs = kwargs + ["comment=" ~ (col.description | py_repr)] %}{% endif %}
{% if col.name != col.attr_name %}{% set args = [col.name | py_repr] + args %}{% endif %}
    {{ col.attr_name }}: Mapped[{{ col.python_type or "Any" }}] = mapped_column({{ (args + kwargs) | join(", ") }})
{% endfor %}
{% for rel in table.relationships %}
{% if loop.first %}

{% endif %}
    {{ rel.attr_name }}: Mapped[{{ rel.python_type | py_repr }}] = relationship(back_populates={{ rel.back_populates | py_repr }}{% if rel.fk_columns %}, foreign_keys={{ "[" ~ rel.fk_columns | join(", ") ~ "]" }}{% endif %})
{% endfor %}

    def __repr__(self) -> str:
        return f"<{{ table.class_name }} {% for col in table.columns if col.is_pk %}{{ col.attr_name }}={self.{{ col.attr_name }}!r}{{ " " if not loop.last }}{% endfor %}>"
)JINJA";

// attr_name always equals name, so the template branch that prepends the quoted column name never
// fires. A null fk or default_value becomes an empty Value, which the template's `col.fk_target`
// and `is not none` tests decide on.
kg::Value column(const std::string& name, const std::string& sa_type, const std::string& python_type, bool pk,
                 bool nullable, const char* fk, const char* default_value, const std::string& description) {
  kg::Dict c{{"name", name},
             {"attr_name", name},
             {"sa_type", sa_type},
             {"python_type", python_type},
             {"nullable", nullable},
             {"is_pk", pk},
             {"is_unique", false},
             {"fk_target", fk ? kg::Value(fk) : kg::Value()},
             {"server_default", default_value ? kg::Value(default_value) : kg::Value()},
             {"description", description},
             {"sequence", kg::Value()}};
  return kg::Value(std::move(c));
}

kg::Value table_context(int i) {
  std::string name = "table_" + std::to_string(i);
  kg::List columns;
  // Each table gets 12 columns: an id primary key, parent_id with a foreign key, then ten fields.
  columns.push_back(column("id", "BigInteger", "int", true, false, nullptr, nullptr, "Surrogate key"));
  columns.push_back(column("parent_id", "Integer", "int", false, false, "sales.parent.id", nullptr, ""));
  for (int c = 0; c < 10; ++c) {
    // Odd c gives String(255) / Optional[str], even c gives Numeric. The default "0" appears only
    // when c % 3 == 0, that is for c = 0, 3, 6 and 9.
    columns.push_back(column("field_" + std::to_string(c), c % 2 ? "String(255)" : "Numeric(12, 2)",
                             c % 2 ? "Optional[str]" : "Optional[float]", false, true, nullptr,
                             c % 3 ? nullptr : "0", "Field number " + std::to_string(c)));
  }
  // One non-unique index with an empty where, so the template takes the Index(...) branch, because
  // `idx.unique and not idx.where` is false.
  kg::List indexes;
  indexes.push_back(kg::Value(kg::Dict{{"name", "ix_" + name + "_parent"},
                                       {"columns", kg::Value(kg::List{kg::Value("parent_id")})},
                                       {"unique", false},
                                       {"where", ""}}));
  // The template appends "Column" to this list and applies unique and sort, so the order here does
  // not affect the output.
  kg::List sa_imports;
  for (const char* s : {"BigInteger", "ForeignKey", "Index", "Integer", "Numeric", "String", "text"})
    sa_imports.emplace_back(s);
  // The empty lists make their template loops emit nothing, and the empty pk_constraint skips
  // PrimaryKeyConstraint. The template does not read module_name or export_name.
  kg::Dict table{{"schema", "sales"},
                 {"table", name},
                 {"class_name", "Table" + std::to_string(i)},
                 {"module_name", name},
                 {"export_name", "Table" + std::to_string(i)},
                 {"description", "Synthetic table " + std::to_string(i)},
                 {"columns", kg::Value(std::move(columns))},
                 {"stdlib_imports", kg::Value(kg::List{})},
                 {"sa_imports", kg::Value(std::move(sa_imports))},
                 {"pg_imports", kg::Value(kg::List{})},
                 {"relationships", kg::Value(kg::List{})},
                 {"relationship_imports", kg::Value(kg::List{})},
                 {"indexes", kg::Value(std::move(indexes))},
                 {"check_constraints", kg::Value(kg::List{})},
                 {"enums", kg::Value(kg::List{})},
                 {"sequences", kg::Value(kg::List{})},
                 {"pk_constraint", kg::Value()},
                 {"orm_mappable", true}};
  // base_import is empty, so the template falls back to `from ..common.base import Base`.
  // emit_typing_imports "auto" with needs_optional true imports Optional alone.
  kg::Dict context{{"table", kg::Value(std::move(table))},
                   {"base_class", "Base"},
                   {"base_import", kg::Value()},
                   {"common_dir_name", "common"},
                   {"include_comments", true},
                   {"model_mode", "orm"},
                   {"emit_typing_imports", "auto"},
                   {"needs_any", false},
                   {"needs_optional", true},
                   {"ssot_schema_fingerprint", "sha256:0123"},
                   {"ssot_snapshot_at", "2026-01-01T00:00:00Z"}};
  return kg::Value(std::move(context));
}

// Takes its argument by value and returns the upper middle element, so 4 values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The pid suffix keeps concurrent runs from sharing a template directory.
  fs::path dir = fs::temp_directory_path() / ("korvel_bench_template_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  korvel::util::write_file(dir / "model.py.j2", k_template);

  std::vector<kg::Value> contexts;
  contexts.reserve(k_tables);
  auto build_start = std::chrono::steady_clock::now();
  // Contexts are built once, outside the render timings, and build_ms reports that cost on its
  // own.
  for (int i = 0; i < k_tables; ++i) contexts.push_back(table_context(i));
  double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();

  std::vector<double> round_ms;
  std::vector<double> render_us;
  std::size_t bytes = 0;
  for (int round = 0; round < k_rounds; ++round) {
    // A fresh environment each round, so whatever it keeps from the first render is rebuilt every
    // round and counted in that round.
    kg::TemplateEnvironment env(dir);
    env.add_filter("py_repr", kg::py_repr_filter);
    auto start = std::chrono::steady_clock::now();
    for (const auto& context : contexts) {
      auto t0 = std::chrono::steady_clock::now();
      // finalize_output runs inside the per-render timer, so the single-render figure includes it.
      std::string out = kg::finalize_output(env.render("model.py.j2", context));
      // Accumulates across all rounds, 5 × 5,000 = 25,000 samples, before the median is taken.
      render_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      // Summed over every round; the last printf divides by k_tables × k_rounds for a per-render
      // size.
      bytes += out.size();
    }
    round_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  fs::remove_all(dir);

  std::printf("template engine: %d renders of a model-like template per round, %d rounds\n", k_tables,
              k_rounds);
  std::printf("  context build (native values): %.1f ms for %d tables\n", build_ms, k_tables);
  // Rate from the median round; a 500 ms round gives 5000 / 0.5 = 10,000 renders per second.
  std::printf("  median round: %.1f ms (%.0f renders/s)\n", median(round_ms),
              k_tables / (median(round_ms) / 1000.0));
  std::printf("  median single render: %.1f us\n", median(render_us));
  std::printf("  output: %.1f KiB per render\n", static_cast<double>(bytes) / (k_tables * k_rounds) / 1024.0);
  return 0;
}
