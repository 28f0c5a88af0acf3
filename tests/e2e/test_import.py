"""`korvel import` from the binary against a real PostgreSQL: the sheets it writes, its refusals,
and a closed loop with `korvel validate --target db`."""
import json
import os
import pty
import socket
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402
from conftest import write_sheet

pg_server = _pg.pg_server
pg_database = _pg.pg_database

KORVEL = Path(os.environ.get("KORVEL_BIN", Path(__file__).resolve().parents[2] / "build" / "korvel"))

CHECK = "\u2713"

DDL = """
ALTER DATABASE "{db}" SET timezone TO 'UTC';
CREATE SCHEMA sales;
CREATE SCHEMA other;
CREATE TYPE public.order_status AS ENUM ('new', 'paid', 'shipped');
COMMENT ON TYPE public.order_status IS 'Order lifecycle';
CREATE TYPE public.unused_kind AS ENUM ('x');
CREATE TABLE public.currency (
  code varchar(3) PRIMARY KEY,
  name text,
  rate numeric(10, 2),
  active boolean,
  since date,
  updated_at timestamptz,
  ext_id uuid
);
COMMENT ON TABLE public.currency IS 'Currencies';
CREATE TABLE public.customer (
  id serial PRIMARY KEY,
  email varchar(255) NOT NULL CONSTRAINT uq_customer_email UNIQUE,
  name text,
  age integer CONSTRAINT ck_customer_age CHECK (age >= 0),
  score integer CONSTRAINT ck_customer_score CHECK (score > 0),
  balance numeric(12, 2) NOT NULL DEFAULT 0 CONSTRAINT ck_customer_balance CHECK (balance >= 0),
  profile jsonb,
  token uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  seen_at timestamp
);
COMMENT ON COLUMN public.customer.email IS 'Login e-mail';
CREATE INDEX ix_customer_name ON public.customer (name) WHERE name IS NOT NULL;
CREATE INDEX ix_customer_lower_email ON public.customer (lower(email));
CREATE INDEX ix_customer_name_pattern ON public.customer (name text_pattern_ops);
CREATE UNIQUE INDEX uq_customer_token ON public.customer (token);
CREATE TABLE sales.orders (
  b integer NOT NULL,
  x text,
  a integer NOT NULL,
  seq bigint GENERATED ALWAYS AS IDENTITY,
  customer_id integer NOT NULL REFERENCES public.customer (id),
  status public.order_status NOT NULL DEFAULT 'new',
  qty integer CONSTRAINT ck_orders_qty_a CHECK (qty > 0) CONSTRAINT ck_orders_qty_b CHECK (qty >= 0),
  currency_code varchar(3) REFERENCES public.currency (code),
  CONSTRAINT orders_pkey PRIMARY KEY (a, b),
  CONSTRAINT uq_orders_customer_status UNIQUE (customer_id, status),
  CONSTRAINT uq_orders_key UNIQUE (b, a)
);
CREATE INDEX ix_orders_customer_incl ON sales.orders (customer_id) INCLUDE (qty);
CREATE INDEX ix_orders_key ON sales.orders (a, b);
CREATE TABLE public.tag (id integer PRIMARY KEY CONSTRAINT uq_tag_id UNIQUE, label text);
CREATE TABLE other.currency (code text PRIMARY KEY, label text);
INSERT INTO public.currency VALUES
  ('EUR', 'Euro', 10.50, true, '2024-01-31', '2024-05-01 12:30:00.5+02',
   'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'),
  ('USD', NULL, 1, false, NULL, '2024-05-01 10:00:00+00', NULL),
  ('GBP', '', NULL, NULL, NULL, NULL, NULL);
INSERT INTO other.currency VALUES ('XAU', 'Gold');
"""

RULES = [
    {"CheckRule": "non_negative", "ExpressionTemplate": "{column} >= 0", "Description": ""},
    {"CheckRule": "positive", "ExpressionTemplate": "{column} > 0", "Description": ""},
]


def read_sheet(project: Path, sheet_id: str):
    path = project / ".korvel" / "data" / f"{sheet_id}.jsonl"
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    return [r for r in rows if "_meta" not in r]


def write_config(project: Path, database_toml: str):
    path = project / ".korvel" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(database_toml, encoding="utf-8")


def snapshot(project: Path):
    """Every file under .korvel with its content, and no stray staging or scratch directory."""
    out = {}
    for path in sorted(project.rglob("*")):
        if path.is_file():
            out[str(path.relative_to(project))] = path.read_bytes()
    return out


def stray_dirs(project: Path):
    names = [p.name for p in (project / ".korvel").iterdir()] + [p.name for p in project.iterdir()]
    return [n for n in names if n.endswith((".tmp", ".old"))]


@pytest.fixture
def shop(project, pg_server, pg_database):
    pg_server.execute(DDL.format(db=pg_database.database), database=pg_database.database)
    write_config(project, pg_database.config_toml())
    return project, pg_database


def run_import(korvel, project, *args, input=None):
    return korvel("import", "--format", "plain", *args, cwd=project, input=input)


def by_column(rows):
    return {r["QualifiedColumn"]: r for r in rows}


def test_rich_schema_becomes_the_sheets(korvel, shop):
    project, _ = shop
    write_sheet(project, "tech.checks", RULES)
    r = run_import(korvel, project, "--schemas", "public,sales", "--ref-tables", "currency",
                   "--confirm-overwrite")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["Importing schema from database...", "Import completed: SSOT data updated."]
    warnings = [line for line in r.stderr.splitlines() if line.startswith("Warning: ")]
    # balance's check reads "(balance >= (0)::numeric)" in the catalog: the cast does not stop
    # it from matching non_negative.
    assert warnings == [
        "Warning: skipped reusable check sales.orders.ck_orders_qty_b: column qty has multiple rule matches "
        "(positive, non_negative)",
        "Warning: skipped index public.customer.ix_customer_lower_email: expression index is not supported",
        "Warning: skipped index public.customer.ix_customer_name_pattern: opclass is not supported",
        "Warning: skipped index sales.orders.ix_orders_customer_incl: INCLUDE columns are not supported",
        # What the store cannot hold comes last, one warning per kind.
        "Warning: identity columns are imported as plain columns without their identity (1): sales.orders.seq",
    ]
    assert stray_dirs(project) == []

    assert read_sheet(project, "tables") == [
        {"Schema": "public", "Table": "currency", "Domain": "", "Description": "Currencies",
         "QualifiedTable": "public.currency", "Color": ""},
        {"Schema": "public", "Table": "customer", "Domain": "", "Description": "",
         "QualifiedTable": "public.customer", "Color": ""},
        {"Schema": "public", "Table": "tag", "Domain": "", "Description": "",
         "QualifiedTable": "public.tag", "Color": ""},
        {"Schema": "sales", "Table": "orders", "Domain": "", "Description": "",
         "QualifiedTable": "sales.orders", "Color": ""},
    ]

    columns = read_sheet(project, "columns")
    assert list(columns[0]) == ["QualifiedTable", "Column", "Type", "TypeHint", "Not NULL", "PK", "Unique", "FK",
                                "Default", "CheckRule", "Description", "QualifiedColumn", "Color"]
    # Key columns follow the key order among the places they hold: (b, x, a) with key (a, b).
    assert [c["Column"] for c in columns if c["QualifiedTable"] == "sales.orders"] == [
        "a", "x", "b", "seq", "customer_id", "status", "qty", "currency_code"]
    cols = by_column(columns)
    expected = {
        # column: (Type, Not NULL, PK, Unique, FK, Default, CheckRule, Description)
        "public.customer.id": ("INTEGER", CHECK, CHECK, "", "", "nextval('customer_id_seq'::regclass)", "", ""),
        "public.customer.email": ("VARCHAR(255)", CHECK, "", CHECK, "", "", "", "Login e-mail"),
        "public.customer.age": ("INTEGER", "", "", "", "", "", "non_negative", ""),
        "public.customer.score": ("INTEGER", "", "", "", "", "", "positive", ""),
        "public.customer.balance": ("NUMERIC(12, 2)", CHECK, "", "", "", "0", "non_negative", ""),
        "public.customer.profile": ("jsonb", "", "", "", "", "", "", ""),
        "public.customer.token": ("uuid", "", "", "", "", "", "", ""),
        "public.customer.created_at": ("timestamp_tz", CHECK, "", "", "", "now()", "", ""),
        "public.customer.seen_at": ("timestamp", "", "", "", "", "", "", ""),
        # A unique constraint on exactly the key adds no flag and no index row.
        "public.tag.id": ("INTEGER", CHECK, CHECK, "", "", "", "", ""),
        "sales.orders.a": ("INTEGER", CHECK, CHECK, "", "", "", "", ""),
        "sales.orders.seq": ("BIGINT", CHECK, "", "", "", "", "", ""),
        "sales.orders.customer_id": ("INTEGER", CHECK, "", "", "public.customer.id", "", "", ""),
        "sales.orders.status": ("public.order_status", CHECK, "", "", "", "'new'::order_status", "", ""),
        "sales.orders.qty": ("INTEGER", "", "", "", "", "", "", ""),
        "sales.orders.currency_code": ("VARCHAR(3)", "", "", "", "public.currency.code", "", "", ""),
    }
    for name, values in expected.items():
        row = cols[name]
        got = tuple(row[k] for k in ("Type", "Not NULL", "PK", "Unique", "FK", "Default", "CheckRule",
                                     "Description"))
        assert got == values, name

    assert read_sheet(project, "tech.enums") == [
        {"Schema": "public", "EnumType": "order_status", "EnumValue": label,
         "QualifiedEnum": "public.order_status", "Description": "Order lifecycle"}
        for label in ("new", "paid", "shipped")
    ]
    assert read_sheet(project, "tech.indexes") == [
        {"IndexName": "ix_customer_name", "Columns": "public.customer.name", "Unique": "",
         "Where": "name IS NOT NULL"},
        {"IndexName": "uq_customer_email", "Columns": "public.customer.email", "Unique": CHECK, "Where": ""},
        # A unique index that backs no constraint stays an index.
        {"IndexName": "uq_customer_token", "Columns": "public.customer.token", "Unique": "index", "Where": ""},
        {"IndexName": "uq_orders_customer_status", "Columns": "sales.orders.customer_id, sales.orders.status",
         "Unique": CHECK, "Where": ""},
    ]
    tech_ref = read_sheet(project, "tech.ref")
    assert tech_ref[:3] == [
        {"TableSchema": "public", "BoolList": "", "Type": "", "TypeHint": ""},
        {"TableSchema": "sales", "BoolList": "", "Type": "", "TypeHint": ""},
        {"TableSchema": "", "BoolList": CHECK, "Type": "", "TypeHint": ""},
    ]
    types = [row["Type"] for row in tech_ref[3:]]
    assert types == sorted(types, key=str.lower)
    assert {"jsonb", "uuid", "timestamp_tz", "NUMERIC(10, 2)", "public.order_status"} <= set(types)

    assert read_sheet(project, "ref.currency") == [
        {"code": "EUR", "name": "Euro", "rate": 10.5, "active": True, "since": "2024-01-31",
         "updated_at": "2024-05-01 10:30:00.500000+00:00", "ext_id": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
        {"code": "USD", "name": "", "rate": 1.0, "active": False, "since": "", "updated_at": "2024-05-01 10:00:00+00:00",
         "ext_id": ""},
        {"code": "GBP", "name": "", "rate": "", "active": "", "since": "", "updated_at": "", "ext_id": ""},
    ]
    assert read_sheet(project, "tech.checks") == RULES


def test_imported_store_matches_the_database(korvel, shop):
    project, pg = shop
    # Indexes the import skips would be reported as extra; everything else must round-trip.
    _pg_exec(shop, "DROP INDEX public.ix_customer_lower_email, public.ix_customer_name_pattern, "
                   "sales.ix_orders_customer_incl")
    write_sheet(project, "tech.checks", RULES)
    r = run_import(korvel, project, "--schemas", "public,sales", "--ref-tables", "currency",
                   "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    v = korvel("validate", "--target", "db", "--format", "plain", cwd=project)
    assert v.returncode == 0, v.stderr
    findings = [line for line in v.stderr.splitlines() if not line.startswith("Validate DB: ")]
    assert findings == ["DB validation passed: SSOT and DB are consistent."], v.stderr


def test_second_import_needs_confirmation_and_keeps_user_data(korvel, shop):
    project, _ = shop
    (project / ".korvel" / "data").mkdir(parents=True)
    # A data directory without JSONL files needs no confirmation.
    r = run_import(korvel, project, "--schemas", "public")
    assert r.returncode == 0, r.stderr

    write_sheet(project, "tables", [
        {"Schema": "public", "Table": "customer", "Domain": " crm ", "Description": "old",
         "QualifiedTable": "public.customer", "Color": "#ff0000"},
        # No Schema/Table: taken from the qualified name; letter case differs.
        {"Schema": "", "Table": "", "Domain": "money", "Description": "", "QualifiedTable": "PUBLIC.Currency",
         "Color": ""},
    ], meta={"layout": {"x": 1}, "sheet_index": 3})
    write_sheet(project, "domains", [{"Domain": "crm", "Description": "", "Color": ""},
                                      {"Domain": "money", "Description": "", "Color": ""}])
    write_sheet(project, "ref.stale", [{"a": 1}])
    before = snapshot(project)

    r = run_import(korvel, project, "--schemas", "public")
    assert r.returncode == 2
    assert "IMPORT_OVERWRITE_REQUIRED: .korvel/data already contains JSONL. Re-run with --confirm-overwrite " \
           "to replace" in r.stderr
    assert snapshot(project) == before

    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    tables = {row["QualifiedTable"]: row for row in read_sheet(project, "tables")}
    assert (tables["public.customer"]["Domain"], tables["public.customer"]["Color"]) == ("crm", "#ff0000")
    assert tables["public.customer"]["Description"] == ""
    assert tables["public.currency"]["Domain"] == "money"
    first_line = json.loads((project / ".korvel" / "data" / "tables.jsonl").read_text().splitlines()[0])
    assert first_line == {"_meta": {"sheet_index": 3}}
    assert read_sheet(project, "domains")[0]["Domain"] == "crm"
    assert not (project / ".korvel" / "data" / "ref.stale.jsonl").exists()
    assert stray_dirs(project) == []


@pytest.mark.parametrize("args, code, message", [
    (["--exclude-tables", "a.b.c,.,users"], 2,
     "IMPORT_EXCLUDE_TABLES_INVALID: invalid --exclude-tables entries: a.b.c, . (expected table or schema.table)"),
    (["--ref-tables", "nowhere"], 2, "IMPORT_REF_TABLE_MISSING: Ref table not found in DB: nowhere (table=nowhere)"),
    (["--ref-tables", "other.nowhere"], 2,
     "IMPORT_REF_TABLE_MISSING: Ref table not found in DB: other.nowhere (table=other.nowhere)"),
    (["--ref-tables", "currency", "--exclude-tables", "public.currency"], 2,
     "IMPORT_REF_TABLE_EXCLUDED: Ref table excluded from import: public.currency (table=public.currency)"),
    (["--schemas", " , "], 0, None),  # blank list falls back to the configured schemas
])
def test_input_errors_leave_the_store_unchanged(korvel, shop, args, code, message):
    project, _ = shop
    write_sheet(project, "tech.checks", RULES)
    before = snapshot(project)
    r = run_import(korvel, project, "--confirm-overwrite", *args)
    assert r.returncode == code, r.stderr
    if message:
        assert message in r.stderr
        assert "Import failed: 1 error(s) found:" in r.stderr
        assert snapshot(project) == before
    assert stray_dirs(project) == []


@pytest.mark.parametrize("args, expected_tables, ref_sheet", [
    # "users" excludes the table in every schema; a pair excludes one.
    (["--schemas", "sales,public", "--exclude-tables", "customer,sales.orders,tag"], ["public.currency"], None),
    (["--schemas", "public,other", "--exclude-tables", "currency,customer"], ["public.tag"], None),
    # A bare reference name takes the first requested schema that has it.
    (["--schemas", "sales,public", "--exclude-tables", "customer,orders,tag", "--ref-tables", "currency"],
     ["public.currency"], ("ref.currency", "EUR")),
])
def test_exclusions_and_reference_resolution(korvel, shop, args, expected_tables, ref_sheet):
    project, _ = shop
    r = run_import(korvel, project, *args)
    assert r.returncode == 0, r.stderr
    assert [t["QualifiedTable"] for t in read_sheet(project, "tables")] == expected_tables
    if ref_sheet:
        sheet, code = ref_sheet
        assert read_sheet(project, sheet)[0]["code"] == code


def test_check_matching_one_rule_on_two_columns_is_ambiguous(korvel, shop):
    project, _ = shop
    # The rule materialises to the same text for both columns (names are trimmed).
    _pg_exec(shop, 'CREATE TABLE public.pair (qty integer, " qty" integer, CONSTRAINT ck_pair CHECK (qty > 0))')
    write_sheet(project, "tech.checks", RULES)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert ("Warning: skipped reusable check public.pair.ck_pair: ambiguous matches ( qty:positive, qty:positive)"
            in r.stderr.splitlines()), r.stderr


def test_qualified_reference_may_name_a_schema_that_is_not_imported(korvel, shop):
    project, _ = shop
    # other.currency is found and read; its sheet then has no table in the staged store, which
    # validation refuses without a terminal to ask.
    r = run_import(korvel, project, "--schemas", "public", "--exclude-tables", "customer,public.currency,tag",
                   "--ref-tables", "other.currency")
    assert r.returncode == 1, r.stderr
    assert "IMPORT_REF_TABLE_MISSING" not in r.stderr
    assert "REF_SHEET_TABLE_MISSING: RefSheet 'ref.currency'" in r.stderr
    assert not (project / ".korvel" / "data").exists()
    assert stray_dirs(project) == []


def test_reference_table_without_rows_imports(korvel, shop):
    project, _ = shop
    _pg_exec(shop, "CREATE TABLE public.ref_empty (code text PRIMARY KEY, label text)")
    r = run_import(korvel, project, "--schemas", "public", "--ref-tables", "ref_empty", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    assert "REF_SHEET" not in r.stdout + r.stderr
    assert korvel("validate", cwd=project).returncode == 0


def test_unreadable_metadata_is_a_warning_and_comes_first(korvel, shop):
    project, _ = shop
    write_sheet(project, "tech.checks", [])
    data = project / ".korvel" / "data"
    (data / "tech.enums.jsonl").write_text('{"_meta": 5}\n', encoding="utf-8")
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    warnings = [line for line in r.stderr.splitlines() if line.startswith("Warning: ")]
    assert warnings[0].startswith("Warning: tech.enums: Invalid _meta in "), warnings
    assert warnings[0].endswith(": expected object, got number; using empty _meta."), warnings
    assert warnings[1].startswith("Warning: skipped reusable check "), warnings
    assert warnings[-1].startswith("Warning: skipped index "), warnings


def test_unexpected_failure_after_staging_keeps_the_store(korvel, shop):
    project, _ = shop
    data = project / ".korvel" / "data"
    data.mkdir(parents=True)
    (data / "tables.jsonl").write_text('{"Schema": "public"\n', encoding="utf-8")
    before = snapshot(project)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 1, r.stderr
    assert "Import failed: 1 error(s) found:" in r.stderr
    assert "  - IMPORT_ERROR: Invalid JSON in " in r.stderr
    assert snapshot(project) == before
    assert stray_dirs(project) == []


def test_symlinked_data_dir_stays_a_link_and_its_target_gets_the_import(korvel, shop, tmp_path):
    project, _ = shop
    write_sheet(project, "tech.checks", RULES)
    store = tmp_path / "shared" / "store"
    store.parent.mkdir()
    link = project / ".korvel" / "data"
    link.rename(store)
    link.symlink_to(store)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and os.readlink(link) == str(store)
    assert {row["QualifiedTable"] for row in read_sheet(project, "tables")} >= {"public.customer"}
    assert (store / "tables.jsonl").is_file()
    assert sorted(p.name for p in store.parent.iterdir()) == ["store"]
    assert stray_dirs(project) == []


def test_read_only_data_dir_is_refused_and_kept(korvel, shop):
    """Whoever runs the tests (root too): a store without write bits is not replaced."""
    project, _ = shop
    write_sheet(project, "tech.checks", RULES)
    data = project / ".korvel" / "data"
    data.chmod(0o555)
    try:
        before = snapshot(project)
        r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
        assert r.returncode == 1, r.stderr
        assert (f"  - IMPORT_ERROR: Directory '{os.path.realpath(data)}' is read-only; make it writable "
                "(chmod u+w) to let korvel replace its content") in r.stderr
        assert snapshot(project) == before
        assert stray_dirs(project) == []
    finally:
        data.chmod(0o755)


def test_what_a_killed_import_left_is_removed_and_a_running_ones_kept(korvel, shop):
    project, _ = shop
    write_sheet(project, "tech.checks", RULES)
    dead = subprocess.Popen(["true"])
    dead.wait()
    korvel_dir = project / ".korvel"
    stale = [f".data.korvel-{dead.pid}-0badc0de.tmp", f".import-check.korvel-{dead.pid}-0badc0de.tmp"]
    live = [f".data.korvel-{os.getpid()}-0badc0de.tmp", f".import-check.korvel-{os.getpid()}-0badc0de.tmp"]
    for name in stale + live:
        (korvel_dir / name / "sub").mkdir(parents=True)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    assert sorted(stray_dirs(project)) == sorted(live)


def test_reference_table_name_with_a_path_separator_is_refused(korvel, shop):
    project, _ = shop
    _pg_exec(shop, 'CREATE TABLE public."x/../../../../escape" (code text PRIMARY KEY)')
    write_sheet(project, "tech.checks", RULES)
    before = snapshot(project)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite",
                   "--ref-tables", "public.x/../../../../escape")
    assert r.returncode == 1, r.stderr
    assert ("IMPORT_ERROR: Ref table name cannot be used as a sheet file name: "
            "'public.x/../../../../escape'") in r.stderr
    assert snapshot(project) == before
    assert stray_dirs(project) == []
    assert not list(project.parent.rglob("escape*"))


def test_empty_rule_sheet_warns_for_every_check(korvel, shop):
    project, _ = shop
    write_sheet(project, "tech.checks", [])
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite")
    assert r.returncode == 0, r.stderr
    assert "Warning: skipped reusable check public.customer.ck_customer_age: tech.checks is empty" in r.stderr
    assert all(c["CheckRule"] == "" for c in read_sheet(project, "columns"))
    assert read_sheet(project, "tech.checks") == []


def test_validation_errors_without_a_terminal_fail_and_keep_the_store(korvel, shop):
    project, pg = shop
    # An enum of a schema that is not imported is unknown to the staged store.
    _pg_exec(shop, "CREATE TYPE other.mood AS ENUM ('ok'); CREATE TABLE public.person (m other.mood)")
    write_sheet(project, "tech.checks", RULES)
    before = snapshot(project)
    r = run_import(korvel, project, "--schemas", "public", "--confirm-overwrite", input="y\n")
    assert r.returncode == 1, r.stderr
    assert "Import failed:" in r.stderr
    assert "Continue import?" not in r.stdout
    assert snapshot(project) == before
    assert stray_dirs(project) == []


@pytest.mark.parametrize("answer, status", [("yes\n", 0), (" Y \n", 0), ("n\n", 1), ("", 1)])
def test_validation_errors_on_a_terminal_ask_before_importing(korvel, shop, answer, status):
    project, _ = shop
    _pg_exec(shop, "CREATE TYPE other.mood AS ENUM ('ok'); CREATE TABLE public.person (m other.mood)")
    master, slave = pty.openpty()
    try:
        if answer:
            os.write(master, answer.encode())
        else:
            os.write(master, b"\x04")  # end of input
        r = subprocess.run([str(KORVEL), "import", "--format", "plain", "--schemas", "public"], cwd=project,
                           stdin=slave, capture_output=True, text=True, timeout=120)
    finally:
        os.close(slave)
        os.close(master)
    assert "Validation errors found. Continue import? [y/N] " in r.stdout
    assert r.returncode == status, r.stderr
    assert (project / ".korvel" / "data" / "tables.jsonl").exists() == (status == 0)
    assert stray_dirs(project) == []


def _pg_exec(shop, sql):
    import psycopg
    _, pg = shop
    with psycopg.connect(**pg.conninfo(), autocommit=True) as conn:
        conn.execute(sql)


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["refused", "wrong_password", "missing_password"])
def test_connection_problems_leave_the_store_and_hide_the_password(korvel, shop, case):
    project, pg = shop
    secret = "S3cr3t-" + pg.password[:8]
    if case == "refused":
        toml = pg.config_toml().replace(f"port = {pg.port}", f"port = {_closed_port()}")
        hidden = pg.password
    elif case == "wrong_password":
        toml = pg.config_toml().replace(pg.password, secret)
        hidden = secret
    else:
        toml = "\n".join(line for line in pg.config_toml().splitlines() if not line.startswith("password"))
        hidden = pg.password
    write_config(project, toml)
    write_sheet(project, "tables", [{"Schema": "public", "Table": "t", "Domain": "d", "Description": "",
                                     "QualifiedTable": "public.t", "Color": ""}])
    before = snapshot(project)
    r = run_import(korvel, project, "--confirm-overwrite")
    assert r.returncode == 2
    if case == "missing_password":
        assert "IMPORT_CONFIG_ERROR: Missing DB connection settings (host/port/database/user/password)." in r.stderr
    else:
        assert "IMPORT_DB_CONNECT_FAILED: Failed to connect to DB: " in r.stderr
    assert hidden not in r.stdout + r.stderr
    assert snapshot(project) == before
    assert stray_dirs(project) == []


def test_missing_schemas_and_invalid_config(korvel, project):
    write_config(project, "[database]\nimport_schemas = []\n")
    r = run_import(korvel, project)
    assert r.returncode == 2
    assert "IMPORT_SCHEMAS_REQUIRED: schemas are not specified (use --schemas or database.import_schemas)" in r.stderr
    write_config(project, "[database]\nport = 'x'\n")
    r = run_import(korvel, project)
    assert r.returncode == 2
    assert r.stderr.startswith("Error: Invalid config: ")
