#pragma once

// SQL of a large synthetic schema for the catalog benchmark: `tables` tables of 10 columns,
// 4 indexes (primary key, plain, partial, expression) and 3 constraints (primary key, check,
// foreign key to the previous table) each, one enum per 50 tables, table and column comments.
// 5,000 tables give 50,000 columns, 20,000 indexes and 15,000 constraints.

#include <fmt/format.h>

#include <functional>
#include <string>

#include "korvel/db/connection.hpp"

namespace korvel::bench {

inline std::string big_schema_prelude(const std::string& schema, int tables) {
  const std::string s = db::quote_ident(schema);
  std::string sql = fmt::format("CREATE SCHEMA {};\n", s);
  for (int e = 0; e < (tables + 49) / 50; ++e) {
    sql +=
        fmt::format("CREATE TYPE {}.status_{:03} AS ENUM ('new', 'active', 'closed', 'archived');\n", s, e);
  }
  return sql;
}

inline std::string big_schema_table(const std::string& schema, int i) {
  const std::string s = db::quote_ident(schema);
  const std::string t = fmt::format("t_{:05}", i);
  const std::string parent = i == 0 ? t : fmt::format("t_{:05}", i - 1);
  return fmt::format(
      "CREATE TABLE {s}.{t} (\n"
      "  id bigserial PRIMARY KEY,\n"
      "  code varchar(32) NOT NULL,\n"
      "  name text,\n"
      "  amount numeric(12, 2) CONSTRAINT {t}_amount_check CHECK (amount >= 0),\n"
      "  status {s}.status_{e:03} NOT NULL DEFAULT 'new',\n"
      "  parent_id bigint CONSTRAINT {t}_parent_fk REFERENCES {s}.{p} (id),\n"
      "  created_at timestamptz NOT NULL DEFAULT now(),\n"
      "  payload jsonb,\n"
      "  ext_id uuid,\n"
      "  flag boolean DEFAULT false\n"
      ");\n"
      "CREATE INDEX {t}_code_idx ON {s}.{t} (code);\n"
      "CREATE INDEX {t}_parent_idx ON {s}.{t} (parent_id) WHERE parent_id IS NOT NULL;\n"
      "CREATE INDEX {t}_lower_name_idx ON {s}.{t} (lower(name));\n"
      "COMMENT ON TABLE {s}.{t} IS 'Synthetic table {i}';\n"
      "COMMENT ON COLUMN {s}.{t}.code IS 'Business code';\n",
      fmt::arg("s", s), fmt::arg("t", t), fmt::arg("p", parent), fmt::arg("e", i / 50), fmt::arg("i", i));
}

// Hands the whole script to `sink` in pieces of `chunk` tables (one transaction each keeps the
// lock table small).
inline void generate_big_schema(const std::string& schema, int tables, int chunk,
                                const std::function<void(const std::string&)>& sink) {
  sink(big_schema_prelude(schema, tables));
  std::string sql;
  for (int i = 0; i < tables; ++i) {
    sql += big_schema_table(schema, i);
    if ((i + 1) % chunk == 0 || i + 1 == tables) {
      sink(sql);
      sql.clear();
    }
  }
}

}  // namespace korvel::bench
