"""`korvel tui`: the Project and Logs screens over real job log files, run in a pseudo-terminal and
read through pyte."""
import json
import os
import time

import pytest

from tui_driver import TuiSession


@pytest.fixture
def initialized(project, korvel):
    result = korvel("init", cwd=project)
    assert result.returncode == 0, result.stderr
    return project


def write_log(project, job_id, title, action, lines=(), result=None, age=0):
    """A job log as the job runner writes it, `age` seconds old."""
    logs = project / ".korvel" / "output" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    records = [{"type": "meta", "title": title, "screen": action, "action": action},
               {"type": "status", "status": "running"}]
    records += [{"type": "stdout", "line": line} for line in lines]
    if result:
        records.append({"type": "status", "status": result["status"]})
        records.append({"type": "result", "title": title, "errors": [], "warnings": [], "details": {},
                        **result})
    path = logs / f"{job_id}.jsonl"
    path.write_text("".join(json.dumps(r, ensure_ascii=False) + "\n" for r in records), encoding="utf-8")
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


def click_text(tui, text):
    position = tui.find(text)
    assert position, f"{text!r} not on screen:\n" + tui.text()
    tui.click(position[0] + 1, position[1])


def test_project_screen_checklist_and_last_job(initialized):
    write_log(initialized, "11111111-0000-4000-8000-000000000001", "validate", "validate",
              ["⚠ [warning] NAME_STYLE @ tables.jsonl:3:name | not snake_case"],
              {"status": "success", "title": "Validation passed", "warnings": ["not snake_case"]}, age=60)
    write_log(initialized, "22222222-0000-4000-8000-000000000002", "sync", "sync", ["Synced 9 sheets"],
              {"status": "success", "title": "Sync completed", "warnings": ["W1"],
               "details": {"files_written": 9, "rows_written": 20}})
    with TuiSession(initialized, 120, 40) as tui:
        text = "\n".join(tui.wait_for("Last Job"))
        for row in ["✓ .korvel/ directory", "✓ Config loaded", "✓ SSOT data dir: .korvel/data (0 files)",
                    "✗ XLSX path: .korvel/output/schema.xlsx", "✓ Output dir: .korvel/output",
                    "✓ Alembic env: alembic", "⚠ Database connection: not configured"]:
            assert row in text, row
        assert "⚠ Sync completed (success)" in text
        assert "Errors: 0 | Warnings: 1" in text

        click_text(tui, "Open logs")
        tui.wait_for("▸ Logs")
        # The newest job is selected and its output is in the viewer.
        tui.wait_for("Synced 9 sheets")
        assert "9 files, 20 rows" in tui.text()


def test_project_screen_without_a_project(project):
    with TuiSession(project, 120, 40) as tui:
        text = "\n".join(tui.wait_for("Project not initialized"))
        assert "Run: korvel init" in text
        assert "No jobs yet" in text


def test_logs_screen_tail_full_and_delete(initialized):
    write_log(initialized, "aaaaaaaa-0000-4000-8000-00000000000a", "sync", "sync", ["older job output"],
              {"status": "failure", "errors": ["error: bad sheet"]}, age=120)
    lines = [f"line {n:03d}" for n in range(1, 151)]
    newest = write_log(initialized, "bbbbbbbb-0000-4000-8000-00000000000b", "gen:models", "gen_models", lines,
                       {"status": "success", "title": "Models generated"})
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("l")
        tui.wait_for("Job ID")
        # Tail mode follows the end of the newest job's output.
        tui.wait_for("result: success: Models generated")
        tui.press("t")
        tui.wait_for("Viewer mode: full")
        tui.wait_for("line 001")

        tui.press("down")
        tui.wait_for("error: bad sheet")
        assert "error: error:" not in tui.text()
        tui.press("up")

        tui.press("d")
        tui.wait_for("Delete log file for job 'bbbbbbbb-0000-4000-8000-00000000000b'?")
        tui.press("escape")
        tui.wait_for("Delete selected canceled")
        assert newest.exists()

        tui.press("d")
        tui.wait_for("Delete selected log")
        tui.press("enter")  # the Delete button has the focus
        tui.wait_for("Deleted bbbbbbbb-0000-4000-8000-00000000000b")
        assert not newest.exists()
        tui.wait_gone("gen_models")


def test_logs_screen_copy_without_a_clipboard(initialized, tmp_path):
    write_log(initialized, "cccccccc-0000-4000-8000-00000000000c", "sync", "sync", ["to copy"],
              {"status": "success"})
    empty_bin = tmp_path / "bin"
    empty_bin.mkdir()
    with TuiSession(initialized, 120, 40, env={"PATH": str(empty_bin)}) as tui:
        tui.wait_for("Navigation")
        tui.press("l")
        tui.wait_for("to copy")
        tui.press("y")
        tui.wait_for("Failed to copy output: Clipboard is not available in this terminal")


def test_logs_screen_remembers_its_search(initialized):
    write_log(initialized, "dddddddd-0000-4000-8000-00000000000d", "import", "import", ["imported users"],
              {"status": "success"})
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("l")
        tui.wait_for("imported users")
        click_text(tui, "action / summary / output substring")
        tui.type("nomatch")
        tui.wait_for("No logs matched filters.")
    state = json.loads((initialized / ".korvel" / "state.json").read_text(encoding="utf-8"))
    assert state["logs"] == {"search": "nomatch", "action_filter": "any", "status_filter": "any",
                             "exclude_types": ""}
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("l")
        tui.wait_for("No logs matched filters.")


# ---- Logs screen over hand-made logs of every kind

RUNNING = "10000000-0000-4000-8000-000000000001"
FAILED = "20000000-0000-4000-8000-000000000002"
CYRILLIC = "30000000-0000-4000-8000-000000000003"
LONG = "40000000-0000-4000-8000-000000000004"
DIAGNOSTICS = "50000000-0000-4000-8000-000000000005"

WARNING_LINE = "⚠ [warning] NAME_STYLE @ tables.jsonl:3:name | not snake_case"
MISMATCH_LINE = "✗ [error] DB_TYPE_MISMATCH @ columns.jsonl:7:type | integer vs text"


def drawn(line):
    """A diagnostic line as the viewer draws it: icon, code, location and message."""
    return line.replace(" [warning]", "").replace(" [error]", "")


def write_records(project, name, records, age):
    logs = project / ".korvel" / "output" / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    path = logs / name
    path.write_text("".join(r if isinstance(r, str) else json.dumps(r, ensure_ascii=False) + "\n"
                            for r in records), encoding="utf-8")
    stamp = time.time() - age
    os.utime(path, (stamp, stamp))
    return path


@pytest.fixture
def many_logs(initialized):
    """Six log files, newest first: the startup metrics, a diagnostics-only job, 150 lines of
    output, a non-ASCII import, a failed validation and a job still running."""
    return write_many_logs(initialized)


def write_many_logs(initialized):
    write_records(initialized, f"{RUNNING}.jsonl", [
        {"type": "meta", "title": "sync", "screen": "sync", "action": "sync"},
        {"type": "status", "status": "running"},
        {"type": "progress", "stage": "read", "current": 1, "total": 3},
        {"type": "progress", "stage": "write"},
        "\n", "not json\n", "[1, 2]\n",
    ], age=600)
    write_records(initialized, f"{FAILED}.jsonl", [
        {"type": "meta", "title": "validate", "screen": "validate", "action": "validate"},
        {"type": "status", "status": "running"},
        {"type": "stdout", "line": WARNING_LINE},
        {"type": "stdout", "line": MISMATCH_LINE},
        {"type": "stderr", "line": "boom"},
        {"type": "status", "status": "failure"},
        {"type": "result", "status": "failure", "title": "Validate failed", "errors": ["error: E_REF broken"],
         "warnings": [], "details": {"errors_count": 2, "warnings_count": 1}},
    ], age=500)
    write_log(initialized, CYRILLIC, "import", "import", ["Импортирована таблица «Пользователи»", "表 用户 ok"],
              {"status": "success", "title": "Импорт завершён"}, age=400)
    write_log(initialized, LONG, "gen:models", "gen_models", [f"line {n:03d}" for n in range(1, 151)],
              {"status": "success", "title": "Models generated"}, age=300)
    write_records(initialized, f"{DIAGNOSTICS}.jsonl", [
        {"type": "stdout", "line": WARNING_LINE},
        {"type": "stdout", "line": "warning: " + WARNING_LINE.replace("NAME_STYLE", "NAME_CASE")},
    ], age=200)
    write_records(initialized, "startup_metrics.jsonl", [
        {"event": "tui_startup", "status": "ok", "error": None, "stages_ms": {"css_generation": 1.5}},
    ], age=100)
    (initialized / ".korvel" / "output" / "logs" / "notes.txt").write_text("not a log\n")
    return initialized


def open_logs(tui):
    tui.wait_for("Navigation")
    tui.press("l")
    tui.wait_for("Job ID")
    tui.wait_for("startup_metrics")


def row_of(tui, text):
    # Beside the sidebar the Job ID column is cut ("50000000-0000-4000…"); the start is enough.
    position = tui.find(text[:18])
    return position[1] if position else None


def test_logs_screen_lists_every_kind_of_log(many_logs):
    with TuiSession(many_logs, 120, 40) as tui:
        open_logs(tui)
        rows = [row_of(tui, job) for job in ["startup_metrics", DIAGNOSTICS, LONG, CYRILLIC, FAILED, RUNNING]]
        assert None not in rows and rows == sorted(rows), tui.text()
        lines = tui.lines()
        expected = {
            "startup_metrics": ["unknown", "⏳ running", "No result yet"],
            DIAGNOSTICS: ["unknown", "⏳ running", "No result yet"],
            LONG: ["gen_models", "✓ success", "Models generated"],
            CYRILLIC: ["import", "✓ success", "Импорт завершён"],
            FAILED: ["validate", "✗ failure", "errors=2, warnings=1"],
            RUNNING: ["sync", "⏳ running", "—"],
        }
        for job, cells in expected.items():
            line = lines[row_of(tui, job)]
            for cell in cells:
                assert cell in line, (job, cell, line)
        assert "notes" not in tui.text()
        # The metrics file is selected first: its lines have no type, so nothing to show.
        assert "(no output)" in tui.text()

        for _ in range(5):
            tui.press("down")
        tui.wait_for("progress: read: 1/3")
        assert "progress: write" in tui.text()
        assert "status: running" in tui.text()

        tui.press("up")
        text = "\n".join(tui.wait_for("stderr: boom"))
        for line in [drawn(WARNING_LINE), drawn(MISMATCH_LINE), "status: failure", "result: failure: Validate failed",
                     "error: E_REF broken"]:
            assert line in text, line
        assert "error: error:" not in text

        tui.press("up")
        tui.wait_for("Импортирована таблица «Пользователи»")
        assert "表 用户 ok" in tui.text()
        assert "result: success: Импорт завершён" in tui.text()


def test_logs_screen_filters_search_and_clear(many_logs):
    with TuiSession(many_logs, 120, 40) as tui:
        open_logs(tui)
        # Action filter: the drop-down, then "import".
        click_text(tui, "any  ")
        tui.wait_until(lambda s: s.find("gen_models ") is not None and s.text().count("migrations") == 1,
                       "the action choices")
        x, y = tui.find("import ")
        tui.click(x + 1, y)
        tui.wait_gone(LONG[:18])
        assert CYRILLIC[:18] in tui.text() and "startup_metrics" not in tui.text()
        # Status filter "Failure" on top: nothing left.
        click_text(tui, "Any  ")
        tui.wait_for("Unknown")
        click_text(tui, "Failure")
        tui.wait_for("No logs matched filters.")
        assert "Select a job" in tui.text()
        state = json.loads((many_logs / ".korvel" / "state.json").read_text(encoding="utf-8"))
        assert state["logs"]["action_filter"] == "import"
        assert state["logs"]["status_filter"] == "failure"

        # "x" clears both filters.
        tui.press("x")
        tui.wait_for(RUNNING[:18])
        assert "startup_metrics" in tui.text()

        # The search is case-blind beyond ASCII and looks into the output.
        click_text(tui, "action / summary / output substring")
        tui.type("ПОЛЬЗОВАТЕЛИ")
        tui.wait_gone(LONG[:18])
        assert CYRILLIC[:18] in tui.text()
        tui.press("backspace")
        tui.type("Z")
        tui.wait_for("No logs matched filters.")
        # Status "Unknown" alone: no log ends as unknown here.
        click_text(tui, "Job ID")  # the table takes the focus back from the search
        tui.press("x")
        tui.wait_for(RUNNING[:18])
        state = json.loads((many_logs / ".korvel" / "state.json").read_text(encoding="utf-8"))
        assert state["logs"] == {"search": "", "action_filter": "any", "status_filter": "any",
                                 "exclude_types": ""}


def test_logs_screen_hides_message_types(many_logs):
    with TuiSession(many_logs, 120, 40) as tui:
        open_logs(tui)
        tui.press("down")
        tui.wait_for("NAME_CASE")
        click_text(tui, "Hide message types")
        tui.type("warning")
        tui.wait_for("(all output lines filtered: 2)")
        tui.wait_for("Filtered output lines: 2")

        click_text(tui, "Job ID")
        for _ in range(3):
            tui.press("down")
        tui.wait_for("stderr: boom")
        click_text(tui, " warning   ")  # the exclusion input, not the "warnings=1" summary
        tui.press("end")
        tui.type(", db_type_mismatch")
        tui.wait_for("Filtered output lines: 2")
        text = tui.text()
        assert "NAME_STYLE" not in text and "DB_TYPE_MISMATCH" not in text
        assert "error: E_REF broken" in text and "stderr: boom" in text
        # Only the viewer follows the exclusion: the table still lists every job.
        assert DIAGNOSTICS[:18] in text
        state = json.loads((many_logs / ".korvel" / "state.json").read_text(encoding="utf-8"))
        assert state["logs"]["exclude_types"] == "warning, db_type_mismatch"

        # A job with nothing hidden clears the count.
        click_text(tui, "Job ID")
        tui.press("up")
        tui.wait_for("Импорт")
        tui.wait_gone("Filtered output lines")


def test_logs_screen_tail_shows_the_last_120_lines(many_logs):
    with TuiSession(many_logs, 120, 40) as tui:
        open_logs(tui)
        tui.press("down", "down")
        tui.wait_for("result: success: Models generated")
        # Scrolled to the end in tail mode; wheel up to the first line tail mode keeps: of 150
        # output lines and three event lines, the last 120 start at line 034.
        x, y = tui.find("result: success: Models generated")
        tui.wheel(x, y, up=True, times=80)
        tui.wait_for("line 034")
        assert "line 033" not in tui.text()
        tui.press("t")
        tui.wait_for("Viewer mode: full")
        tui.wait_for("line 001")
        tui.press("t")
        tui.wait_for("Viewer mode: tail")
        tui.wait_for("result: success: Models generated")


def test_logs_screen_clear_all(many_logs):
    logs = many_logs / ".korvel" / "output" / "logs"
    with TuiSession(many_logs, 120, 40) as tui:
        open_logs(tui)
        click_text(tui, "Clear logs")
        tui.wait_for("Delete all log files in .korvel/output/logs?")
        tui.press("escape")
        tui.wait_for("Clear logs canceled")
        assert len(list(logs.glob("*.jsonl"))) == 6

        click_text(tui, "Clear logs")
        tui.wait_for("Delete all log files in .korvel/output/logs?")
        tui.press("enter")  # the confirming button has the focus
        tui.wait_for("No logs found. Logs will appear after running jobs.")
        assert list(logs.glob("*.jsonl")) == []
        assert (logs / "notes.txt").exists()
        tui.press("y")
        tui.wait_for("No job selected")
        tui.press("d")
        tui.pump(0.2)
        assert "Delete selected log" not in tui.text()


# PATH holds only the fake programs, so the scripts name their tools in full.
CLIPBOARD_OK = "#!/bin/sh\n/bin/cat > \"$CLIPBOARD_OUT\"\n"
CLIPBOARD_FAILS = "#!/bin/sh\n/bin/cat > /dev/null\necho '  no display here  ' >&2\nexit 3\n"


@pytest.mark.parametrize("programs, expected", [
    ({"wl-copy": CLIPBOARD_OK}, "Output copied"),
    ({"wl-copy": CLIPBOARD_FAILS, "xsel": CLIPBOARD_OK}, "Output copied"),
    ({"wl-copy": CLIPBOARD_FAILS}, "Failed to copy output: no display here"),
    # The status line wraps this one after "non-zero".
    ({"xclip": "#!/bin/sh\nexit 1\n"},
     "Failed to copy output: Command '['xclip', '-selection', 'clipboard']' returned non-zero"),
], ids=["wl-copy", "falls-through-to-xsel", "error-output", "exit-status"])
def test_logs_screen_copy_with_a_clipboard_program(many_logs, tmp_path, programs, expected):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, script in programs.items():
        (bin_dir / name).write_text(script)
        (bin_dir / name).chmod(0o755)
    out = tmp_path / "clipboard.txt"
    with TuiSession(many_logs, 120, 40, env={"PATH": str(bin_dir),
                                             "CLIPBOARD_OUT": str(out)}) as tui:
        open_logs(tui)
        for _ in range(4):
            tui.press("down")
        tui.wait_for("stderr: boom")
        tui.press("y")
        tui.wait_for(expected)
    if expected == "Output copied":
        # Every output line, not only the tail and not filtered, joined by line breaks.
        assert out.read_text(encoding="utf-8") == "\n".join([
            WARNING_LINE, MISMATCH_LINE, "stderr: boom", "status: running", "status: failure",
            "result: failure: Validate failed", "error: E_REF broken"])
    else:
        assert not out.exists()


def test_project_screen_on_a_half_made_project(project):
    # A store written by hand, but no configuration, output directory or Alembic environment.
    data = project / ".korvel" / "data"
    data.mkdir(parents=True)
    (data / "tables.jsonl").write_text('{"Schema": "public", "Table": "users"}\n')
    (data / "notes.txt").write_text("not a sheet\n")
    with TuiSession(project, 120, 40) as tui:
        text = "\n".join(tui.wait_for("Last Job"))
        for row in ["✓ .korvel/ directory", "✓ Config loaded", "✓ SSOT data dir: .korvel/data (1 files)",
                    "✗ XLSX path: .korvel/output/schema.xlsx", "✗ Output dir: .korvel/output",
                    "✗ Alembic env not configured: alembic (missing: env.py, script.py.mako, alembic.ini,",
                    "⚠ Database connection: not configured", "No jobs yet"]:
            assert row in text, row
        assert "Project not initialized" not in text
