"""Revision post-processing and reference data from the binary, against a real PostgreSQL.

`korvel migrations create` writes the revision; these tests read what it added (schema and
sequence blocks, the lineage manifest, the SQL loader, the reference-data loaders), check the
upsert files, and run every revision up, down to base and up again, looking at the rows in the
database after each upgrade. Models are small hand-written modules in .korvel/output/models; the
reference rows and the SSOT come from sheet files written directly.
"""
import ast
import os
import subprocess
import sys
import textwrap
from datetime import date
from decimal import Decimal
from pathlib import Path

import pytest

from conftest import write_sheet

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database

PYTHON = Path(sys.executable)

BASE = '''
from sqlalchemy.orm import DeclarativeBase


class Base(DeclarativeBase):
    pass
'''

MODELS = '''
import sqlalchemy as sa
from sqlalchemy import Column, Date, ForeignKey, Integer, Numeric, String, Text
from sqlalchemy.dialects.postgresql import JSONB
from models.common.base import Base


class Country(Base):
    __tablename__ = "country"
    __table_args__ = {"schema": "sales"}
    code = Column(String(2), primary_key=True)
    name = Column(Text)
    share = Column(Numeric(10, 4))
    meta = Column(JSONB)
    founded = Column(Date)
    qty = Column(Integer)


class Region(Base):
    __tablename__ = "region"
    __table_args__ = {"schema": "sales"}
    id = Column(Integer, primary_key=True)
    country_code = Column(String(2), ForeignKey("sales.country.code"))
    label = Column(String(50))


class Order(Base):
    __tablename__ = "orders"
    __table_args__ = {"schema": "sales"}
    id = Column(Integer, primary_key=True, server_default=sa.text("nextval('sales.order_seq')"))


class CycA(Base):
    __tablename__ = "cyc_a"
    __table_args__ = {"schema": "sales"}
    id = Column(Integer, primary_key=True)
    b_id = Column(Integer)


class CycB(Base):
    __tablename__ = "cyc_b"
    __table_args__ = {"schema": "sales"}
    id = Column(Integer, primary_key=True)
    a_id = Column(Integer)
'''

TABLES = ["country", "region", "orders", "cyc_a", "cyc_b", "note"]

COLUMNS = [
    ("country", "code", "varchar(2)", {"PK": "1"}),
    ("country", "name", "text", {}),
    ("country", "share", "numeric(10,4)", {}),
    ("country", "meta", "jsonb", {}),
    ("country", "founded", "date", {}),
    ("country", "qty", "integer", {}),
    ("region", "id", "integer", {"PK": "✓"}),
    ("region", "country_code", "varchar(2)", {"FK": "sales.country.code"}),
    ("region", "label", "varchar(50)", {}),
    ("orders", "id", "integer", {"PK": "1", "Default": "nextval('sales.order_seq')"}),
    # The two cycle tables point at each other in the SSOT only (the database has no such FK).
    ("cyc_a", "id", "integer", {"PK": "1"}),
    ("cyc_a", "b_id", "integer", {"FK": "sales.cyc_b.id"}),
    ("cyc_b", "id", "integer", {"PK": "1"}),
    ("cyc_b", "a_id", "integer", {"FK": "sales.cyc_a.id"}),
    ("note", "id", "integer", {"PK": "1"}),
    ("note", "txt", "text", {}),
]

COUNTRY_ROWS = [
    {"code": "FR", "name": "L'Île-de-France — 50% «ü»", "share": 0.125, "meta": {"b": [1, "ü"], "a": None},
     "founded": "", "qty": ""},
    {"code": "DE", "name": "", "share": "", "meta": None, "founded": "1949-05-23", "qty": 3},
    {"code": "US", "name": 'say "%s" and \\n, 100%%', "share": 2.5, "meta": [1, 2.5, "x"], "founded": None},
]
REGION_ROWS = [{"id": 10, "country_code": "FR", "label": ""}, {"id": 9, "country_code": "DE", "label": "Bayern"}]

EXPECTED_COUNTRIES = [
    ("DE", "", None, None, date(1949, 5, 23), 3),
    ("FR", "L'Île-de-France — 50% «ü»", Decimal("0.1250"), {"a": None, "b": [1, "ü"]}, None, None),
    ("US", 'say "%s" and \\n, 100%%', Decimal("2.5000"), [1, 2.5, "x"], None, None),
]
EXPECTED_REGIONS = [(9, "DE", "Bayern"), (10, "FR", "")]

CYCLE_WARNING = (
    "Cyclic FK dependencies between ref tables: cannot resolve load order. Affected tables (or part of "
    "cycle): sales.cyc_a, sales.cyc_b. Fix load_sql_file(...) order manually in this migration.")
SQL_PATHS = ["alembic/data/reference_data/country.sql", "alembic/data/reference_data/cyc_a.sql",
             "alembic/data/reference_data/cyc_b.sql", "alembic/data/reference_data/region.sql"]


class Project:
    def __init__(self, korvel, root, settings, env):
        self.korvel = korvel
        self.root = root
        self.settings = settings
        self.env = env

    @property
    def versions(self):
        return self.root / "alembic" / "versions"

    def ok(self, *args):
        r = self.korvel(*args, cwd=self.root, env=self.env)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def create(self, message, autogenerate):
        before = set(self.versions.glob("*.py"))
        r = self.ok("migrations", "create", "-m", message, *(["--autogenerate"] if autogenerate else []))
        [path] = set(self.versions.glob("*.py")) - before
        return r.stdout.splitlines(), path.read_text(encoding="utf-8"), path

    def downgrade_base(self):
        # `korvel migrations downgrade` keeps its target applied; base is reached through Alembic.
        s = self.settings
        url = f"postgresql+psycopg://{s.user}:{s.password}@{s.host}:{s.port}/{s.database}"
        code = ("import os, sys; from alembic.config import Config; from alembic import command; "
                "c = Config(sys.argv[1]); c.set_main_option('sqlalchemy.url', os.environ['KORVEL_TEST_URL']"
                ".replace('%', '%%')); command.downgrade(c, 'base')")
        r = subprocess.run([str(PYTHON), "-c", code, str(self.root / "alembic" / "alembic.ini")], cwd=self.root,
                           capture_output=True, text=True, env=dict(os.environ, KORVEL_TEST_URL=url), timeout=120)
        assert r.returncode == 0, r.stderr

    def sql(self, statement):
        import psycopg
        with psycopg.connect(**self.settings.conninfo(), autocommit=True) as conn:
            cur = conn.execute(statement)
            return cur.fetchall() if cur.description else None

    def countries(self):
        return self.sql("SELECT code, name, share, meta, founded, qty FROM sales.country ORDER BY code")

    def regions(self):
        return self.sql("SELECT id, country_code, label FROM sales.region ORDER BY id")

    def sequence_exists(self):
        return self.sql("SELECT to_regclass('sales.order_seq') IS NOT NULL")[0][0]


def make_project(korvel, root, settings, env):
    r = korvel("init", cwd=root)
    assert r.returncode == 0, r.stderr
    (root / ".korvel" / "config.toml").write_text(settings.config_toml(), encoding="utf-8")
    models = root / ".korvel" / "output" / "models"
    (models / "common").mkdir(parents=True)
    (models / "common" / "base.py").write_text(BASE)
    (models / "sales").mkdir()
    (models / "sales" / "tables.py").write_text(textwrap.dedent(MODELS))
    write_sheet(root, "tables", [{"Schema": "sales", "Table": t, "Domain": "sales"} for t in TABLES])
    write_sheet(root, "columns", [dict({"QualifiedTable": f"sales.{t}", "Column": c, "Type": ty}, **extra)
                                  for t, c, ty, extra in COLUMNS])
    write_sheet(root, "ref.country", COUNTRY_ROWS)
    write_sheet(root, "ref.region", REGION_ROWS)
    write_sheet(root, "ref.cyc_a", [{"id": 1, "b_id": None}])
    write_sheet(root, "ref.cyc_b", [{"id": 1, "a_id": None}])
    # Every key blank: the sheet is skipped with its reasons, the others are still loaded.
    write_sheet(root, "ref.note", [{"id": "", "txt": "a"}, {"id": None, "txt": "b"}])
    return Project(korvel, root, settings, env)


@pytest.fixture
def proj(korvel, project, pg_database):
    return make_project(korvel, project, pg_database, {"KORVEL_PYTHON": str(PYTHON)})


@pytest.fixture(autouse=True)
def _needs_create(korvel, tmp_path):
    r = korvel("migrations", "create", "-m", "probe", cwd=tmp_path)
    if "not available in this build" in r.stderr:
        pytest.skip("this build has no `korvel migrations create`")


def upgrade_section(text):
    return text.split("def upgrade() -> None:")[1].split("def downgrade() -> None:")[0]


def downgrade_section(text):
    return text.split("def downgrade() -> None:")[1]


def in_order(text, *parts):
    at = 0
    for part in parts:
        found = text.find(part, at)
        assert found >= 0, f"{part!r} not found after position {at}:\n{text}"
        at = found + len(part)


def test_reference_data_loaded_by_every_revision_up_down_and_up(proj):
    lines, text, path = proj.create("reference tables", autogenerate=True)

    assert lines[0] == f"Created migration: {path}"
    in_order("\n".join(lines),
             "Reference data SQL generated: " + ", ".join(SQL_PATHS),
             "Skipping row in ref.note: missing PK value.",
             "Skipping row in ref.note: missing PK value.",
             "Skipping ref.note: no valid rows with PK values.",
             CYCLE_WARNING)
    assert not any("not auto-formatted" in line for line in lines), lines

    up, down = upgrade_section(text), downgrade_section(text)
    in_order(up, "# korvel:auto-sequences:start", 'CREATE SCHEMA IF NOT EXISTS "sales"',
             "CREATE SEQUENCE IF NOT EXISTS sales.order_seq", "# korvel:auto-sequences:end",
             "# korvel:entity-separators ---- country ----", "op.create_table(",
             "# korvel:auto-reference-data:start", "# " + CYCLE_WARNING,
             *[f'load_sql_file("{p}")' for p in SQL_PATHS], "# korvel:auto-reference-data:end",
             "# ### end Alembic commands ###")
    # The sequence goes after the tables that use it as a default.
    in_order(down, 'op.drop_table("orders"', "# ### end Alembic commands ###",
             "DROP SEQUENCE IF EXISTS sales.order_seq")
    assert text.count("ssot_manifest = {") == 1
    manifest = next(n for n in ast.parse(text).body
                    if isinstance(n, ast.Assign) and getattr(n.targets[0], "id", "") == "ssot_manifest")
    assert set(ast.literal_eval(manifest.value)) == {"schema_version", "schema_fingerprint", "snapshot_at",
                                                     "source", "generator_version"}
    # Formatted by the interpreter's ruff: formatting it again changes nothing.
    check = subprocess.run([str(PYTHON), "-m", "ruff", "format", "--check", str(path)], capture_output=True,
                           text=True)
    assert check.returncode == 0, check.stdout + check.stderr

    country_sql = (proj.root / SQL_PATHS[0]).read_text(encoding="utf-8")
    assert "'L''Île-de-France — 50%% «ü»'" in country_sql
    assert "'{\"a\": null, \"b\": [1, \"ü\"]}'" in country_sql
    assert not (proj.root / "alembic" / "data" / "reference_data" / "note.sql").exists()

    proj.ok("migrations", "upgrade")
    assert proj.countries() == EXPECTED_COUNTRIES
    assert proj.regions() == EXPECTED_REGIONS
    assert proj.sequence_exists()
    assert proj.sql("SELECT count(*) FROM sales.cyc_a")[0][0] == 1

    # A second revision without autogeneration loads the (changed) rows again: an upsert, no
    # duplicates; it carries its own manifest and loader block, placed before downgrade().
    rows = [dict(r) for r in COUNTRY_ROWS]
    rows[1]["name"] = "Deutschland"
    write_sheet(proj.root, "ref.country", rows)
    lines2, text2, path2 = proj.create("refresh reference data", autogenerate=False)
    assert lines2[0] == f"Created migration: {path2}"
    assert text2.count("ssot_manifest = {") == 1
    assert text2.count("def _load_korvel_migration_utils") == 1
    assert "# korvel:auto-sequences:start" not in text2
    in_order(upgrade_section(text2), "# korvel:auto-reference-data:start",
             *[f'load_sql_file("{p}")' for p in SQL_PATHS], "# korvel:auto-reference-data:end")

    proj.ok("migrations", "upgrade")
    expected = [("DE", "Deutschland") + EXPECTED_COUNTRIES[0][2:]] + EXPECTED_COUNTRIES[1:]
    assert proj.countries() == expected
    assert proj.regions() == EXPECTED_REGIONS

    proj.downgrade_base()
    assert proj.sql("SELECT to_regclass('sales.country')")[0][0] is None
    assert not proj.sequence_exists()

    proj.ok("migrations", "upgrade")
    assert proj.countries() == expected
    assert proj.regions() == EXPECTED_REGIONS
    assert proj.sequence_exists()


BLOCKING_SITECUSTOMIZE = '''
import importlib.abc
import sys


class _NoFormatters(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("ruff", "black"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, _NoFormatters())
'''


def test_without_any_formatter_the_warning_names_why(korvel, project, pg_database, tmp_path):
    # The interpreter runs Alembic but cannot import ruff or black, and the PATH has neither.
    hide = tmp_path / "hide"
    hide.mkdir()
    (hide / "sitecustomize.py").write_text(BLOCKING_SITECUSTOMIZE)
    wrapper = tmp_path / "python"
    wrapper.write_text(f'#!/bin/sh\nPYTHONPATH="{hide}" exec "{PYTHON}" "$@"\n')
    wrapper.chmod(0o755)
    path_env = "/usr/bin:/bin"
    if any(Path(d, name).exists() for d in path_env.split(":") for name in ("ruff", "black")):
        pytest.skip("a formatter is installed on the system PATH")

    proj = make_project(korvel, project, pg_database, {"KORVEL_PYTHON": str(wrapper), "PATH": path_env})
    lines, text, path = proj.create("unformatted", autogenerate=True)
    assert "Warning: migration was not auto-formatted (No formatter commands available)" in lines
    # The revision is exactly what the edits made: the engine's own layout, still runnable.
    assert "op.create_table('country'," in text
    compile(text, str(path), "exec")
    proj.ok("migrations", "upgrade")
    assert proj.countries() == EXPECTED_COUNTRIES
    proj.downgrade_base()
    assert not proj.sequence_exists()
