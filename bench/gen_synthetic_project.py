#!/usr/bin/env python3
"""Writes a large synthetic korvel project: `.korvel/data/*.jsonl` for N tables.

The project is consistent (it validates without findings) and rich enough for the benchmarks
of validation, the workbook, model generation and import: domains, tables in several schemas,
columns with primary keys, foreign keys, defaults, flags and reusable check rules, enum types,
indexes (unique and partial), the tech.ref type lists, a schema legend and reference-data
sheets whose tables are part of the schema.

Usage: gen_synthetic_project.py PROJECT_DIR [--tables 5000] [--columns 10] [--ref-tables 20]
                                [--ref-rows 50]
"""
import argparse
import json
from pathlib import Path

SCHEMAS = ["public", "sales", "crm", "billing"]
ENUMS = {
    "public.order_status": ["new", "paid", "shipped", "done", "cancelled"],
    "public.priority": ["low", "normal", "high"],
    "sales.channel": ["web", "phone", "partner"],
    "crm.contact_kind": ["email", "phone", "post"],
    "billing.currency_kind": ["fiat", "crypto"],
}
CHECKS = [
    ("positive", "{column} > 0", "Strictly positive"),
    ("non_negative", "{column} >= 0", "Zero or more"),
    ("short_code", "char_length({column}) <= 32", "Short code"),
    ("percent", "{column} BETWEEN 0 AND 100", "Percentage"),
]
BASE_TYPES = [
    "bigint", "integer", "smallint", "varchar(32)", "varchar(255)", "text", "boolean",
    "numeric(12,2)", "timestamptz", "date", "uuid", "jsonb", "double precision",
]
BOOL_MARKERS = ["✓", "1"]
EXTRA_COLUMN_KINDS = [
    ("note", "text", "", "", ""),
    ("percent_done", "smallint", "0", "percent", ""),
    ("external_id", "uuid", "", "", ""),
    ("payload", "jsonb", "'{}'::jsonb", "", ""),
    ("ratio", "double precision", "", "non_negative", ""),
    ("valid_from", "date", "CURRENT_DATE", "", ""),
]


def line(row):
    return json.dumps(row, ensure_ascii=False)


def write_sheet(data_dir, sheet_id, rows, sheet_index=None):
    lines = []
    if sheet_index is not None:
        lines.append(line({"_meta": {"sheet_index": sheet_index}}))
    lines.extend(line(r) for r in rows)
    (data_dir / f"{sheet_id}.jsonl").write_text("".join(l + "\n" for l in lines), encoding="utf-8")


def column_row(qt, name, type_, *, pk="", not_null="", unique="", fk="", default="", check="", desc=""):
    return {
        "QualifiedTable": qt, "Column": name, "Type": type_, "TypeHint": "",
        "Not NULL": not_null, "PK": pk, "Unique": unique, "FK": fk, "Default": default,
        "CheckRule": check, "Description": desc, "QualifiedColumn": f"{qt}.{name}", "Color": "",
    }


def generate(root, n_tables, n_columns, n_ref_tables, n_ref_rows):
    data = Path(root) / ".korvel" / "data"
    data.mkdir(parents=True, exist_ok=True)
    domains = [f"domain_{i:02d}" for i in range(20)]
    enum_names = list(ENUMS)

    tables, columns, indexes = [], [], []
    for t in range(n_tables):
        schema = SCHEMAS[t % len(SCHEMAS)]
        name = f"entity_{t:05d}"
        qt = f"{schema}.{name}"
        tables.append({
            "Schema": schema, "Table": name, "Domain": domains[t % len(domains)],
            "Description": f"Синтетическая таблица {t}", "QualifiedTable": qt, "Color": "",
        })
        cols = [
            column_row(qt, "id", "bigint", pk="✓", not_null="✓", default="", desc="Primary key"),
            column_row(qt, "code", "varchar(32)", not_null="✓", unique="✓", check="short_code"),
            column_row(qt, "name", "varchar(255)", not_null="1"),
            column_row(qt, "amount", "numeric(12,2)", default="0", check="non_negative"),
            column_row(qt, "status", enum_names[t % len(enum_names)], not_null="✓"),
            column_row(qt, "created_at", "timestamptz", not_null="✓", default="now()"),
        ]
        if t > 0:
            parent_schema = SCHEMAS[(t - 1) % len(SCHEMAS)]
            cols.append(column_row(qt, "parent_id", "bigint", fk=f"{parent_schema}.entity_{t - 1:05d}.id"))
        else:
            cols.append(column_row(qt, "parent_id", "bigint"))
        cols.append(column_row(qt, "is_active", "boolean", not_null="✓", default="true"))
        cols.append(column_row(qt, "quantity", "integer", check="positive"))
        k = 0
        while len(cols) < n_columns:
            kind = EXTRA_COLUMN_KINDS[k % len(EXTRA_COLUMN_KINDS)]
            suffix = "" if k < len(EXTRA_COLUMN_KINDS) else f"_{k // len(EXTRA_COLUMN_KINDS)}"
            cols.append(column_row(qt, kind[0] + suffix, kind[1], default=kind[2], check=kind[3]))
            k += 1
        columns.extend(cols[:n_columns] if n_columns >= 9 else cols)
        indexes.append({"IndexName": f"uq_{name}_code", "Columns": f"{qt}.code", "Unique": "✓", "Where": ""})
        indexes.append({"IndexName": f"ix_{name}_status_created", "Columns": f"{qt}.status, {qt}.created_at",
                        "Unique": "", "Where": "is_active"})

    ref_tables = []
    ref_sheets = {}
    for r in range(n_ref_tables):
        name = f"ref_kind_{r:02d}"
        qt = f"public.{name}"
        ref_tables.append({"Schema": "public", "Table": name, "Domain": domains[0],
                           "Description": "Reference data", "QualifiedTable": qt, "Color": ""})
        columns.extend([
            column_row(qt, "code", "varchar(32)", pk="✓", not_null="✓"),
            column_row(qt, "name", "varchar(255)", not_null="✓"),
            column_row(qt, "sort_order", "integer"),
            column_row(qt, "is_default", "boolean"),
        ])
        ref_sheets[f"ref.{name}"] = [
            {"code": f"K{r:02d}_{i:03d}", "name": f"Значение {i}", "sort_order": i, "is_default": i == 0}
            for i in range(n_ref_rows)
        ]
    tables.extend(ref_tables)

    types = BASE_TYPES + enum_names
    n_ref_lines = max(len(SCHEMAS), len(types), len(BOOL_MARKERS))
    tech_ref = []
    for i in range(n_ref_lines):
        tech_ref.append({
            "TableSchema": SCHEMAS[i] if i < len(SCHEMAS) else "",
            "BoolList": BOOL_MARKERS[i] if i < len(BOOL_MARKERS) else "",
            "Type": types[i] if i < len(types) else "",
            "TypeHint": "",
        })
    enums = []
    for qualified, values in ENUMS.items():
        schema, enum_type = qualified.split(".")
        for value in values:
            enums.append({"Schema": schema, "EnumType": enum_type, "EnumValue": value,
                          "QualifiedEnum": qualified, "Description": ""})

    write_sheet(data, "tables", tables, 0)
    write_sheet(data, "columns", columns, 1)
    write_sheet(data, "domains", [{"Domain": d, "Description": f"Domain {d}", "Color": ""} for d in domains], 2)
    write_sheet(data, "tech.ref", tech_ref, 3)
    write_sheet(data, "tech.enums", enums, 4)
    write_sheet(data, "tech.indexes", indexes, 5)
    write_sheet(data, "tech.checks", [{"CheckRule": c, "ExpressionTemplate": e, "Description": d}
                                      for c, e, d in CHECKS], 6)
    write_sheet(data, "tech.schemaLegend", [{"Color": c} for c in ("#6791e0", "#2fb170", "#ffa724")], 7)
    for i, (sheet_id, rows) in enumerate(sorted(ref_sheets.items())):
        write_sheet(data, sheet_id, rows, 8 + i)
    return {"tables": len(tables), "columns": len(columns), "indexes": len(indexes),
            "ref_sheets": len(ref_sheets)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("project_dir")
    parser.add_argument("--tables", type=int, default=5000)
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--ref-tables", type=int, default=20)
    parser.add_argument("--ref-rows", type=int, default=50)
    args = parser.parse_args()
    counts = generate(args.project_dir, args.tables, args.columns, args.ref_tables, args.ref_rows)
    print(" ".join(f"{k}={v}" for k, v in counts.items()))


if __name__ == "__main__":
    main()
