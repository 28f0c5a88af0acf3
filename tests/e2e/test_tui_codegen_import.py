"""`korvel tui`: the Codegen and Import screens driven as a user would, in a pseudo-terminal read
through pyte. What they write is compared with what `korvel gen models` and `korvel import` write
from the same inputs."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from tui_driver import TuiSession

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database

REPO = Path(__file__).resolve().parents[2]
# Wide enough that no summary line with a temporary path wraps.
WIDE = 240
NO_SSOT = "⚠ SSOT data directory is empty or missing. Run sync first."
HAS_FILES = "⚠ Output directory already contains files. Enable 'Overwrite existing files' to continue."


# ---- helpers


def init_demo(korvel, project):
    assert korvel("init", cwd=project).returncode == 0
    subprocess.run([sys.executable, str(REPO / "examples" / "make_demo_data.py"), str(project)], check=True)
    return project


def click_text(tui, text, line_hint=None):
    position = tui.find(text)
    assert position, f"{text!r} not on screen:\n" + tui.text()
    tui.click(position[0] + 1, position[1])


def screen_block(tui, first, count):
    """The `count` lines of the block whose first line begins with `first` (the summary), read
    from that column on, without the borders and scrollbars right of it."""
    lines = tui.lines()
    for y, line in enumerate(lines):
        x = line.find(first)
        if x < 0:
            continue
        if line[x - 2:x] in ("✓ ", "⚠ ", "✗ "):
            x -= 2
        return [row[x:].rstrip(" │┃▐") for row in lines[y:y + count]]
    raise AssertionError(f"{first!r} not on screen:\n" + tui.text())


SNAPSHOT_LINE = re.compile(rb"^SSOT snapshot at: .*$", re.M)


def same_run_time(data: bytes) -> bytes:
    """The module with its generation time taken out: the one line two runs may differ in."""
    return SNAPSHOT_LINE.sub(b"SSOT snapshot at: <time>", data)


def python_files(root: Path):
    return {str(p.relative_to(root)): same_run_time(p.read_bytes()) for p in sorted(root.rglob("*.py"))}


def tree(root: Path):
    return {str(p.relative_to(root)): same_run_time(p.read_bytes()) for p in sorted(root.rglob("*"))
            if p.is_file()}


def job_logs(project: Path):
    """The job logs as lists of records, oldest first."""
    logs = sorted((project / ".korvel" / "output" / "logs").glob("*.jsonl"), key=lambda p: p.stat().st_mtime)
    return [[json.loads(line) for line in p.read_text(encoding="utf-8").splitlines()] for p in logs]


def state(project: Path):
    return json.loads((project / ".korvel" / "state.json").read_text(encoding="utf-8"))


def open_codegen(tui):
    tui.wait_for("Navigation")
    tui.press("c")
    tui.wait_for("Generate SQLAlchemy Models")


def clear_and_type(tui, field_text, value):
    """Focuses the input showing `field_text` and replaces its value."""
    click_text(tui, field_text)
    tui.press("ctrl+e", "ctrl+u")
    tui.type(value)


# ---- Codegen


@pytest.fixture
def demo(tmp_path, korvel):
    project = tmp_path / "demo"
    project.mkdir()
    return init_demo(korvel, project)


def test_codegen_generates_what_the_command_generates(demo, tmp_path, korvel):
    twin = tmp_path / "twin"
    shutil.copytree(demo, twin)
    result = korvel("gen", "models", cwd=twin)
    assert result.returncode == 0, result.stderr
    expected = twin / ".korvel" / "output" / "models"

    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        assert "No output yet." in tui.text()
        # Overwrite off, empty output directory: staged, only new modules copied. The screen
        # starts with the focus on its Generate button: Enter runs it.
        tui.press("enter")
        tui.wait_for("Success", timeout=60)
        output = demo / ".korvel" / "output" / "models"
        count = len(python_files(expected))
        summary = screen_block(tui, "Success", 5)
        assert summary[1:] == [f"Files created: {count}", "Files skipped: 0", "Overwrite existing: no",
                               f"Output dir: {output}"]
        assert "Generated files:" in tui.text()
        assert "- __init__.py" in tui.text()
        assert python_files(output) == python_files(expected)
        # Now the directory has files: the guard blocks a run without overwrite.
        tui.wait_for(HAS_FILES)

        click_text(tui, "☐ Overwrite existing files")
        tui.wait_gone(HAS_FILES)
        click_text(tui, "Generate models")
        tui.wait_for("Overwrite existing: yes", timeout=60)
        assert tree(output) == tree(expected)

    logs = job_logs(demo)
    assert len(logs) == 2
    for records, overwrite in zip(logs, (False, True)):
        meta = records[0]
        assert meta["title"] == "gen:models"
        assert (meta["screen"], meta["action"], meta["output_dir"], meta["overwrite"]) == (
            "codegen", "gen_models", str(output), overwrite)
        stdout = [r["line"] for r in records if r["type"] == "stdout"]
        assert stdout == ["Parsing project structure...", "Running semantic validation (SSOT)...",
                          f"Output dir: {output}", f"Overwrite existing: {'yes' if overwrite else 'no'}",
                          f"Created files: {count}", "Skipped files: 0"]
        stages = [r["stage"] for r in records if r["type"] == "progress"]
        assert stages == ["load_config", "parse", "validate", "generate", "finalize"]
        result = records[-1]
        assert result["title"] == "Codegen completed"
        assert list(result["details"]) == ["output_dir", "created_files", "skipped_files", "created_count",
                                           "skipped_count", "errors_count", "warnings_count", "overwrite"]
    assert not list(Path(os.environ.get("TMPDIR", "/tmp")).glob("korvel-codegen-*"))


def test_codegen_warnings_make_a_warned_success(demo):
    (demo / ".korvel" / "data" / "tech.indexes.jsonl").unlink()
    # Tall enough to show the whole summary, the warnings after the list of generated files.
    with TuiSession(demo, WIDE, 70) as tui:
        open_codegen(tui)
        tui.press("enter")
        tui.wait_for("⚠ Success (with warnings)", timeout=60)
        text = tui.text()
        assert "Warnings:" in text
        assert "- tech.indexes is missing; indexes will be skipped" in text
    result = job_logs(demo)[-1][-1]
    assert result["status"] == "success"
    assert result["warnings"] == ["tech.indexes is missing; indexes will be skipped"]
    assert result["details"]["warnings_count"] == 1


def test_codegen_failure_shows_the_first_error(demo):
    columns = demo / ".korvel" / "data" / "columns.jsonl"
    rows = [json.loads(line) for line in columns.read_text(encoding="utf-8").splitlines()]
    data_rows = [r for r in rows if "_meta" not in r]
    data_rows[0]["FK"] = "public.nowhere.id"
    columns.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows), encoding="utf-8")

    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        click_text(tui, "Generate models")
        tui.wait_for("✗ Error", timeout=60)
        summary = screen_block(tui, "✗ Error", 3)
        assert summary[1] == f"Output dir: {demo / '.korvel' / 'output' / 'models'}"
        assert summary[2].startswith("Error: ")
    result = job_logs(demo)[-1][-1]
    assert result["title"] == "Codegen failed"
    assert result["status"] == "failure"
    assert summary[2] == ("Error: " + result["errors"][0])[:len(summary[2])]
    assert result["details"]["created_count"] == 0
    assert not (demo / ".korvel" / "output" / "models").exists()


@pytest.mark.parametrize("case", ["parent_missing", "not_a_directory", "read_only"])
def test_codegen_refuses_an_output_directory_it_cannot_write(demo, case):
    if case == "parent_missing":
        typed, reason = "missing/sub/models", "Parent directory does not exist"
    elif case == "not_a_directory":
        (demo / "afile").write_text("x")
        typed, reason = "afile", "Path is not a directory"
    else:
        locked = demo / "locked"
        locked.mkdir()
        locked.chmod(0o555)
        if os.access(locked, os.W_OK):
            pytest.skip("this user can write to a read-only directory (root)")
        typed, reason = "locked/models", "Permission denied"
    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        clear_and_type(tui, ".korvel/output/models", typed)
        click_text(tui, "Generate models")
        tui.wait_for("✗ Error: Cannot write to output directory")
        text = tui.text()
        assert f"Path: {demo / typed}" in text
        assert f"Reason: {reason}" in text
        assert "Please check directory permissions and disk space." in text
    assert job_logs(demo) == [] if (demo / ".korvel" / "output" / "logs").exists() else True


def test_codegen_guards_no_data_and_existing_files(tmp_path, korvel, demo):
    bare = tmp_path / "bare"
    bare.mkdir()
    assert korvel("init", cwd=bare).returncode == 0
    with TuiSession(bare, 120, 40) as tui:
        open_codegen(tui)
        tui.wait_for(NO_SSOT)
        click_text(tui, "Generate models")  # disabled: nothing happens
        assert "No output yet." in tui.text()

    # An empty subdirectory is no file; a file anywhere below is.
    output = demo / ".korvel" / "output" / "models"
    (output / "empty").mkdir(parents=True)
    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        tui.wait_for("Output directory")
        assert HAS_FILES not in tui.text()
        (output / "empty" / "keep.txt").write_text("mine")
        clear_and_type(tui, ".korvel/output/models", ".korvel/output/models ")
        tui.wait_for(HAS_FILES)


def test_codegen_parameters_survive_a_restart_and_bad_values_fall_back(demo):
    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        clear_and_type(tui, ".korvel/output/models", "models")
        click_text(tui, "☐ Overwrite existing files")
        tui.wait_for("☑ Overwrite existing files")
    assert state(demo)["codegen"] == {"output_dir": "models", "overwrite": True}
    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        tui.wait_for("☑ Overwrite existing files")
        click_text(tui, "Generate models")
        tui.wait_for(f"Output dir: {demo / 'models'}", timeout=60)
    assert (demo / "models").is_dir()

    (demo / ".korvel" / "state.json").write_text(json.dumps({"codegen": {"output_dir": 5, "overwrite": "sql"}}))
    with TuiSession(demo, WIDE, 40) as tui:
        open_codegen(tui)
        tui.wait_for("☐ Overwrite existing files")
        assert str(demo / ".korvel" / "output" / "models") in tui.text()


# ---- Import

SHOP_DDL = """
CREATE SCHEMA sales;
CREATE TYPE public.order_status AS ENUM ('new', 'paid');
CREATE TABLE public.currency (code varchar(3) PRIMARY KEY, name text);
CREATE TABLE public.customer (id serial PRIMARY KEY, email varchar(255) NOT NULL, name text);
CREATE INDEX ix_customer_lower_email ON public.customer (lower(email));
CREATE TABLE sales.orders (
  id integer PRIMARY KEY,
  customer_id integer NOT NULL REFERENCES public.customer (id),
  status public.order_status NOT NULL DEFAULT 'new',
  currency_code varchar(3) REFERENCES public.currency (code)
);
INSERT INTO public.currency VALUES ('EUR', 'Euro'), ('USD', 'Dollar');
"""


@pytest.fixture
def shop(tmp_path, korvel, pg_server, pg_database):
    pg_server.execute(SHOP_DDL, database=pg_database.database)

    def make(name, schemas=None):
        project = tmp_path / name
        project.mkdir()
        assert korvel("init", cwd=project).returncode == 0
        config = project / ".korvel" / "config.toml"
        text = pg_database.config_toml()
        if schemas is not None:
            text += "import_schemas = [" + ", ".join(f'"{s}"' for s in schemas) + "]\n"
        config.write_text(text, encoding="utf-8")
        return project

    return make, pg_database


def open_import(tui):
    tui.wait_for("Navigation")
    tui.press("i")
    tui.wait_for("Import PostgreSQL -> JSONL (SSOT)")


def test_import_screen_imports_what_the_command_imports(shop, korvel):
    make, db = shop
    project = make("screen", schemas=["public", "sales"])
    twin = make("twin", schemas=["public", "sales"])
    result = korvel("import", "--ref-tables", "currency", cwd=twin)
    assert result.returncode == 0, result.stderr

    with TuiSession(project, WIDE, 40) as tui:
        open_import(tui)
        lines = tui.wait_for("✓ Host:")
        text = "\n".join(lines)
        assert f"✓ Host: {db.host}  Port: {db.port}  Database: {db.database}  User: {db.user}" in text
        assert db.password not in text
        # Defaults from database.import_schemas.
        assert "public,sales" in text
        click_text(tui, "public.countries")  # the placeholder of the empty field
        tui.type("currency")
        click_text(tui, "Run import")
        tui.wait_for("✓ Success", timeout=60)
        summary = screen_block(tui, "✓ Success", 7)
        assert summary[1:] == ["Tables: 3", "Columns: 9", "Domains: 1", "Ref tables: 1", "Excluded tables: 0",
                               f"SSOT dir: {project / '.korvel' / 'data'}"]
        assert "done" in tui.text()
        # The import's warnings reach the tail as its standard error lines.
        assert ("> Warning: skipped index public.customer.ix_customer_lower_email: expression index is not "
                "supported") in tui.text()
        assert db.password not in tui.text()
        # The store now holds data: another run needs the confirmation.
        tui.wait_for("⚠ SSOT already exists. Enable 'Confirm overwrite' to run import.")
        click_text(tui, "☐ Confirm overwrite")
        tui.wait_gone("⚠ SSOT already exists.")
    assert state(project)["import"] == {"schemas": "public,sales", "ref_tables": "currency",
                                        "exclude_tables": "", "confirm_overwrite": True}
    assert tree(project / ".korvel" / "data") == tree(twin / ".korvel" / "data")

    records = job_logs(project)[-1]
    meta = records[0]
    assert (meta["title"], meta["screen"], meta["action"]) == ("import", "import", "import")
    assert (meta["schemas"], meta["ref_tables"], meta["exclude_tables"], meta["confirm_overwrite"]) == (
        ["public", "sales"], ["currency"], [], False)
    stdout = [r["line"] for r in records if r["type"] == "stdout"]
    assert stdout[:3] == ["Schemas: public, sales", "Ref tables: currency", "Exclude tables: -"]
    stages = [r["stage"] for r in records if r["type"] == "progress"]
    assert stages[0] == "prepare" and stages[-1] == "finalize"
    assert "Import tables: public.currency" in stages
    result = records[-1]
    assert result["title"] == "Import completed"
    assert list(result["details"]) == ["tables", "columns", "domains", "ref_tables", "excluded_tables", "ssot_dir"]
    assert db.password not in json.dumps(records)


def test_failed_import_leaves_the_store_unchanged(shop, korvel):
    make, db = shop
    project = make("failing")
    data = project / ".korvel" / "data"
    (data / "tables.jsonl").write_text('{"Schema": "public", "Table": "old"}\n', encoding="utf-8")
    before = tree(data)
    (project / ".korvel" / "state.json").write_text(json.dumps(
        {"import": {"schemas": "public", "ref_tables": "nowhere", "exclude_tables": "", "confirm_overwrite": True}}))
    with TuiSession(project, WIDE, 40) as tui:
        open_import(tui)
        tui.wait_for("☑ Confirm overwrite")
        tui.press("enter")
        tui.wait_for("✗ Error", timeout=60)
        text = tui.text()
        assert "> error: " in text
        assert "Tables: " in text
    assert tree(data) == before
    result = job_logs(project)[-1][-1]
    assert (result["status"], result["title"]) == ("failure", "Import failed")
    assert result["errors"]


def test_import_guards_incomplete_settings_and_missing_schemas(tmp_path, korvel):
    project = tmp_path / "nodb"
    project.mkdir()
    assert korvel("init", cwd=project).returncode == 0
    with TuiSession(project, WIDE, 40) as tui:
        open_import(tui)
        tui.wait_for("⚠ Database not configured: missing host, port, database, user, password")
        assert "⚠ Host: -  Port: -  Database: -  User: -" in tui.text()
        click_text(tui, "Run import")  # disabled
        assert "No output yet." in tui.text()
        click_text(tui, "Validate")  # always there: the Validate screen
        tui.wait_for("▸ Validate")
    config = project / ".korvel" / "config.toml"
    config.write_text('[database]\nhost = "127.0.0.1"\nport = 1\ndatabase = "d"\nuser = "u"\npassword = "secret"\n'
                      "import_schemas = []\n", encoding="utf-8")
    with TuiSession(project, WIDE, 40) as tui:
        open_import(tui)
        tui.wait_for("⚠ Schemas are required. Fill 'Schemas' or set 'database.import_schemas' in config.")
        assert "✗ Host: 127.0.0.1  Port: 1  Database: d  User: u" in tui.text()
        assert "secret" not in tui.text()
        click_text(tui, "public,sales")  # the placeholder of the empty field
        tui.type("public")
        tui.wait_for("⚠ Connection check failed. Import may fail at runtime:")


def test_import_parameters_fall_back_on_bad_stored_values(tmp_path, korvel):
    project = tmp_path / "state"
    project.mkdir()
    assert korvel("init", cwd=project).returncode == 0
    (project / ".korvel" / "state.json").write_text(json.dumps(
        {"import": {"schemas": 3, "ref_tables": ["x"], "exclude_tables": " DB ", "confirm_overwrite": "populate"}}))
    with TuiSession(project, WIDE, 40) as tui:
        open_import(tui)
        text = "\n".join(tui.wait_for("☐ Confirm overwrite"))
        assert "public" in text  # the configured default schemas
        assert "DB" in text


def test_import_screen_stays_responsive_and_starts_one_job(tmp_path, korvel, pg_server, pg_database):
    pg_server.execute("""
        DO $$ BEGIN
          FOR i IN 1..300 LOOP
            EXECUTE format('CREATE TABLE public.t%s (id integer PRIMARY KEY, name text, n integer)', i);
          END LOOP;
        END $$;
        INSERT INTO public.t1 VALUES (1, 'one', 1);
    """, database=pg_database.database)
    project = tmp_path / "big"
    project.mkdir()
    assert korvel("init", cwd=project).returncode == 0
    (project / ".korvel" / "config.toml").write_text(pg_database.config_toml(), encoding="utf-8")
    # Confirmed, so that only the running job can keep a second Enter from starting another.
    (project / ".korvel" / "state.json").write_text(json.dumps(
        {"import": {"ref_tables": "t1", "confirm_overwrite": True}}))
    # The import waits at reading the reference table's rows until this lock goes: it is surely
    # still running while the keys below are typed.
    blocker = pg_server.connect(pg_database.database)
    blocker.execute("BEGIN")
    blocker.execute("LOCK TABLE public.t1 IN ACCESS EXCLUSIVE MODE")
    try:
        with TuiSession(project, WIDE, 40, timeout=120) as tui:
            open_import(tui)
            tui.press("enter")
            tui.wait_for("Import ref tables")
            assert "RUNNING" in tui.text()
            assert "100%" not in tui.text()
            tui.press("c")
            tui.wait_for("Generate SQLAlchemy Models")
            tui.press("i")
            tui.wait_for("Import PostgreSQL -> JSONL (SSOT)")
            tui.press("enter")  # the job still runs: nothing new starts
            tui.wait_for("RUNNING")
            blocker.execute("COMMIT")
            tui.wait_for("✓ Success")
            assert "Tables: 300" in tui.text()
            assert "Ref tables: 1" in tui.text()
    finally:
        blocker.close()
    assert len(job_logs(project)) == 1
