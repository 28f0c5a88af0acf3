"""`korvel tui`: the Validate, Sync and XLSX screens driven as a user would, in a pseudo-terminal
read through pyte; what they write is compared with what the commands write."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest

from conftest import KORVEL, write_sheet
from tui_driver import TuiSession

REPO = Path(__file__).resolve().parents[2]


# ---- projects --------------------------------------------------------------------------------

def clean_store(root):
    write_sheet(root, "domains", [{"Domain": "core"}])
    write_sheet(root, "tables", [
        {"Schema": "public", "Table": "users", "Domain": "core", "QualifiedTable": "public.users"},
        {"Schema": "public", "Table": "status", "Domain": "core", "QualifiedTable": "public.status"},
    ])
    write_sheet(root, "columns", [
        {"QualifiedTable": "public.users", "Column": "id", "Type": "bigint", "PK": "✓",
         "QualifiedColumn": "public.users.id"},
        {"QualifiedTable": "public.users", "Column": "status", "Type": "varchar(20)",
         "FK": "public.status.code", "QualifiedColumn": "public.users.status"},
        {"QualifiedTable": "public.status", "Column": "code", "Type": "varchar(20)", "PK": "✓"},
        {"QualifiedTable": "public.status", "Column": "name", "Type": "varchar(20)"},
    ])
    write_sheet(root, "tech.ref", [
        {"TableSchema": "public", "BoolList": "✓", "Type": "bigint"},
        {"TableSchema": "", "Type": "varchar(20)"},
    ])
    write_sheet(root, "ref.status", [{"code": "new", "name": "New"}, {"code": "done", "name": "Done"}])


def warning_store(root):
    clean_store(root)
    write_sheet(root, "tech.enums", [
        {"Schema": "public", "EnumType": "mood", "EnumValue": "ok", "QualifiedEnum": "public.mood"},
        {"Schema": "public", "EnumType": "mood", "EnumValue": "sad", "QualifiedEnum": "public.mood"},
    ])


def error_store(root):
    clean_store(root)
    write_sheet(root, "tables", [
        {"Schema": "public", "Table": "users", "Domain": "core", "QualifiedTable": "public.users"},
        {"Schema": "public", "Table": "status", "Domain": "sales", "QualifiedTable": "public.status"},
    ])


STORES = {"clean": clean_store, "warnings": warning_store, "errors": error_store}

WARNING_LINE = ("VALIDATION_WARNING: TechEnum 'public.mood': Enum type 'public.mood' is not present in "
                "tech.ref.Type (sheet=tech.enums row=2 col=QualifiedEnum)")
ERROR_LINE = ("VALIDATION_ERROR: Table 'public.status': Table references non-existent domain 'sales' "
              "(sheet=tables row=3 col=Domain)")


@pytest.fixture
def project():
    """A project directory with a short path, so that the paths the screens show fit on a line of
    a 120-column terminal and can be read back whole."""
    d = Path(tempfile.mkdtemp(prefix="kt-", dir="/tmp"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def initialized(project, korvel):
    result = korvel("init", cwd=project)
    assert result.returncode == 0, result.stderr
    return project


def logs_dir(project):
    return project / ".korvel" / "output" / "logs"


def job_logs(project):
    d = logs_dir(project)
    return sorted(d.glob("*.jsonl")) if d.exists() else []


def read_log(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def only_log(project):
    logs = job_logs(project)
    assert len(logs) == 1, logs
    records = read_log(logs[0])
    meta = records[0]
    result = records[-1]
    assert meta["type"] == "meta" and result["type"] == "result"
    return meta, result, records


def store_bytes(project):
    d = project / ".korvel" / "data"
    return {p.name: p.read_bytes() for p in sorted(d.iterdir()) if p.is_file()}


def set_state(project, screen, params):
    (project / ".korvel" / "state.json").write_text(json.dumps({screen: params}), encoding="utf-8")


def state(project):
    return json.loads((project / ".korvel" / "state.json").read_text(encoding="utf-8"))


def open_screen(tui, key, ready_text):
    tui.wait_for("Navigation")
    tui.press(key)
    return tui.wait_for(ready_text)


def run_and_wait(tui, headline, timeout=None):
    tui.press("enter")
    return "\n".join(tui.wait_for(headline, timeout))


# ---- Validate --------------------------------------------------------------------------------

@pytest.mark.parametrize("store, headline, errors, warnings, status, title, line", [
    ("clean", "✓ Validation passed", 0, 0, "success", "Validation passed", None),
    ("warnings", "⚠ Validation passed with warnings", 0, 1, "success", "Validation completed with warnings",
     "⚠ VALIDATION_WARNING @ tech.enums.jsonl:2:QualifiedEnum | TechEnum 'public.mood'"),
    ("errors", "✗ Validation failed", 1, 0, "failure", "Validation failed",
     "✗ VALIDATION_ERROR @ tables.jsonl:3:Domain | Table 'public.status'"),
])
def test_validate_screen_results_and_job_log(initialized, store, headline, errors, warnings, status, title, line):
    STORES[store](initialized)
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "v", "Run validate")
        tui.wait_for("SSOT data dir: ")
        text = run_and_wait(tui, headline)
        for expected in ["Target: SSOT", f"Errors: {errors}", f"Warnings: {warnings}", "100%", "done"]:
            assert expected in text, expected
        assert "Infos:" not in text
        if line:
            assert line in text
        else:
            assert "No diagnostics." in text
        assert "> Running semantic validation (SSOT)..." in text
    meta, result, records = only_log(initialized)
    assert (meta["title"], meta["screen"], meta["action"], meta["target"]) == ("validate", "validate", "validate", "ssot")
    assert (result["status"], result["title"]) == (status, title)
    assert list(result["details"]) == ["target", "errors_count", "warnings_count", "infos_count", "diagnostics"]
    assert (result["details"]["errors_count"], result["details"]["warnings_count"]) == (errors, warnings)
    stages = [r["stage"] for r in records if r["type"] == "progress"]
    assert stages[0] == "parse" and stages[-1] == "finalize"
    assert "Validate SSOT: ref sheets" in stages


def test_validate_screen_preconditions_start_no_job(initialized):
    config = initialized / ".korvel" / "config.toml"
    text = config.read_text(encoding="utf-8")
    config.write_text(text.replace('# host = "localhost"', 'host = "localhost"').replace("# port = 5432", "port = 5432"),
                      encoding="utf-8")
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "v", "Run validate")
        data_dir = str(initialized / ".korvel" / "data")
        tui.wait_for(f"SSOT data not found in {data_dir}. Run sync before validate.")
        text = run_and_wait(tui, "✗ Error: SSOT data not found")
        for expected in [f"  Path: {data_dir}", "  Run sync before validation.", "Reason: SSOT data not found.",
                         "Run sync first."]:
            assert expected in text, expected
        tui.press("right")  # the target choice has the focus
        tui.wait_for("DB config incomplete: missing database, user, password.")
        text = run_and_wait(tui, "✗ Error: DB config incomplete (missing: database, user, password)")
        assert "Reason: DB config incomplete." in text
        assert "Missing: database, user, password" in text
    assert job_logs(initialized) == []
    assert state(initialized)["validate"] == {"target": "db"}


@pytest.mark.parametrize("stored, expected_note", [
    (" DB ", "DB config incomplete: missing host, port, database, user, password."),
    ("sql", "SSOT data not found in"),
])
def test_validate_screen_target_survives_a_restart_and_bad_values_fall_back(initialized, stored, expected_note):
    set_state(initialized, "validate", {"target": stored})
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "v", "Run validate")
        tui.wait_for(expected_note)


def test_validate_screen_chosen_target_is_remembered(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "v", "Run validate")
        tui.wait_for("SSOT data not found in")
        tui.press("right")
        tui.wait_for("DB config incomplete")
        tui.press("q")
        tui.wait_exit()
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "v", "Run validate")
        tui.wait_for("DB config incomplete: missing host, port, database, user, password.")


@pytest.mark.parametrize("setup, texts", [
    ("uninitialized", ["⚠ Project not initialized", "Run: korvel init",
                       'Or run "Initialize project" from Command palette.']),
    ("bad_config", ["✗ Configuration error"]),
])
@pytest.mark.parametrize("key, title", [("v", "Validate"), ("y", "Sync"), ("x", "XLSX")])
def test_screens_without_a_usable_project(project, korvel, setup, texts, key, title):
    if setup == "bad_config":
        assert korvel("init", cwd=project).returncode == 0
        (project / ".korvel" / "config.toml").write_text("[paths\n", encoding="utf-8")
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press(key)
        for text in texts:
            tui.wait_for(text)
        tui.press("enter")
        tui.pump(0.3)
        assert "Run validate" not in tui.text() and "Generate" not in tui.text()
    assert job_logs(project) == []


# ---- Sync ------------------------------------------------------------------------------------

def synced_by_command(korvel, project, tmp_path, *args):
    """The store `korvel sync` makes of a copy of the project."""
    copy = tmp_path / "by-command"
    shutil.copytree(project, copy, symlinks=True)
    result = korvel("sync", *args, cwd=copy)
    return result, store_bytes(copy)


@pytest.mark.parametrize("store, headline, status, title, tail", [
    ("clean", "✓ Success", "success", "Sync completed", None),
    ("warnings", "⚠ Success (with warnings)", "success", "Sync completed", "> warning: " + WARNING_LINE),
    ("errors", "✗ Validation failed", "failure", "Validation failed after sync", "> error: " + ERROR_LINE),
])
def test_sync_screen_results_match_the_command(initialized, korvel, tmp_path, store, headline, status, title, tail):
    STORES[store](initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    (initialized / ".korvel" / "data" / "ref.status.jsonl").unlink()  # the sync brings it back
    by_command_result, by_command = synced_by_command(korvel, initialized, tmp_path)
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "Run")
        tui.wait_for(" Sync XLSX -> JSONL (SSOT) ")
        text = run_and_wait(tui, headline)
        files = len(by_command)
        for expected in [f"Files written: {files}", "SSOT dir: " + str(initialized / ".korvel" / "data"),
                         "> Reading XLSX: ",
                         "> Include tables: -"]:
            assert expected in text, expected
        if tail:
            assert tail[:70] in text
        tui.press("o")  # the Logs screen, on this job
        tui.wait_for("▸ Logs")
        tui.wait_for(title)
    assert store_bytes(initialized) == by_command
    assert by_command_result.returncode == (0 if status == "success" else 1)
    meta, result, _ = only_log(initialized)
    assert (meta["screen"], meta["action"], meta["include_tables"]) == ("sync", "sync", [])
    assert (result["status"], result["title"]) == (status, title)
    assert list(result["details"])[:6] == ["xlsx_path", "data_dir", "files_written", "total_rows", "errors_count",
                                          "warnings_count"]
    assert result["details"]["files_written"] == files
    assert list(result["details"])[-2:] == ["include_tables", "exclude_tables"]


def test_sync_screen_include_filter_is_a_comma_list(initialized, korvel, tmp_path):
    clean_store(initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    _, by_command = synced_by_command(korvel, initialized, tmp_path, "--include-tables", "public.users,public.status")
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "Include tables (csv, optional)")
        tui.press("shift+tab", "shift+tab")  # from Run back to the include filter
        tui.type(" public.users , , public.status ")
        tui.press("enter")
        text = "\n".join(tui.wait_for("✓ Success"))
        assert "Include tables: public.users, public.status" in text
    _, result, _ = only_log(initialized)
    assert result["details"]["include_tables"] == ["public.users", "public.status"]
    assert store_bytes(initialized) == by_command


def test_sync_screen_without_a_workbook(initialized):
    clean_store(initialized)
    before = store_bytes(initialized)
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "✗ Error: XLSX not found")
        path = str(initialized / ".korvel" / "output" / "schema.xlsx")
        text = tui.text()
        assert f"  Path: {path}" in text and "  Generate XLSX template first." in text
        tui.press("enter")
        tui.pump(0.3)
    assert job_logs(initialized) == []
    assert store_bytes(initialized) == before


def test_sync_screen_read_only_store_fails_and_keeps_it(initialized, korvel):
    clean_store(initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    data = initialized / ".korvel" / "data"
    before = store_bytes(initialized)
    data.chmod(0o555)
    try:
        with TuiSession(initialized, 120, 40) as tui:
            open_screen(tui, "y", "Include tables")
            text = run_and_wait(tui, "✗ Error")
            assert f"> error: Directory '{data}' is read-only" in text
            assert "Files written: 0" in text and "Errors: 1" in text
    finally:
        data.chmod(0o755)
    assert store_bytes(initialized) == before
    _, result, _ = only_log(initialized)
    assert (result["status"], result["title"]) == ("failure", "Sync failed")
    assert result["errors"][0].startswith(f"Directory '{data}' is read-only")


def test_sync_screen_workbook_deleted_after_it_was_shown(initialized, korvel):
    clean_store(initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "Include tables")
        (initialized / ".korvel" / "output" / "schema.xlsx").unlink()
        text = run_and_wait(tui, "Reason: XLSX not found")
        assert "✗ Error: XLSX not found" in text
    assert job_logs(initialized) == []


def test_sync_screen_leaving_and_coming_back_clears_the_form(initialized, korvel):
    clean_store(initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "Include tables")
        tui.press("shift+tab", "shift+tab")
        tui.type("public.users")
        tui.press("enter")
        tui.wait_for("Files written:")
        tui.press("tab", "tab")  # out of the filters, so that letters are keys again
        tui.press("g")
        tui.wait_for("Status Checklist")
        tui.press("y")
        tui.wait_for("No output yet.")
        # The include filter is empty again: its placeholder shows.
        assert "public.users,public.orders" in tui.text().split("Include tables (csv, optional)")[1].splitlines()[1]


def test_sync_screen_validate_button_opens_the_validate_screen(initialized, korvel):
    clean_store(initialized)
    assert korvel("xlsx", cwd=initialized).returncode == 0
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "y", "Include tables")
        position = tui.find(" Validate ")
        rows = [y for y, line in enumerate(tui.lines()) if "Open logs" in line]
        tui.click(tui.lines()[rows[0]].find("Validate") + 1, rows[0])
        tui.wait_for("Run validate")


# ---- XLSX ------------------------------------------------------------------------------------

def workbook_parts(path):
    """The workbook's parts, with the second it was written left out of its properties."""
    with zipfile.ZipFile(path) as z:
        parts = {name: z.read(name) for name in z.namelist()}
    parts["docProps/core.xml"] = re.sub(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", b"T", parts["docProps/core.xml"])
    return parts


@pytest.mark.parametrize("store, mode_key, headline, lines", [
    ("clean", None, "✓ Success", ["Mode: template+populate", "Sheets populated: 5"]),
    (None, None, "⚠ Warnings", ["Mode: template+populate", "Populate: skipped"]),
    ("clean", "template", "✓ Success", ["Mode: template"]),
])
def test_xlsx_screen_writes_what_the_command_writes(initialized, korvel, tmp_path, store, mode_key, headline, lines):
    if store:
        STORES[store](initialized)
    if mode_key:
        set_state(initialized, "xlsx", {"target": "google", "output_path": "", "mode": mode_key})
    copy = tmp_path / "by-command"
    shutil.copytree(initialized, copy, symlinks=True)
    args = ["xlsx"] + (["--template"] if mode_key == "template" else [])
    assert korvel(*args, cwd=copy).returncode == 0
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "x", "Generate")
        text = run_and_wait(tui, headline)
        path = initialized / ".korvel" / "output" / "schema.xlsx"
        assert f"Output: {path}" in text
        for line in lines:
            assert line in text
        if mode_key == "template":
            assert "Populate" not in text and "Sheets populated" not in text
    ours = workbook_parts(initialized / ".korvel" / "output" / "schema.xlsx")
    theirs = workbook_parts(copy / ".korvel" / "output" / "schema.xlsx")
    assert list(ours) == list(theirs)
    assert ours == theirs
    meta, result, _ = only_log(initialized)
    assert (meta["action"], meta["target"]) == ("generate", "google")
    assert result["title"] == "XLSX generated"
    assert list(result["details"]) == ["output_path", "mode", "target", "populate_skipped", "populated_sheets"]


def test_xlsx_screen_bad_stored_values_fall_back(initialized):
    set_state(initialized, "xlsx", {"target": "excel", "output_path": "  ", "mode": "populate"})
    with TuiSession(initialized, 120, 40) as tui:
        text = "\n".join(open_screen(tui, "x", "Generate"))
        assert "google" in text and "template+populate" in text
        assert str(initialized / ".korvel" / "output" / "schema.xlsx") in text
        assert "⚠ SSOT data directory is empty or missing. Populate step will be skipped." in text


def test_xlsx_screen_parameters_survive_a_restart(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "x", "Generate")
        tui.press("shift+tab", "shift+tab", "shift+tab")  # from Generate back to the target
        tui.press("enter", "down", "enter")  # yandex
        tui.wait_for("yandex")
        tui.press("q")
        tui.wait_exit()
    assert state(initialized)["xlsx"]["target"] == "yandex"
    with TuiSession(initialized, 120, 40) as tui:
        text = "\n".join(open_screen(tui, "x", "Generate"))
        assert "yandex" in text


def test_xlsx_screen_refuses_a_missing_parent_directory(initialized):
    target = initialized / "missing" / "schema.xlsx"
    set_state(initialized, "xlsx", {"target": "google", "output_path": str(target), "mode": "template"})
    with TuiSession(initialized, 120, 40) as tui:
        open_screen(tui, "x", "Generate")
        text = run_and_wait(tui, "✗ Error: Cannot write to output path")
        for expected in [f"  Path: {target}", "  Reason: Parent directory does not exist",
                         "  Please check directory permissions and disk space.", f"Output path: {target}",
                         "Reason: Parent directory does not exist"]:
            assert expected in text, expected
        tui.press("o")
        tui.wait_for(f"✗ Output directory not found: {target.parent}")
    assert job_logs(initialized) == []
    assert not target.parent.exists()


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write into a read-only directory")
def test_xlsx_screen_refuses_a_read_only_directory(initialized):
    folder = initialized / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        set_state(initialized, "xlsx", {"target": "google", "output_path": str(folder / "s.xlsx"), "mode": "template"})
        with TuiSession(initialized, 120, 40) as tui:
            open_screen(tui, "x", "Generate")
            run_and_wait(tui, "Reason: Permission denied")
        assert job_logs(initialized) == []
    finally:
        folder.chmod(0o755)


# ---- a large project -------------------------------------------------------------------------

def test_sync_of_5000_tables_keeps_the_interface_responsive(initialized, korvel):
    """While the sync runs, a second Enter starts nothing, the footer percent moves, and the
    sidebar's keys move its cursor and switch to another screen."""
    sys.path.insert(0, str(REPO / "bench"))
    import gen_synthetic_project
    shutil.rmtree(initialized / ".korvel" / "data")
    gen_synthetic_project.generate(initialized, 5000, 10, 20, 50)
    assert korvel("xlsx", cwd=initialized, timeout=600).returncode == 0
    percents = set()
    switched_while_running = False
    with TuiSession(initialized, 120, 40, timeout=300) as tui:
        open_screen(tui, "y", "Include tables")
        tui.press("enter", "enter")  # the second Enter comes while the first run goes on
        tui.press("ctrl+b", "down", "enter")  # the sidebar: from Sync down to Validate, opened
        while True:
            tui.pump(0.01)
            footer = tui.lines()[-1]
            running = "RUNNING" in footer
            found = re.search(r" sync (\d+)%", footer)
            if running and found:
                percents.add(int(found.group(1)))
            if running and "Run validate" in tui.text():
                switched_while_running = True
            if "SUCCESS" in footer or "FAILURE" in footer:
                break
            assert tui.proc.poll() is None
        assert "SUCCESS" in tui.lines()[-1]
    assert switched_while_running
    # The reading of the workbook is the long step: the footer stands at its 25 % while it runs.
    assert 25 in percents and percents <= {0, 25, 50, 100}, percents
    (log,) = job_logs(initialized)
    records = read_log(log)
    assert records[-1]["title"] == "Sync completed"
    assert [r["stage"] for r in records if r["type"] == "progress"] == ["load_config", "sync", "validate", "finalize"]


# ---- the database target ---------------------------------------------------------------------

sys.path.insert(0, str(REPO / "tests" / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database


@pytest.mark.parametrize("sql, headline", [
    (None, "✓ Validation passed"),
    ("ALTER TABLE public.currency ADD COLUMN extra integer", "Validation"),
])
def test_validate_screen_db_target_finds_what_the_command_finds(project, korvel, pg_server, pg_database, sql,
                                                                 headline):
    import test_validate_db as shop
    for sheet_id, rows in shop.SSOT.items():
        write_sheet(project, sheet_id, rows)
    shop.write_config(project, pg_database.config_toml())
    pg_server.execute(shop.DDL, database=pg_database.database)
    if sql:
        pg_server.execute(sql, database=pg_database.database)
    command = korvel("validate", "--target", "db", "--format", "plain", cwd=project)
    set_state(project, "validate", {"target": "db"})
    with TuiSession(project, 120, 40) as tui:
        open_screen(tui, "v", "DB target uses [database] settings from .korvel/config.toml.")
        text = run_and_wait(tui, "Infos:")
        assert headline in text
        assert "Target: DB" in text
        assert pg_database.password not in text
    _, result, _ = only_log(project)
    assert result["details"]["target"] == "db"
    assert len(result["details"]["diagnostics"]) == len(shop.items(command.stderr))
    assert bool(result["details"]["diagnostics"]) == bool(sql)
    assert (result["status"] == "success") == (command.returncode == 0)
