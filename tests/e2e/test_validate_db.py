"""`korvel validate --target db` from the binary against a real PostgreSQL.

Each test builds a small shop SSOT and the matching database, changes one side, and checks the
findings the command prints (plain form, standard error) and its exit status.
"""
import json
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402
from conftest import write_sheet

pg_server = _pg.pg_server
pg_database = _pg.pg_database


def col(table, name, type_, **kw):
    return {"QualifiedTable": table, "Column": name, "Type": type_, "TypeHint": "",
            "Not NULL": kw.get("nn", ""), "PK": kw.get("pk", ""), "Unique": kw.get("unique", ""),
            "FK": kw.get("fk", ""), "Default": kw.get("default", ""), "CheckRule": kw.get("check", ""),
            "Description": "", "QualifiedColumn": f"{table}.{name}", "Color": ""}


def table_row(schema, table):
    return {"Schema": schema, "Table": table, "Domain": "shop", "Description": "",
            "QualifiedTable": f"{schema}.{table}", "Color": ""}


SSOT = {
    "tables": [table_row("public", "currency"), table_row("public", "account"), table_row("public", "entry")],
    "columns": [
        col("public.currency", "code", "varchar(3)", pk="1"),
        col("public.currency", "name", "text", nn="1"),
        col("public.currency", "rate", "numeric(10,2)"),
        col("public.account", "id", "serial", pk="1"),
        col("public.account", "currency_code", "varchar(3)", nn="1", fk="public.currency.code"),
        col("public.account", "state", "public.account_state", nn="1"),
        col("public.account", "balance", "integer", nn="1", default="0", check="non_negative"),
        col("public.account", "created_at", "timestamptz", nn="1", default="now()"),
        col("public.account", "note", "text"),
        col("public.entry", "id", "bigserial", pk="1"),
        col("public.entry", "account_id", "integer", nn="1", fk="public.account.id"),
        col("public.entry", "qty", "integer", check="positive"),
        col("public.entry", "kind", "varchar(10)"),
    ],
    "domains": [{"Domain": "shop", "Description": "", "Color": ""}],
    "tech.enums": [
        {"Schema": "public", "EnumType": "account_state", "EnumValue": "open, 'closed'",
         "QualifiedEnum": "public.account_state", "Description": ""},
    ],
    "tech.indexes": [
        {"IndexName": "ix_entry_account", "Columns": "public.entry.account_id", "Unique": "", "Where": ""},
        {"IndexName": "uq_account_note", "Columns": "public.account.note", "Unique": "1", "Where": ""},
        # Written naturally; the catalog reports the predicate in its own spelling.
        {"IndexName": "ix_entry_qty_positive", "Columns": "public.entry.qty", "Unique": "",
         "Where": "WHERE  (QTY > 0)"},
        # The server stores the constant with a cast to the enum type.
        {"IndexName": "ix_account_open", "Columns": "public.account.state", "Unique": "",
         "Where": "state <> 'closed'"},
    ],
    "tech.checks": [
        {"CheckRule": "non_negative", "ExpressionTemplate": "{column} >= 0", "Description": ""},
        {"CheckRule": "positive", "ExpressionTemplate": "{column} > 0", "Description": ""},
    ],
    "ref.currency": [
        {"code": "EUR", "name": "Euro", "rate": 1.0},
        {"code": "USD", "name": "Dollar", "rate": 1.1},
        {"code": "", "name": "row without a key is left out"},
    ],
}

DDL = """
CREATE TYPE public.account_state AS ENUM ('open', 'closed');
CREATE TABLE public.currency (code varchar(3) PRIMARY KEY, name text NOT NULL, rate numeric(10, 2));
CREATE TABLE public.account (
  id serial PRIMARY KEY,
  currency_code varchar(3) NOT NULL REFERENCES public.currency (code),
  state public.account_state NOT NULL,
  balance integer NOT NULL DEFAULT 0 CONSTRAINT ck_account_balance CHECK (balance >= 0),
  created_at timestamptz NOT NULL DEFAULT now(),
  note text
);
CREATE TABLE public.entry (
  id bigserial PRIMARY KEY,
  account_id integer NOT NULL REFERENCES public.account (id),
  qty integer CONSTRAINT ck_entry_qty CHECK (qty > 0),
  kind varchar(10)
);
CREATE INDEX ix_entry_account ON public.entry (account_id);
CREATE INDEX ix_entry_qty_positive ON public.entry (qty) WHERE qty > 0;
CREATE UNIQUE INDEX uq_account_note ON public.account (note);
CREATE INDEX ix_account_open ON public.account (state) WHERE state <> 'closed';
INSERT INTO public.currency VALUES ('EUR', 'Euro', 1.00), ('USD', 'Dollar', 1.10);
"""


def write_config(project: Path, database_toml: str, validation: str = ""):
    path = project / ".korvel" / "config.toml"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(database_toml + "\n[database.validation]\n" + validation + "\n", encoding="utf-8")


@pytest.fixture
def shop(project, pg_server, pg_database):
    """The shop SSOT in `project` and the matching database; returns (project, run_sql)."""
    for sheet_id, rows in SSOT.items():
        write_sheet(project, sheet_id, rows)
    write_config(project, pg_database.config_toml())
    pg_server.execute(DDL, database=pg_database.database)

    def run_sql(sql):
        pg_server.execute(sql, database=pg_database.database)

    return project, run_sql


def validate(korvel, project, *args):
    return korvel("validate", "--target", "db", "--format", "plain", *args, cwd=project)


def items(stderr):
    """The finding lines of the rendered output, without their bullet."""
    return [line.strip()[2:] for line in stderr.splitlines() if line.strip().startswith("- ")]


def edit_sheet(project, sheet_id, change):
    path = project / ".korvel" / "data" / f"{sheet_id}.jsonl"
    rows = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    write_sheet(project, sheet_id, change(rows))


def test_database_built_from_the_same_ssot_gives_no_finding(korvel, shop):
    project, _ = shop
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["Parsing project structure...", "Running DB validation against SSOT..."]
    lines = r.stderr.splitlines()
    assert lines[:5] == [
        "Validate DB: table public.currency [####................] 1/5",
        "Validate DB: table public.account [########............] 2/5",
        "Validate DB: table public.entry [############........] 3/5",
        "Validate DB: enum public.account_state [################....] 4/5",
        "Validate DB: ref ref.currency [####################] 5/5",
    ]
    assert lines[5:] == ["DB validation passed: SSOT and DB are consistent."]


def add_rows(sheet_id, *rows):
    return lambda project: edit_sheet(project, sheet_id, lambda old: old + list(rows))


def replace_rows(sheet_id, *rows):
    return lambda project: write_sheet(project, sheet_id, list(rows))


# (case id, SQL run on the database, change of the SSOT, finding line expected in the output,
#  exit status). Every code of the catalogue at least once.
CASES = [
    ("table_extra", "CREATE TABLE public.stray (id int)", None,
     "DB_TABLE_EXTRA: Extra table in DB: public.stray (table=public.stray)", 0),
    ("table_missing", "DROP TABLE public.entry", None,
     "DB_TABLE_MISSING: Table not found in DB: public.entry (table=public.entry)", 1),
    ("column_missing", "ALTER TABLE public.entry DROP COLUMN kind", None,
     "DB_COLUMN_MISSING: Column not found: public.entry.kind (table=public.entry col=kind)", 1),
    ("type_mismatch", "ALTER TABLE public.entry ALTER COLUMN kind TYPE varchar(20)", None,
     "DB_TYPE_MISMATCH: Type mismatch for public.entry.kind: SSOT=varchar(10) DB=VARCHAR(20) "
     "(table=public.entry col=kind)", 1),
    ("nullability_mismatch", "ALTER TABLE public.account ALTER COLUMN note SET NOT NULL", None,
     "DB_NULLABILITY_MISMATCH: Nullability mismatch for public.account.note: SSOT=NULL DB=NOT NULL "
     "(table=public.account col=note)", 1),
    ("default_mismatch", "ALTER TABLE public.account ALTER COLUMN balance SET DEFAULT 5", None,
     "DB_DEFAULT_MISMATCH: Default mismatch for public.account.balance: SSOT=0 DB=5 "
     "(table=public.account col=balance)", 0),
    ("column_extra", "ALTER TABLE public.entry ADD COLUMN memo text", None,
     "DB_COLUMN_EXTRA: Extra column in DB: public.entry.memo (table=public.entry col=memo)", 0),
    ("check_mismatch",
     "ALTER TABLE public.entry DROP CONSTRAINT ck_entry_qty, ADD CONSTRAINT ck_entry_qty CHECK (qty > 5)", None,
     "DB_CHECK_MISMATCH: Reusable check mismatch for public.entry.qty: SSOT rule=positive expected=qty > 0 "
     "DB=qty > 5 (table=public.entry col=qty constraint=positive)", 0),
    ("check_missing", "ALTER TABLE public.entry DROP CONSTRAINT ck_entry_qty", None,
     "DB_CHECK_MISSING: Reusable check constraint missing in DB for public.entry.qty: expected rule positive "
     "(table=public.entry col=qty constraint=positive)", 0),
    ("pk_mismatch", "ALTER TABLE public.entry DROP CONSTRAINT entry_pkey, ADD PRIMARY KEY (id, account_id)", None,
     "DB_PK_MISMATCH: PK mismatch for public.entry: SSOT=['id'] DB=['id', 'account_id'] "
     "(table=public.entry constraint=PK)", 1),
    ("fk_mismatch", "ALTER TABLE public.entry DROP CONSTRAINT entry_account_id_fkey", None,
     "DB_FK_MISMATCH: FK missing for public.entry.account_id: expected public.account.id "
     "(table=public.entry col=account_id constraint=FK)", 1),
    ("index_missing", "DROP INDEX public.ix_entry_account", None,
     "DB_INDEX_MISSING: Index not found in DB: public.entry.ix_entry_account "
     "(table=public.entry constraint=ix_entry_account)", 1),
    ("index_mismatch",
     "DROP INDEX public.ix_entry_qty_positive; "
     "CREATE UNIQUE INDEX ix_entry_qty_positive ON public.entry (qty, kind) WHERE qty > 1", None,
     "DB_INDEX_MISMATCH: Index mismatch for public.entry.ix_entry_qty_positive: "
     "SSOT(columns=['qty'], unique=False, where=qty > 0) DB(columns=['qty', 'kind'], unique=True, where=qty > 1) "
     "(table=public.entry constraint=ix_entry_qty_positive)", 1),
    ("index_extra", "CREATE INDEX ix_stray ON public.entry (kind)", None,
     "DB_INDEX_EXTRA: Extra index in DB: public.entry.ix_stray (table=public.entry constraint=ix_stray)", 0),
    ("enum_missing", None,
     add_rows("tech.enums", {"Schema": "", "EnumType": "Entry_Kind", "EnumValue": "a", "QualifiedEnum": "",
                             "Description": ""}),
     "DB_ENUM_MISSING: Enum type missing in DB: public.entry_kind (table=public.entry_kind)", 1),
    ("enum_value_missing", None,
     add_rows("tech.enums", {"Schema": "public", "EnumType": "account_state", "EnumValue": "\"frozen\"",
                             "QualifiedEnum": "public.account_state", "Description": ""}),
     "DB_ENUM_VALUE_MISSING: Enum value missing: public.account_state -> frozen (table=public.account_state)", 1),
    ("enum_value_extra", "ALTER TYPE public.account_state ADD VALUE 'frozen'", None,
     "DB_ENUM_VALUE_EXTRA: Enum value extra in DB: public.account_state -> frozen (table=public.account_state)", 0),
    ("dml_table_missing", None, replace_rows("ref.country", {"code": "DE"}),
     "DB_DML_TABLE_MISSING: Ref sheet ref.country has no SSOT table definition (expected in tables/columns) "
     "(table=ref.country)", 1),
    ("dml_key_columns_missing", "CREATE TABLE public.tag (label text)",
     lambda p: (add_rows("tables", table_row("public", "tag"))(p),
                add_rows("columns", col("public.tag", "label", "text"))(p),
                replace_rows("ref.tag", {"label": "x"})(p)),
     "DB_DML_KEY_MISSING: No PK columns in SSOT for DML validation: public.tag (table=public.tag)", 0),
    ("dml_row_format", None, replace_rows("ref.currency", {"A": "EUR", "B": "Euro"}),
     "DB_DML_ROW_FORMAT: Ref sheet ref.currency uses letter columns (A/B/C). DML validation requires "
     "header-based rows. (table=public.currency)", 1),
    ("dml_key_missing", "DELETE FROM public.currency WHERE code = 'EUR'", None,
     "DB_DML_KEY_MISSING: Missing DML key in DB for public.currency: ('EUR',) (table=public.currency key=('EUR',))",
     1),
    # A key holding a quote is shown the way Python's repr shows it, in the other quotes.
    ("dml_key_quoted", None, add_rows("ref.currency", {"code": "A'B", "name": "Quote", "rate": 1.0}),
     "DB_DML_KEY_MISSING: Missing DML key in DB for public.currency: (\"A'B\",) "
     "(table=public.currency key=(\"A'B\",))", 1),
    ("dml_summary", "INSERT INTO public.currency VALUES ('GBP', 'Pound', 1.2)", None,
     "DB_DML_SUMMARY: DML summary for public.currency: ssot=2 db=3 missing=0 extra=1 mode=subset "
     "(table=public.currency)", 0),
    ("index_contract_duplicate", None,
     add_rows("tech.indexes", {"IndexName": " ix_entry_account ", "Columns": "public.entry.kind", "Unique": "",
                               "Where": ""}),
     "DB_INDEX_CONTRACT: Duplicate IndexName 'ix_entry_account' in tech.indexes "
     "(sheet=tech.indexes row=5 col=IndexName)", 1),
    # Rows with malformed column tokens never get here: the project parser refuses them first
    # (the library-level contract checks are unit-tested).
]


@pytest.mark.parametrize("sql, change_ssot, expected, status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_each_difference_is_reported(korvel, shop, sql, change_ssot, expected, status):
    project, run_sql = shop
    if sql:
        run_sql(sql)
    if change_ssot:
        change_ssot(project)
    r = validate(korvel, project)
    assert expected in items(r.stderr), r.stderr
    assert r.returncode == status, r.stderr


def test_missing_reference_table_is_reported_for_the_table_and_its_sheet(korvel, shop):
    project, run_sql = shop
    run_sql("DROP TABLE public.currency CASCADE")
    r = validate(korvel, project)
    assert r.returncode == 1
    line = "DB_TABLE_MISSING: Table not found in DB: public.currency (table=public.currency)"
    assert items(r.stderr).count(line) == 2, r.stderr


def test_index_contract_issues_come_first_and_the_first_duplicate_is_still_compared(korvel, shop):
    project, run_sql = shop
    run_sql("ALTER TABLE public.entry DROP COLUMN kind")
    add_rows("tech.indexes", {"IndexName": "ix_entry_account", "Columns": "public.entry.kind", "Unique": "",
                              "Where": ""})(project)
    r = validate(korvel, project)
    assert r.returncode == 1
    assert items(r.stderr) == [
        "DB_INDEX_CONTRACT: Duplicate IndexName 'ix_entry_account' in tech.indexes "
        "(sheet=tech.indexes row=5 col=IndexName)",
        "DB_COLUMN_MISSING: Column not found: public.entry.kind (table=public.entry col=kind)",
    ], r.stderr


EQUIVALENT_SPELLINGS = [
    # (SSOT type, database type)
    ("serial", "integer"),
    ("bigserial", "bigint"),
    ("VARCHAR (10)", "varchar(10)"),
    ("numeric(10,2)", "numeric(10, 2)"),
    ("timestamp with time zone", "timestamptz"),
    ("int4", "integer"),
]


@pytest.mark.parametrize("ssot_type, db_type", EQUIVALENT_SPELLINGS)
def test_equivalent_type_spellings_match(korvel, shop, ssot_type, db_type):
    project, run_sql = shop
    run_sql(f"ALTER TABLE public.entry ADD COLUMN extra {db_type}")
    add_rows("columns", col("public.entry", "extra", ssot_type))(project)
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert not items(r.stderr), r.stderr


def test_casts_the_server_adds_to_checks_and_defaults_are_no_difference(korvel, shop):
    project, run_sql = shop
    # The server stores these as "(total >= (0)::numeric)", "((label)::text <> ''::text)",
    # "'new'::character varying" and "'0'::numeric"-style defaults.
    run_sql("ALTER TABLE public.entry "
            "ADD COLUMN total numeric(12, 2) DEFAULT 0 CONSTRAINT ck_entry_total CHECK (total >= 0), "
            "ADD COLUMN label varchar(20) DEFAULT 'new' CONSTRAINT ck_entry_label CHECK (label <> ''), "
            "ADD COLUMN ratio numeric DEFAULT 1.5")
    add_rows("tech.checks", {"CheckRule": "not_blank", "ExpressionTemplate": "{column} <> ''",
                             "Description": ""})(project)
    add_rows("columns",
             col("public.entry", "total", "numeric(12,2)", default="0", check="non_negative"),
             col("public.entry", "label", "varchar(20)", default="'new'", check="not_blank"),
             col("public.entry", "ratio", "numeric", default="1.5"))(project)
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert not items(r.stderr), r.stderr
    # A different constant is still a difference.
    run_sql("ALTER TABLE public.entry ALTER COLUMN label SET DEFAULT 'old'")
    r = validate(korvel, project)
    assert [f.split(" (")[0] for f in items(r.stderr)] == [
        "DB_DEFAULT_MISMATCH: Default mismatch for public.entry.label: SSOT='new' DB='old'::character varying"]


def test_pk_column_without_not_null_flag_and_db_only_default_give_nothing(korvel, shop):
    project, run_sql = shop
    # entry.id is a PK without "Not NULL" in the SSOT; kind gets a default only in the database.
    run_sql("ALTER TABLE public.entry ALTER COLUMN kind SET DEFAULT 'x'")
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert not items(r.stderr), r.stderr


def test_unique_constraint_on_the_primary_key_columns_is_neither_expected_nor_extra(korvel, shop):
    project, run_sql = shop
    run_sql("ALTER TABLE public.entry ADD CONSTRAINT uq_entry_id UNIQUE (id)")
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert not items(r.stderr), r.stderr


def test_unique_constraint_counts_as_a_unique_index(korvel, shop):
    project, run_sql = shop
    run_sql("DROP INDEX public.uq_account_note; "
            "ALTER TABLE public.account ADD CONSTRAINT uq_account_note UNIQUE (note)")
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr


def test_unique_flag_constraint_is_expected_and_other_unique_indexes_stay_extra(korvel, shop):
    project, run_sql = shop
    # The models declare kind unique; the server names the constraint itself.
    run_sql("ALTER TABLE public.entry ADD CONSTRAINT entry_kind_key UNIQUE (kind)")
    edit_sheet(project, "columns", lambda rows: [
        {**r, "Unique": "1"} if r["QualifiedColumn"] == "public.entry.kind" else r for r in rows])
    r = validate(korvel, project)
    assert r.returncode == 0, r.stderr
    assert not items(r.stderr), r.stderr
    # Without the flag the same constraint is an index the SSOT does not know.
    edit_sheet(project, "columns", lambda rows: [
        {**r, "Unique": ""} if r["QualifiedColumn"] == "public.entry.kind" else r for r in rows])
    r = validate(korvel, project)
    assert [f.split(" (")[0] for f in items(r.stderr)] == ["DB_INDEX_EXTRA: Extra index in DB: public.entry.entry_kind_key"]


def test_related_check_detection_takes_whole_words_only(korvel, shop):
    project, run_sql = shop
    # "qty_max" mentions qty only as part of a longer name: not related, so the rule is missing.
    run_sql("ALTER TABLE public.entry DROP CONSTRAINT ck_entry_qty, ADD COLUMN qty_max int, "
            "ADD CONSTRAINT ck_qty_max CHECK (qty_max > 0)")
    add_rows("columns", col("public.entry", "qty_max", "integer"))(project)
    r = validate(korvel, project)
    assert [f for f in items(r.stderr) if f.startswith("DB_CHECK")] == [
        "DB_CHECK_MISSING: Reusable check constraint missing in DB for public.entry.qty: expected rule positive "
        "(table=public.entry col=qty constraint=positive)"]
    # A quoted mention is a whole word.
    run_sql('ALTER TABLE public.entry ADD CONSTRAINT ck_quoted CHECK ("qty" <> 7)')
    r = validate(korvel, project)
    assert [f for f in items(r.stderr) if f.startswith("DB_CHECK")] == [
        "DB_CHECK_MISMATCH: Reusable check mismatch for public.entry.qty: SSOT rule=positive expected=qty > 0 "
        "DB=qty <> 7 (table=public.entry col=qty constraint=positive)"]


# --- Reference data ---------------------------------------------------------------------------

def prepare_differences(project, run_sql, validation=""):
    """EUR missing from the database, GBP and CHF only in the database."""
    run_sql("DELETE FROM public.currency WHERE code = 'EUR'; "
            "INSERT INTO public.currency VALUES ('GBP', 'Pound', 1.2), ('CHF', 'Franc', 1.05)")
    toml = (project / ".korvel" / "config.toml").read_text().split("[database.validation]")[0]
    write_config(project, toml, validation)


def test_subset_mode_counts_extra_keys_only_in_the_summary(korvel, shop):
    project, run_sql = shop
    prepare_differences(project, run_sql)
    r = validate(korvel, project)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    start = lines.index("DB validation info: 1 found:")
    assert lines[start:] == [
        "DB validation info: 1 found:",
        "  - DB_DML_SUMMARY: DML summary for public.currency: ssot=2 db=3 missing=1 extra=2 mode=subset "
        "(table=public.currency)",
        "      Related details:",
        "        - DB_DML_KEY_MISSING: Missing DML key in DB for public.currency: ('EUR',) "
        "(table=public.currency key=('EUR',))",
        "DB validation failed with 1 error(s) (1 DML detail(s) shown above):",
    ]


def test_strict_mode_lists_extra_keys_in_ascending_order(korvel, shop):
    project, run_sql = shop
    prepare_differences(project, run_sql, 'dml_mode_default = " Strict "\n')
    r = validate(korvel, project)
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    start = lines.index("DB validation info: 1 found:")
    assert lines[start:] == [
        "DB validation info: 1 found:",
        "  - DB_DML_SUMMARY: DML summary for public.currency: ssot=2 db=3 missing=1 extra=2 mode=strict "
        "(table=public.currency)",
        "      Related details:",
        "        - DB_DML_KEY_MISSING: Missing DML key in DB for public.currency: ('EUR',) "
        "(table=public.currency key=('EUR',))",
        "        - DB_DML_KEY_EXTRA: Extra DML key in DB for public.currency: ('CHF',) "
        "(table=public.currency key=('CHF',))",
        "        - DB_DML_KEY_EXTRA: Extra DML key in DB for public.currency: ('GBP',) "
        "(table=public.currency key=('GBP',))",
        "DB validation warnings: 2 found (2 DML detail(s) shown above):",
        "DB validation failed with 1 error(s) (1 DML detail(s) shown above):",
    ]


def test_max_dml_diffs_zero_on_the_command_line_lists_no_keys_but_keeps_the_summary(korvel, shop):
    project, run_sql = shop
    prepare_differences(project, run_sql, 'dml_mode_default = "strict"\nmax_dml_diffs = 5\n')
    r = validate(korvel, project, "--max-dml-diffs", "0")
    assert r.returncode == 0, r.stderr
    assert items(r.stderr) == [
        "DB_DML_SUMMARY: DML summary for public.currency: ssot=2 db=3 missing=1 extra=2 mode=strict "
        "(table=public.currency)"]
    assert r.stderr.splitlines()[-1] == "DB validation passed: SSOT and DB are consistent."


@pytest.mark.parametrize("configured, option, listed", [
    ("0", None, 20),     # a configured 0 means the default limit
    ("3", None, 3),
    ("3", "7", 7),       # the option overrides the configuration
    ("3", "-4", 0),      # a negative limit lists nothing
])
def test_diff_limit(korvel, shop, configured, option, listed):
    project, run_sql = shop
    run_sql("INSERT INTO public.currency SELECT 'X' || lpad(g::text, 2, '0'), 'n', 1 FROM generate_series(1, 25) g")
    toml = (project / ".korvel" / "config.toml").read_text().split("[database.validation]")[0]
    write_config(project, toml, f'dml_mode_default = "strict"\nmax_dml_diffs = {configured}\n')
    args = ("--max-dml-diffs", option) if option is not None else ()
    r = validate(korvel, project, *args)
    extra = [f for f in items(r.stderr) if f.startswith("DB_DML_KEY_EXTRA")]
    assert len(extra) == listed, r.stderr
    if listed:
        assert extra[0].startswith("DB_DML_KEY_EXTRA: Extra DML key in DB for public.currency: ('X01',)")
    assert "extra=25 mode=strict" in r.stderr


def test_numeric_and_composite_keys_compare_by_value(korvel, shop):
    project, run_sql = shop
    run_sql("CREATE TABLE public.rate (day date, amount numeric(10, 2), label text, PRIMARY KEY (day, amount));"
            "INSERT INTO public.rate VALUES ('2024-01-01', 10.50, 'a'), ('2024-01-02', 3, 'b'), "
            "('2024-01-03', 7, 'c')")
    add_rows("tables", table_row("public", "rate"))(project)
    add_rows("columns", col("public.rate", "day", "date", pk="1"), col("public.rate", "amount", "numeric(10,2)", pk="1"),
             col("public.rate", "label", "text"))(project)
    replace_rows("ref.rate", {"day": "2024-01-01", "amount": 10.5, "label": "a"},
                 {"day": "2024-01-02", "amount": 3, "label": "b"},
                 {"day": "2024-01-04", "amount": 2.25, "label": "d"})(project)
    r = validate(korvel, project)
    assert [f for f in items(r.stderr) if f.startswith("DB_DML")] == [
        "DB_DML_SUMMARY: DML summary for public.rate: ssot=3 db=3 missing=1 extra=1 mode=subset (table=public.rate)",
        "DB_DML_KEY_MISSING: Missing DML key in DB for public.rate: ('2024-01-04', 2.25) "
        "(table=public.rate key=('2024-01-04', 2.25))",
    ], r.stderr


def test_key_column_missing_in_the_database_ends_the_run(korvel, shop):
    project, run_sql = shop
    run_sql("ALTER TABLE public.currency RENAME COLUMN code TO iso")
    r = validate(korvel, project)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].startswith("Error validating project: "), r.stderr


# --- Connection and configuration -------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SECRET = "Sekret-Pa55-do-not-show"


def connection_toml(pg_database, **override):
    values = {"host": pg_database.host, "port": pg_database.port, "database": pg_database.database,
              "user": pg_database.user, "password": SECRET}
    values.update(override)
    lines = ["[database]"]
    for key, value in values.items():
        if value is not None:
            lines.append(f"{key} = {value}" if isinstance(value, int) else f'{key} = "{value}"')
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("override, reason", [
    ({"port": None}, "Missing DB connection settings (host/port/database/user/password)."),
    ({"port": "free"}, "Connection refused"),
    ({}, "password authentication failed"),
], ids=["missing_setting", "refused", "wrong_password"])
def test_connection_failure_is_one_clear_error_without_the_password(korvel, shop, pg_database, override, reason):
    project, _ = shop
    if override.get("port") == "free":
        override = {"port": free_port()}
    write_config(project, connection_toml(pg_database, **override))
    r = validate(korvel, project)
    assert r.returncode == 1
    found = items(r.stderr)
    assert len(found) == 1 and found[0].startswith("DB_CONN_ERROR: Failed to connect to DB: "), r.stderr
    assert reason in found[0]
    assert SECRET not in r.stdout + r.stderr
    assert "DB validation failed with 1 error(s):" in r.stderr


def test_invalid_config_exits_2(korvel, shop):
    project, _ = shop
    (project / ".korvel" / "config.toml").write_text("[database\n", encoding="utf-8")
    r = validate(korvel, project)
    assert r.returncode == 2
    assert r.stderr.startswith("Error: Invalid config: ")
    # The configuration is not read for the SSOT target.
    r = korvel("validate", cwd=project)
    assert r.returncode in (0, 1) and "Invalid config" not in r.stderr
