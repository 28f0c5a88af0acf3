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
