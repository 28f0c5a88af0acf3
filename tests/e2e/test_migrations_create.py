"""`korvel migrations create` from the binary against a real PostgreSQL and real Alembic.

The edge cases write small hand-made model modules into .korvel/output/models, let `create
--autogenerate` compare them with the database and read the revision file it wrote; every revision
is then run up, down to base and up again. The closed loops go through `korvel gen models` and
`korvel import` instead.
"""
import os
import py_compile
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import write_sheet

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database

REPO = Path(__file__).resolve().parents[2]
PYTHON = Path(sys.executable)

RENAME_REVIEW_WARNING = (
    "Warning: rename operations detected in generated migration. Review the revision manually before "
    "upgrade because rename operations can affect data and dependent code.")

BASE = '''
from sqlalchemy.orm import DeclarativeBase


class Base(DeclarativeBase):
    pass
'''

HEADER = '''
import sqlalchemy as sa
from sqlalchemy import Column, ForeignKey, Index, Integer, String, Text, Table
from models.common.base import Base

'''


class Project:
    """A korvel project with an Alembic environment, hand-made models and a database of its own."""

    def __init__(self, korvel, root, settings):
        self.korvel = korvel
        self.root = root
        self.settings = settings
        self.env = {"KORVEL_PYTHON": str(PYTHON)}

    @property
    def models(self):
        return self.root / ".korvel" / "output" / "models"

    @property
    def versions(self):
        return self.root / "alembic" / "versions"

    def write_models(self, body, module="app/tables.py"):
        base = self.models / "common" / "base.py"
        base.parent.mkdir(parents=True, exist_ok=True)
        base.write_text(BASE)
        for old in self.models.rglob("*.py"):
            if old != base:
                old.unlink()
        path = self.models / module
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(HEADER + textwrap.dedent(body))

    def run(self, *args):
        return self.korvel(*args, cwd=self.root, env=self.env)

    def ok(self, *args):
        r = self.run(*args)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def create(self, message="step", *extra, autogenerate=True):
        """Runs create; returns (output lines, upgrade body, downgrade body, file text)."""
        before = set(self.versions.glob("*.py"))
        args = ["migrations", "create", "-m", message, *extra]
        if autogenerate:
            args.append("--autogenerate")
        r = self.ok(*args)
        [path] = set(self.versions.glob("*.py")) - before
        text = path.read_text(encoding="utf-8")
        up = text.split("def upgrade() -> None:")[1].split("def downgrade() -> None:")[0]
        down = text.split("def downgrade() -> None:")[1]
        return r.stdout.splitlines(), up, down, text, path

    def cycle(self):
        """Every revision runs: up to head, down to base, up again."""
        self.ok("migrations", "upgrade")
        self._down_to_base()
        self.ok("migrations", "upgrade")

    def _down_to_base(self):
        # `migrations downgrade` keeps its target applied; base is reached through Alembic itself.
        ini = self.root / "alembic" / "alembic.ini"
        url = self.url()
        env = dict(os.environ, KORVEL_TEST_URL=url)
        code = ("import os, sys; from alembic.config import Config; from alembic import command; "
                "c = Config(sys.argv[1]); c.set_main_option('sqlalchemy.url', os.environ['KORVEL_TEST_URL']"
                ".replace('%', '%%')); command.downgrade(c, 'base')")
        r = subprocess.run([str(PYTHON), "-c", code, str(ini)], cwd=self.root, capture_output=True, text=True,
                           env=env, timeout=120)
        assert r.returncode == 0, r.stderr

    def url(self):
        s = self.settings
        return f"postgresql+psycopg://{s.user}:{s.password}@{s.host}:{s.port}/{s.database}"

    def sql(self, statement):
        import psycopg
        with psycopg.connect(**self.settings.conninfo(), autocommit=True) as conn:
            cur = conn.execute(statement)
            return cur.fetchall() if cur.description else None


@pytest.fixture
def proj(korvel, project, pg_database):
    r = korvel("init", cwd=project)
    assert r.returncode == 0, r.stderr
    (project / ".korvel" / "config.toml").write_text(pg_database.config_toml(), encoding="utf-8")
    return Project(korvel, project, pg_database)


def code(text):
    """Python text in one form whatever formatter ran: single quotes, no line breaks, no blank after
    an opening or before a closing parenthesis, no trailing comma."""
    text = re.sub(r"\s+", " ", text.replace('"', "'"))
    text = re.sub(r"\(\s+", "(", text)
    return re.sub(r",?\s*\)", ")", text)


def ops_in(body):
    """The op.* calls of a function body, one string each in the form of `code`."""
    calls = []
    for chunk in re.split(r"\n(?=\s*op\.)", body):
        chunk = chunk.strip()
        if chunk.startswith("op."):
            lines = []
            for line in chunk.splitlines():
                if line.strip().startswith("#") or not line.strip():
                    break
                lines.append(line)
            calls.append(code(" ".join(lines)))
    return calls


def names(calls):
    return [c.split("(")[0] for c in calls]


# --- Output lines and the plain revision --------------------------------------------------------

def test_create_without_autogenerate_writes_a_runnable_revision(proj):
    r = proj.run("migrations", "create", "-m", "first step")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    [path] = proj.versions.glob("*.py")
    assert lines[0] == f"Created migration: {path}"
    assert "Generating " in r.stdout
    assert "migrations:create" in r.stderr and "Migration create completed." in r.stderr
    assert '"""first step' in path.read_text()
    proj.cycle()


def test_create_needs_a_message_and_an_environment(proj):
    r = proj.run("migrations", "create")
    assert r.returncode == 2
    (proj.root / "alembic" / "script.py.mako").unlink()
    r = proj.run("migrations", "create", "-m", "x")
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == "Error: Alembic environment not initialized"


# --- The rewrite rules, read from the revision files ---------------------------------------------

V1 = '''
class Person(Base):
    __tablename__ = "person"
    id = Column(Integer, primary_key=True, autoincrement=False)
    a = Column(Text)
    b = Column(Text)
    code = Column(Integer, nullable=False)
    note = Column(String(20))
'''


def test_renamed_column_becomes_one_alter_column_with_the_warning(proj):
    proj.write_models(V1)
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    proj.sql("INSERT INTO person (id, a, b, code, note) VALUES (1, 'x', 'y', 7, 'keep me')")
    proj.write_models(V1.replace("note = ", "remark = "))
    lines, up, down, _, path = proj.create("rename note")
    # The created file first, the review warning next, then what Alembic printed.
    assert lines[:3] == [f"Created migration: {path}", RENAME_REVIEW_WARNING, f"Generating {path} ...  done"]
    assert names(ops_in(up)) == ["op.alter_column"]
    assert "new_column_name='remark'" in code(up) and "existing_type=sa.VARCHAR(length=20)" in code(up)
    assert names(ops_in(down)) == ["op.alter_column"] and "new_column_name='note'" in code(down)
    proj.ok("migrations", "upgrade")
    assert proj.sql("SELECT remark FROM person") == [("keep me",)]
    proj.cycle()


def test_two_added_and_two_dropped_columns_of_one_shape_stay(proj):
    proj.write_models(V1)
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    proj.write_models(V1.replace("a = ", "c = ").replace("b = ", "d = "))
    lines, up, _, _, _ = proj.create("two of one shape")
    assert RENAME_REVIEW_WARNING not in lines
    assert sorted(names(ops_in(up))) == ["op.add_column"] * 2 + ["op.drop_column"] * 2
    proj.cycle()


def test_renamed_primary_key_column_stays_add_and_drop(proj):
    proj.write_models(V1)
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    proj.write_models(V1.replace("id = Column(Integer, primary_key=True, autoincrement=False)",
                                 "key = Column(Integer, primary_key=True, autoincrement=False)"))
    lines, up, down, _, _ = proj.create("new key column")
    assert RENAME_REVIEW_WARNING not in lines
    assert names(ops_in(up)) == ["op.drop_constraint", "op.add_column", "op.drop_column", "op.create_primary_key"]
    assert "op.create_primary_key('person_pkey', 'person', ['key'])" in ops_in(up)
    assert "op.create_primary_key('person_pkey', 'person', ['id'])" in ops_in(down)
    proj.cycle()


def test_primary_key_change_is_placed_around_the_tables_operations(proj):
    proj.write_models(V1)
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    # With another change to the table: drop before its operations, creation after them.
    v2 = V1.replace("code = Column(Integer, nullable=False)", "code = Column(Integer, primary_key=True)")
    proj.write_models(v2 + "    extra = Column(Text)\n")
    _, up, down, _, _ = proj.create("key and column")
    calls = ops_in(up)
    assert names(calls) == ["op.drop_constraint", "op.add_column", "op.create_primary_key"]
    assert calls[0] == "op.drop_constraint('person_pkey', 'person', type_='primary')"
    assert calls[2] == "op.create_primary_key('person_pkey', 'person', ['id', 'code'])"
    assert names(ops_in(down)) == ["op.drop_constraint", "op.drop_column", "op.create_primary_key"]
    proj.ok("migrations", "upgrade")
    assert proj.sql("SELECT array_length(conkey, 1) FROM pg_constraint WHERE conname = 'person_pkey'") == [(2,)]
    proj.cycle()
    # Without other changes both go to the end of the list, drop first.
    proj.write_models(v2.replace("primary_key=True)", "primary_key=False, nullable=False)", 1)
                      .replace("id = Column(Integer, primary_key=False", "id = Column(Integer, primary_key=True")
                      + "    extra = Column(Text)\n")
    _, up, _, _, _ = proj.create("key only")
    assert names(ops_in(up)) == ["op.drop_constraint", "op.create_primary_key"]
    proj.cycle()


TABLES = '''
class Old(Base):
    __tablename__ = "{name}"
    id = Column(Integer, primary_key=True, autoincrement=False)
    title = Column(String(40), nullable=False)
    owner_id = Column(Integer, ForeignKey("owner.id"))


class Owner(Base):
    __tablename__ = "owner"
    id = Column(Integer, primary_key=True, autoincrement=False)
'''


def test_renamed_table_becomes_rename_table_and_keeps_its_key(proj):
    proj.write_models(TABLES.format(name="old_name"))
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    proj.sql("INSERT INTO owner VALUES (1)")
    proj.sql("INSERT INTO old_name VALUES (5, 'kept', 1)")
    proj.write_models(TABLES.format(name="new_name"))
    lines, up, down, _, _ = proj.create("rename table")
    assert RENAME_REVIEW_WARNING in lines
    assert ops_in(up) == ["op.rename_table('old_name', 'new_name')"]
    assert ops_in(down) == ["op.rename_table('new_name', 'old_name')"]
    proj.ok("migrations", "upgrade")
    assert proj.sql("SELECT id, title FROM new_name") == [(5, "kept")]
    proj.cycle()


def test_renamed_table_with_a_new_index_stays_create_and_drop(proj):
    proj.write_models(TABLES.format(name="old_name"))
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    proj.write_models(TABLES.format(name="new_name") + '\nIndex("ix_new_title", Old.title)\n')
    lines, up, _, _, _ = proj.create("rename with index")
    assert RENAME_REVIEW_WARNING not in lines
    assert "op.create_table(" in up and "op.drop_table('old_name')" in code(up) and "rename_table" not in up
    proj.cycle()


# --- Tables in the default schema ----------------------------------------------------------------

PUBLIC = '''
class Country(Base):
    __tablename__ = "country"
    __table_args__ = {"schema": "public"}
    code = Column(String(2), primary_key=True)


class City(Base):
    __tablename__ = "city"
    __table_args__ = {"schema": "public"}
    id = Column(Integer, primary_key=True, autoincrement=False)
    country_code = Column(String(2), ForeignKey("public.country.code"), nullable=False)
    population = Column(Integer)
'''


def test_public_schema_models_meet_the_default_schema(proj):
    proj.write_models(PUBLIC)
    proj.create("v1")
    proj.ok("migrations", "upgrade")
    # Nothing changed: no operation at all, foreign keys included.
    _, up, down, _, _ = proj.create("unchanged")
    assert ops_in(up) == [] and ops_in(down) == []
    proj.ok("migrations", "upgrade")
    # A renamed column beside an unchanged key: no spurious key drop.
    proj.write_models(PUBLIC.replace("population =", "inhabitants ="))
    lines, up, _, _, _ = proj.create("rename in public")
    assert names(ops_in(up)) == ["op.alter_column"]
    assert RENAME_REVIEW_WARNING in lines
    proj.cycle()


# --- Closed loops ----------------------------------------------------------------------------------

def col(table, name, type_, **kw):
    return {"QualifiedTable": table, "Column": name, "Type": type_, "TypeHint": "", "Not NULL": kw.get("nn", ""),
            "PK": kw.get("pk", ""), "Unique": kw.get("unique", ""), "FK": kw.get("fk", ""),
            "Default": kw.get("default", ""), "CheckRule": "", "Description": kw.get("desc", ""),
            "QualifiedColumn": f"{table}.{name}", "Color": ""}


def small_store(root):
    """Tables in the default schema and in another one, foreign keys within and across them."""
    tables = [("public", "country"), ("public", "city"), ("sales", "customer"), ("sales", "orders")]
    write_sheet(root, "domains", [{"Domain": "Core", "Description": "", "Color": ""}])
    write_sheet(root, "tables", [{"Schema": s, "Table": t, "Domain": "Core", "Description": f"{t} rows",
                                  "QualifiedTable": f"{s}.{t}", "Color": ""} for s, t in tables])
    write_sheet(root, "columns", [
        col("public.country", "code", "varchar(2)", pk="1"),
        col("public.country", "name", "text", nn="1", unique="1"),
        col("public.city", "id", "integer", pk="1"),
        col("public.city", "country_id", "varchar(2)", nn="1", fk="public.country.code"),
        col("sales.customer", "id", "bigint", pk="1"),
        col("sales.customer", "email", "varchar(200)", nn="1", unique="1", desc="Login"),
        col("sales.customer", "city_id", "integer", fk="public.city.id"),
        col("sales.orders", "id", "bigint", pk="1"),
        col("sales.orders", "customer_id", "bigint", nn="1", fk="sales.customer.id"),
        col("sales.orders", "total", "numeric(10,2)", nn="1"),
    ])
    write_sheet(root, "tech.ref", [
        {"TableSchema": s, "BoolList": b, "Type": t, "TypeHint": ""}
        for s, b, t in [("public", "1", "varchar(2)"), ("sales", "", "text"), ("", "", "integer"),
                        ("", "", "bigint"), ("", "", "varchar(200)"), ("", "", "numeric(10,2)")]])


def test_gen_models_create_upgrade_then_nothing_to_propose(proj):
    small_store(proj.root)
    proj.ok("gen", "models")
    proj.sql("CREATE SCHEMA IF NOT EXISTS sales")
    proj.create("from models")
    proj.ok("migrations", "upgrade")
    _, up, down, _, _ = proj.create("again")
    assert ops_in(up) == [] and ops_in(down) == [], up


def test_demo_project_loop_with_sequences_enums_and_reference_data(proj):
    subprocess.run([str(PYTHON), str(REPO / "examples" / "make_demo_data.py"), str(proj.root)], check=True)
    proj.ok("gen", "models")
    lines, _, _, _, _ = proj.create("from the demo models")
    assert lines[0].startswith("Created migration: ")
    proj.ok("migrations", "upgrade")
    _, up, down, _, _ = proj.create("again")
    assert ops_in(up) == [] and ops_in(down) == [], up


SHOP = """
CREATE SCHEMA sales;
CREATE TABLE public.country (code varchar(2) PRIMARY KEY, name text NOT NULL);
CREATE TABLE sales.customer (id bigint PRIMARY KEY, email varchar(200) NOT NULL UNIQUE,
                             country_id varchar(2) REFERENCES public.country (code));
CREATE TABLE sales.orders (id bigint PRIMARY KEY, customer_id bigint NOT NULL REFERENCES sales.customer (id),
                           total numeric(10, 2) NOT NULL DEFAULT 0, note text);
COMMENT ON TABLE sales.orders IS 'Orders';
"""


def test_import_gen_models_create_proposes_nothing(proj):
    proj.sql(SHOP)
    r = proj.run("import", "--format", "plain", "--schemas", "public,sales")
    assert r.returncode == 0, r.stderr
    proj.ok("gen", "models")
    _, up, down, _, _ = proj.create("after import")
    assert ops_in(up) == [] and ops_in(down) == [], up


# --- Bad input -------------------------------------------------------------------------------------

@pytest.mark.parametrize("message", ['it\'s "quoted"', "two\nlines", "Größe ändern ✓", 'ends with """'])
def test_awkward_messages_give_loadable_revisions(proj, message):
    r = proj.run("migrations", "create", "-m", message)
    assert r.returncode == 0, r.stderr
    [path] = proj.versions.glob("*.py")
    py_compile.compile(str(path), doraise=True)
    history = proj.ok("migrations", "history").stdout
    assert re.search(r"^- \w+ \[head\]", history, re.M), history
    proj.cycle()


def test_include_list_naming_no_table(proj):
    proj.write_models(V1)
    lines, up, _, _, _ = proj.create("nothing", "--include-tables", " NoSuch , ,nosuch")
    assert ops_in(up) == []
    assert "Warning: --include-tables names no table of the models or the database: nosuch" in lines


def test_include_and_exclude_lists_reach_the_environment(proj):
    proj.write_models(TABLES.format(name="thing"))
    _, up, _, _, _ = proj.create("only owner", "--include-tables", "OWNER,thing", "--exclude-tables", "public.thing")
    assert "op.create_table('owner'" in code(up) and "'thing'" not in code(up)


def test_broken_model_module_stops_autogenerate(proj):
    proj.write_models(V1)
    (proj.models / "app" / "broken.py").write_text("raise ValueError('half written')\n")
    r = proj.run("migrations", "create", "-m", "x", "--autogenerate")
    assert r.returncode == 1
    assert "models.app.broken" in r.stderr and "ValueError: half written" in r.stderr
    assert list(proj.versions.glob("*.py")) == []


def test_unusable_versions_directory(proj):
    versions = proj.versions
    if os.geteuid() == 0:
        # Root reads any directory: a file in its place is the unusable case left.
        versions.rmdir()
        versions.write_text("")
        r = proj.run("migrations", "create", "-m", "x")
        assert r.returncode == 1
        assert r.stderr.strip().splitlines()[-1] == "Error: Alembic environment not initialized"
        return
    versions.chmod(0)
    try:
        r = proj.run("migrations", "create", "-m", "x")
    finally:
        versions.chmod(0o755)
    assert r.returncode == 1
    assert str(versions) in r.stderr


def test_database_settings_are_required_for_autogenerate(proj):
    (proj.root / ".korvel" / "config.toml").write_text("", encoding="utf-8")
    r = proj.run("migrations", "create", "-m", "x", "--autogenerate")
    assert r.returncode == 1
    assert ("Error: Database configuration is incomplete. Configure [database] in .korvel/config.toml"
            in r.stderr)
    assert proj.run("migrations", "create", "-m", "plain").returncode == 0
