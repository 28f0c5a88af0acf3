#!/usr/bin/env python3
"""Writes the SSOT of a small demo shop project into <project>/.korvel/data/."""
import json
import sys
from pathlib import Path


def write_sheet(data_dir: Path, sheet_id: str, rows, sheet_index: int) -> None:
    lines = [json.dumps({"_meta": {"sheet_index": sheet_index}}, ensure_ascii=False)]
    lines += [json.dumps(row, ensure_ascii=False) for row in rows]
    (data_dir / f"{sheet_id}.jsonl").write_text("\n".join(lines) + "\n", encoding="utf-8")


def column(table, name, type_, *, pk="", not_null="", unique="", fk="", default="", check="", description=""):
    return {
        "QualifiedTable": table, "Column": name, "Type": type_, "TypeHint": "",
        "Not NULL": not_null, "PK": pk, "Unique": unique, "FK": fk, "Default": default,
        "CheckRule": check, "Description": description, "QualifiedColumn": f"{table}.{name}", "Color": "",
    }


def main() -> None:
    project = Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    data_dir = project / ".korvel" / "data"
    data_dir.mkdir(parents=True, exist_ok=True)

    tables = [
        ("sales", "customer", "sales", "Customers of the shop"),
        ("sales", "orders", "sales", "Orders placed by customers"),
        ("sales", "order_item", "sales", "Lines of an order"),
        ("catalog", "product", "catalog", "Products on sale"),
        ("catalog", "order_status", "catalog", "Reference list of order statuses"),
        ("public", "tref_code", "catalog", "Code catalog kept on the workbook's ref.tref_code sheet"),
    ]
    write_sheet(data_dir, "tables", [
        {"Schema": s, "Table": t, "Domain": d, "Description": desc, "QualifiedTable": f"{s}.{t}", "Color": ""}
        for s, t, d, desc in tables
    ], 0)
    write_sheet(data_dir, "columns", [
        column("sales.customer", "id", "bigserial", pk="1", description="Customer id"),
        column("sales.customer", "email", "varchar(255)", not_null="1", unique="1"),
        column("sales.customer", "full_name", "text", not_null="1", description="Имя клиента"),
        column("sales.customer", "created_at", "timestamptz", not_null="1", default="now()"),
        column("sales.orders", "id", "bigserial", pk="1"),
        column("sales.orders", "customer_id", "bigint", not_null="1", fk="sales.customer.id"),
        column("sales.orders", "billing_customer_id", "bigint", fk="sales.customer.id"),
        column("sales.orders", "status", "sales.order_state", not_null="1"),
        column("sales.orders", "total", "numeric(12,2)", not_null="1", check="non_negative"),
        column("sales.orders", "meta", "jsonb"),
        column("sales.order_item", "order_id", "bigint", pk="1", fk="sales.orders.id"),
        column("sales.order_item", "product_id", "uuid", pk="1", fk="catalog.product.id"),
        column("sales.order_item", "qty", "integer", not_null="1", check="positive"),
        column("catalog.product", "id", "uuid", pk="1", default="gen_random_uuid()"),
        column("catalog.product", "sku", "varchar(40)", not_null="1"),
        column("catalog.product", "price", "numeric(12,2)", not_null="1", check="non_negative"),
        column("catalog.order_status", "code", "varchar(20)", pk="1"),
        column("catalog.order_status", "name", "text", not_null="1"),
        column("public.tref_code", "code_cd", "varchar(20)", pk="1"),
        column("public.tref_code", "code_type_cd", "varchar(20)"),
        column("public.tref_code", "code_nm", "text"),
    ], 1)
    write_sheet(data_dir, "domains", [
        {"Domain": "sales", "Description": "Selling", "Color": ""},
        {"Domain": "catalog", "Description": "What we sell", "Color": ""},
    ], 2)
    types = ["bigserial", "bigint", "integer", "text", "varchar(20)", "varchar(40)", "varchar(255)",
             "numeric(12,2)", "timestamptz", "jsonb", "uuid", "sales.order_state"]
    schemas = ["sales", "catalog", "public"]
    bools = ["1", ""]
    refs = []
    for i, type_ in enumerate(types):
        refs.append({
            "TableSchema": schemas[i] if i < len(schemas) else "",
            "BoolList": bools[i] if i < len(bools) else "",
            "Type": type_, "TypeHint": "",
        })
    write_sheet(data_dir, "tech.ref", refs, 3)
    write_sheet(data_dir, "tech.enums", [
        {"Schema": "sales", "EnumType": "order_state", "EnumValue": v, "QualifiedEnum": "sales.order_state",
         "Description": ""}
        for v in ("new", "paid", "shipped", "cancelled")
    ], 4)
    write_sheet(data_dir, "tech.indexes", [
        {"IndexName": "ix_orders_customer", "Columns": "sales.orders.customer_id", "Unique": "", "Where": ""},
        {"IndexName": "uq_product_sku", "Columns": "catalog.product.sku", "Unique": "1", "Where": ""},
        {"IndexName": "ix_orders_open", "Columns": "sales.orders.status", "Unique": "",
         "Where": "status <> 'cancelled'"},
    ], 5)
    write_sheet(data_dir, "tech.checks", [
        {"CheckRule": "non_negative", "ExpressionTemplate": "{column} >= 0", "Description": ""},
        {"CheckRule": "positive", "ExpressionTemplate": "{column} > 0", "Description": ""},
    ], 6)
    write_sheet(data_dir, "ref.tref_code", [
        {"code_cd": "ORD", "code_type_cd": "document", "code_nm": "Order"},
        {"code_cd": "INV", "code_type_cd": "document", "code_nm": "Invoice"},
    ], 8)
    write_sheet(data_dir, "ref.order_status", [
        {"code": "new", "name": "New"},
        {"code": "paid", "name": "Paid"},
    ], 7)


if __name__ == "__main__":
    main()
