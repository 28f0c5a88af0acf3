"""`korvel gen models` from the binary: the package it writes imports, maps and matches the SSOT."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402
from conftest import write_sheet

pg_server = _pg.pg_server
pg_database = _pg.pg_database

REPO = Path(__file__).resolve().parents[2]
VENV_BIN = Path(sys.executable).parent


def col(table, name, type_, **kw):
    row = {"QualifiedTable": table, "Column": name, "Type": type_, "TypeHint": "", "Not NULL": kw.get("nn", ""),
           "PK": kw.get("pk", ""), "Unique": kw.get("unique", ""), "FK": kw.get("fk", ""),
           "Default": kw.get("default", ""), "CheckRule": kw.get("check", ""),
           "Description": kw.get("desc", ""), "QualifiedColumn": f"{table}.{name}", "Color": ""}
    return row


def tech_ref(types, schemas=("public",), bools=("1", "")):
    rows = []
    for i in range(max(len(types), len(schemas), len(bools))):
        rows.append({"TableSchema": schemas[i] if i < len(schemas) else "",
                     "BoolList": bools[i] if i < len(bools) else "",
                     "Type": types[i] if i < len(types) else "", "TypeHint": ""})
    return rows


def init_demo(korvel, project):
    assert korvel("init", cwd=project).returncode == 0
    subprocess.run([sys.executable, str(REPO / "examples" / "make_demo_data.py"), str(project)], check=True)


def run_python(code, cwd, env=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True,
                          env=full_env, timeout=120)


# An independent implementation of the lineage fingerprint, to compare with the headers.
def reference_fingerprint(project: Path) -> str:
    data = project / ".korvel" / "data"

    def rows(sheet):
        path = data / f"{sheet}.jsonl"
        if not path.exists():
            return []
        out = []
        for i, line in enumerate(path.read_text(encoding="utf-8").splitlines()):
            line = line.strip()
            if not line:
                continue
            obj = json.loads(line)
            if i == 0 and "_meta" in obj:
                continue
            out.append(obj)
        return out

    def flag(v):
        return bool(v and v.strip()) and v.lower() in ("1", "\u2713", "true", "yes")

    def idx_tokens(text):
        tokens = [t.strip() for t in text.split(",") if t.strip()]
        parsed = []
        for t in tokens:
            segs = [s for s in t.split(".") if s]
            parsed.append((f"{segs[0]}.{segs[1]}" if len(segs) == 3 else None, segs[2] if len(segs) == 3 else (segs[-1] if segs else "")))
        bindings = {b for b, _ in parsed if b}
        qt = next(iter(bindings)) if len(bindings) == 1 else ""
        return qt, [c for _, c in parsed]

    tables = [{"schema": r["Schema"].strip(), "table": r["Table"].strip(), "domain": r["Domain"].strip()}
              for r in rows("tables")]
    columns = []
    for r in rows("columns"):
        pk = flag(r.get("PK", ""))
        columns.append({"qualified_table": r["QualifiedTable"].strip(), "column": r["Column"].strip(),
                        "type": r["Type"].strip(), "nullable": not (flag(r.get("Not NULL", "")) or pk), "pk": pk,
                        "unique": flag(r.get("Unique", "")), "fk": r.get("FK", "").strip(),
                        "default": r.get("Default", "").strip(), "check_rule": r.get("CheckRule", "").strip()})
    checks = [{"check_rule": r["CheckRule"].strip(), "expression_template": r["ExpressionTemplate"].strip()}
              for r in rows("tech.checks")]
    enums = [{"schema": r["Schema"].strip(), "enum_type": r["EnumType"].strip(), "enum_value": r["EnumValue"].strip()}
             for r in rows("tech.enums")]
    indexes = []
    for r in rows("tech.indexes"):
        qt, cols = idx_tokens(r["Columns"])
        schema, _, table = qt.partition(".")
        indexes.append({"schema": schema, "table": table if qt else "", "index_name": r["IndexName"].strip(),
                        "columns": cols, "unique": r.get("Unique", "").strip().lower() in ("\u2713", "1", "true", "yes"),
                        "where": r.get("Where", "").strip()})
    tables.sort(key=lambda x: (x["schema"], x["table"], x["domain"]))
    columns.sort(key=lambda x: (x["qualified_table"], x["column"], x["type"], x["default"], x["check_rule"]))
    checks.sort(key=lambda x: (x["check_rule"], x["expression_template"]))
    enums.sort(key=lambda x: (x["schema"], x["enum_type"], x["enum_value"]))
    indexes.sort(key=lambda x: (x["schema"], x["table"], x["index_name"], x["columns"], x["where"]))
    payload = {"tables": tables, "columns": columns, "check_rules": checks, "tech_enums": enums,
               "tech_indexes": indexes}
    text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def header_stamps(models_dir: Path):
    stamps = set()
    for path in models_dir.rglob("*.py"):
        text = path.read_text(encoding="utf-8")
        fp = re.search(r"SSOT schema fingerprint: ([0-9a-f]{64})", text)
        at = re.search(r"SSOT snapshot at: (\S+)", text)
        if fp:
            stamps.add((fp.group(1), at.group(1)))
    return stamps


def test_demo_project_generates_importable_formatted_package(korvel, project):
    init_demo(korvel, project)
    models = project / ".korvel" / "output" / "models"
    # A package korvel generated is replaced whole: a file added to it goes.
    assert korvel("gen", "models", cwd=project).returncode == 0
    stray = models / "by_hand.py"
    stray.write_text("x = 1\n")
    result = korvel("gen", "models", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == f"Models generated: {models}"
    assert "Generate SQLAlchemy models: sales.orders [####################] 6/6" in result.stderr
    assert not stray.exists()
    assert sorted(p.relative_to(models).as_posix() for p in models.rglob("*.py")) == [
        "__init__.py", "catalog/order_status.py", "catalog/product.py", "catalog/tref_code.py", "common/base.py",
        "sales/customer.py", "sales/order_item.py", "sales/orders.py"]

    stamps = header_stamps(models)
    assert len(stamps) == 1
    assert next(iter(stamps))[0] == reference_fingerprint(project)

    fmt = subprocess.run([str(VENV_BIN / "ruff"), "format", "--check", "--no-cache", str(models)],
                         capture_output=True, text=True)
    assert fmt.returncode == 0, fmt.stdout + fmt.stderr

    check = run_python("""
        import models
        from sqlalchemy import inspect
        from sqlalchemy.orm import configure_mappers
        configure_mappers()
        md = models.Base.metadata
        orders = md.tables["sales.orders"]
        assert [c.name for c in orders.primary_key.columns] == ["id"]
        assert orders.c.status.type.name == "order_state"
        assert list(orders.c.status.type.enums) == ["new", "paid", "shipped", "cancelled"]
        assert {fk.target_fullname for fk in orders.foreign_keys} == {"sales.customer.id"}
        assert not orders.c.customer_id.nullable and orders.c.billing_customer_id.nullable
        item = md.tables["sales.order_item"]
        assert item.primary_key.name == "pk_order_item"
        assert [c.name for c in item.primary_key.columns] == ["order_id", "product_id"]
        checks = {c.name: str(c.sqltext) for c in orders.constraints if c.__class__.__name__ == "CheckConstraint"}
        assert checks == {"ck_orders_total_non_negative": "total >= 0"}
        ix = {i.name: i for i in orders.indexes}
        assert str(ix["ix_orders_open"].dialect_options["postgresql"]["where"]) == "status <> 'cancelled'"
        product = md.tables["catalog.product"]
        uq = [c for c in product.constraints if c.__class__.__name__ == "UniqueConstraint"]
        assert [u.name for u in uq] == ["uq_product_sku"]
        assert str(product.c.id.server_default.arg) == "gen_random_uuid()"
        assert md.tables["sales.customer"].c.email.unique
        # two foreign keys from orders to customer: both relationship pairs configure
        rels = inspect(models.Customer).relationships
        assert set(rels.keys()) == {"orderses", "orderses_billing_customer_id"}
        assert inspect(models.Orders).relationships["billing_customer"].back_populates == "orderses_billing_customer_id"
        # order_item is a junction (both key columns are foreign keys): no relationships by default
        assert not inspect(models.OrderItem).relationships
        assert "orders_id_seq" in {s.name for s in md._sequences.values()}
    """, cwd=project / ".korvel" / "output")
    assert check.returncode == 0, check.stderr


RICH_TYPES = ["bigint", "integer", "text", "varchar(10)", "boolean", "serial", "public.mood"]


def rich_project(project: Path):
    long_table = "customer_subscription_billing_history"
    write_sheet(project, "domains", [{"Domain": "Core", "Description": "", "Color": ""}])
    write_sheet(project, "tables", [
        {"Schema": "public", "Table": "node", "Domain": "Core", "Description": "Tree", "QualifiedTable": "public.node", "Color": ""},
        {"Schema": "public", "Table": "tag", "Domain": "Core", "Description": "", "QualifiedTable": "public.tag", "Color": ""},
        {"Schema": "public", "Table": "node_tag", "Domain": "Core", "Description": "", "QualifiedTable": "public.node_tag", "Color": ""},
        {"Schema": "public", "Table": long_table, "Domain": "", "Description": "", "QualifiedTable": f"public.{long_table}", "Color": ""},
        {"Schema": "public", "Table": "event_log", "Domain": "Core", "Description": "", "QualifiedTable": "public.event_log", "Color": ""},
    ])
    write_sheet(project, "columns", [
        col("public.node", "id", "serial", pk="1"),
        col("public.node", "parent_id", "integer", fk="public.node.id"),
        col("public.node", "from", "text", desc='Quote " and \\ backslash'),
        col("public.node", "mood", "public.mood"),
        col("public.tag", "id", "integer", pk="1"),
        col("public.tag", "label", "varchar(10)", nn="1"),
        col("public.node_tag", "node_id", "integer", pk="1", fk="public.node.id"),
        col("public.node_tag", "tag_id", "integer", pk="1", fk="public.tag.id"),
        col(f"public.{long_table}", "id", "bigint", pk="1"),
        col(f"public.{long_table}", "invoice_total_amount", "integer", check="positive_amount"),
        col("public.event_log", "happened", "boolean"),
    ])
    write_sheet(project, "tech.ref", tech_ref(RICH_TYPES))
    write_sheet(project, "tech.enums", [
        {"Schema": "public", "EnumType": "mood", "EnumValue": "happy, sad", "QualifiedEnum": "public.mood", "Description": ""}])
    write_sheet(project, "tech.checks", [
        {"CheckRule": "positive_amount", "ExpressionTemplate": "{column} > 0", "Description": ""}])
    write_sheet(project, "tech.indexes", [
        {"IndexName": "ix_tag_label_partial", "Columns": "public.tag.label", "Unique": "yes", "Where": "label <> ''"}])


@pytest.mark.parametrize("relationship_mode", ["exclude_junctions", "all"])
def test_rich_project_configures_in_each_relationship_mode(korvel, project, relationship_mode):
    assert korvel("init", cwd=project).returncode == 0
    rich_project(project)
    cfg = project / ".korvel" / "config.toml"
    cfg.write_text(cfg.read_text().replace('relationship_mode = "exclude_junctions"',
                                           f'relationship_mode = "{relationship_mode}"'))
    result = korvel("gen", "models", cwd=project)
    assert result.returncode == 0, result.stderr
    assert "Warning: Table 'public.customer_subscription_billing_history' has no domain; using common" in result.stderr
    check = run_python(f"""
        import models
        from sqlalchemy import inspect
        from sqlalchemy.orm import configure_mappers
        configure_mappers()
        md = models.Base.metadata
        node = inspect(models.Node)
        assert set(node.relationships.keys()) >= {{"parent", "nodes"}}, node.relationships.keys()
        assert node.relationships["parent"].direction.name == "MANYTOONE"
        assert node.columns["from_"].name == "from"
        assert node.columns["from_"].comment == 'Quote " and \\\\ backslash'
        junction_rels = set(inspect(models.NodeTag).relationships.keys())
        assert junction_rels == ({{"node", "tag"}} if "{relationship_mode}" == "all" else set()), junction_rels
        long = md.tables["public.customer_subscription_billing_history"]
        names = {{c.name for c in long.constraints if c.__class__.__name__ == "CheckConstraint"}}
        assert names == {{"ck_customer_subscription_billing_history_invoice_total_e8364406"}}
        assert "event_log" in md.tables["public.event_log"].name
        assert models.event_log is md.tables["public.event_log"]  # no primary key: a Table object
        tag = md.tables["public.tag"]
        ix = {{i.name: i for i in tag.indexes}}["ix_tag_label_partial"]
        assert ix.unique
    """, cwd=project / ".korvel" / "output")
    assert check.returncode == 0, check.stderr
    models = project / ".korvel" / "output" / "models"
    assert (models / "common" / "customer_subscription_billing_history.py").exists()
    fmt = subprocess.run([str(VENV_BIN / "ruff"), "format", "--check", "--no-cache", str(models)],
                         capture_output=True, text=True)
    assert fmt.returncode == 0, fmt.stdout


def test_core_mode_writes_tables(korvel, project):
    init_demo(korvel, project)
    cfg = project / ".korvel" / "config.toml"
    cfg.write_text(cfg.read_text().replace('model_mode = "orm"', 'model_mode = "core"'))
    assert korvel("gen", "models", cwd=project).returncode == 0
    check = run_python("""
        import models
        from sqlalchemy import Table
        assert isinstance(models.orders, Table) and models.orders.schema == "sales"
        assert models.Base.metadata.tables["sales.order_item"].primary_key.name == "pk_order_item"
    """, cwd=project / ".korvel" / "output")
    assert check.returncode == 0, check.stderr


def test_errors_and_previous_output_kept(korvel, project):
    assert korvel("gen", cwd=project).stderr == "Error: Missing generator. Use 'korvel gen models'.\n"
    r = korvel("gen", "models", cwd=project)
    assert (r.returncode, r.stderr) == (1, "Error: Project not initialized. Run 'korvel init' first.\n")
    assert korvel("init", cwd=project).returncode == 0
    r = korvel("gen", "models", cwd=project)
    assert (r.returncode, r.stderr) == (1, "Error: No data found. Run 'korvel sync' first.\n")
    subprocess.run([sys.executable, str(REPO / "examples" / "make_demo_data.py"), str(project)], check=True)
    assert korvel("gen", "models", cwd=project).returncode == 0
    models = project / ".korvel" / "output" / "models"
    before = {p: p.read_bytes() for p in models.rglob("*.py")}

    templates = project / ".korvel" / "sqlalchemy-templates"
    (templates / "model.py.j2").write_text("{% for x in %}\n")
    r = korvel("gen", "models", cwd=project)
    assert r.returncode == 1
    assert "model.py.j2" in r.stderr
    assert {p: p.read_bytes() for p in models.rglob("*.py")} == before

    (templates / "model.py.j2").unlink()
    r = korvel("gen", "models", cwd=project)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"Error: Missing SQLAlchemy template(s) in {templates}: model.py.j2"

    cfg = project / ".korvel" / "config.toml"
    cfg.write_text(cfg.read_text().replace('model_mode = "orm"', 'model_mode = "nope"'))
    r = korvel("gen", "models", cwd=project)
    assert r.returncode == 2
    assert r.stderr.startswith("Error: Invalid config: ")


def test_models_build_the_database_and_autogenerate_sees_no_change(korvel, project, pg_database):
    init_demo(korvel, project)
    assert korvel("gen", "models", cwd=project).returncode == 0
    s = pg_database
    url = f"postgresql+psycopg://{s.user}:{s.password}@{s.host}:{s.port}/{s.database}"
    build = run_python(f"""
        import models
        from sqlalchemy import create_engine, text
        engine = create_engine({url!r})
        with engine.begin() as conn:
            conn.execute(text("CREATE SCHEMA IF NOT EXISTS sales"))
            conn.execute(text("CREATE SCHEMA IF NOT EXISTS catalog"))
        models.Base.metadata.create_all(engine)
        with engine.begin() as conn:
            conn.execute(text("INSERT INTO sales.customer (email, full_name) VALUES ('a@b.c', 'A')"))
            cid = conn.execute(text("SELECT id FROM sales.customer")).scalar()
            conn.execute(text("INSERT INTO sales.orders (customer_id, status, total) VALUES (:c, 'new', 1)"), {{"c": cid}})
    """, cwd=project / ".korvel" / "output")
    assert build.returncode == 0, build.stderr

    ini = project / "alembic" / "alembic.ini"
    ini.write_text(re.sub(r"(?m)^sqlalchemy\.url\s*=.*$", f"sqlalchemy.url = {url}", ini.read_text()))
    rev = subprocess.run([str(VENV_BIN / "alembic"), "-c", str(ini), "revision", "--autogenerate", "-m", "check"],
                         cwd=project, capture_output=True, text=True, timeout=120)
    assert rev.returncode == 0, rev.stderr
    [revision] = list((project / "alembic" / "versions").glob("*.py"))
    body = revision.read_text()
    upgrade = body.split("def upgrade()")[1].split("def downgrade()")[0]
    assert "op." not in upgrade, upgrade


FINGERPRINT_VARIANTS = {
    "non_ascii": lambda p: write_sheet(p, "tech.enums", [
        {"Schema": "sales", "EnumType": "order_state", "EnumValue": v, "QualifiedEnum": "sales.order_state",
         "Description": ""} for v in ("новый", "payé", "shipped", "cancelled")]),
    "flags_and_spaces": lambda p: _edit_column(p, "full_name", {"Not NULL": "1 ", "Unique": "1"}),
    "reordered_rows": lambda p: _reverse_sheet(p, "columns"),
    "index_column_order": lambda p: write_sheet(p, "tech.indexes", [
        {"IndexName": "ix_two", "Columns": "sales.orders.total, sales.orders.customer_id", "Unique": "", "Where": ""}]),
    "control_characters": lambda p: _edit_column(p, "total", {"Default": "0\t", "CheckRule": "non_negative"}),
}


def _edit_column(project, name, changes):
    path = project / ".korvel" / "data" / "columns.jsonl"
    lines = path.read_text(encoding="utf-8").splitlines()
    out = []
    for line in lines:
        obj = json.loads(line)
        if obj.get("Column") == name:
            obj.update(changes)
        out.append(json.dumps(obj, ensure_ascii=False))
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


def _reverse_sheet(project, sheet):
    path = project / ".korvel" / "data" / f"{sheet}.jsonl"
    lines = path.read_text(encoding="utf-8").splitlines()
    path.write_text("\n".join([lines[0]] + lines[1:][::-1]) + "\n", encoding="utf-8")


@pytest.mark.parametrize("variant", sorted(FINGERPRINT_VARIANTS))
def test_fingerprint_matches_independent_implementation(korvel, project, variant):
    init_demo(korvel, project)
    baseline = reference_fingerprint(project)
    FINGERPRINT_VARIANTS[variant](project)
    result = korvel("gen", "models", cwd=project)
    assert result.returncode == 0, result.stderr
    [(fingerprint, _)] = header_stamps(project / ".korvel" / "output" / "models")
    assert fingerprint == reference_fingerprint(project)
    assert (fingerprint == baseline) == (variant == "reordered_rows")


def test_naming_edge_cases(korvel, project):
    """Module names per schema, parent-side relationship names, shared sequences, base_import."""
    assert korvel("init", cwd=project).returncode == 0
    write_sheet(project, "domains", [{"Domain": "Core", "Description": "", "Color": ""}])
    tables = [("public", "user"), ("audit", "user"), ("public", "customer"), ("public", "customer_address"),
              ("public", "customer_list"), ("public", "customer_item"), ("public", "invoice")]
    write_sheet(project, "tables", [
        {"Schema": s, "Table": t, "Domain": "Core", "Description": "", "QualifiedTable": f"{s}.{t}", "Color": ""}
        for s, t in tables])
    write_sheet(project, "columns", [
        col("public.user", "id", "integer", pk="1"),
        col("audit.user", "id", "integer", pk="1"),
        col("public.customer", "id", "integer", pk="1"),
        col("public.customer_address", "id", "integer", pk="1"),
        col("public.customer_address", "customer_id", "integer", fk="public.customer.id"),
        col("public.customer_list", "id", "integer", pk="1"),
        col("public.customer_item", "id", "integer", pk="1"),
        col("public.customer_item", "list_id", "integer", fk="public.customer_list.id"),
        col("public.invoice", "id", "serial", pk="1"),
        col("public.invoice", "number", "integer", default="nextval('public.invoice_id_seq'::regclass)"),
    ])
    write_sheet(project, "tech.ref", tech_ref(["integer", "serial"], schemas=("public", "audit")))
    cfg = project / ".korvel" / "config.toml"
    cfg.write_text(cfg.read_text().replace('# base_import = "mypackage.db.models"', 'base_import = "mybase"'))
    (project / ".korvel" / "output").mkdir(parents=True, exist_ok=True)
    (project / ".korvel" / "output" / "mybase.py").write_text(
        "from sqlalchemy.orm import DeclarativeBase\n\n\nclass Base(DeclarativeBase):\n    pass\n")
    result = korvel("gen", "models", cwd=project)
    assert result.returncode == 0, result.stderr
    models = project / ".korvel" / "output" / "models"
    assert (models / "core" / "public_user.py").exists() and (models / "core" / "audit_user.py").exists()
    assert not (models / "common").exists()
    check = run_python("""
        import models
        from sqlalchemy import inspect
        from sqlalchemy.orm import configure_mappers
        configure_mappers()
        assert "addresses" in inspect(models.Customer).relationships
        assert "items" in inspect(models.CustomerList).relationships
        invoice = models.Base.metadata.tables["public.invoice"]
        seqs = {c.name: c.default for c in invoice.columns}
        assert seqs["id"] is seqs["number"] and seqs["id"].name == "invoice_id_seq"
        assert seqs["id"].schema == "public"
        assert invoice.c.number.server_default is not None  # the sequence's next value
    """, cwd=project / ".korvel" / "output")
    assert check.returncode == 0, check.stderr
