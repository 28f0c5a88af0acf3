"""`korvel tui`: the start, the frame, the global keys, the configuration watch and the shell's
own jobs, run in a pseudo-terminal and read through pyte."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import KORVEL
from tui_driver import TuiSession

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database


@pytest.fixture
def initialized(project, korvel):
    result = korvel("init", cwd=project)
    assert result.returncode == 0, result.stderr
    return project


def test_without_a_terminal_it_refuses(project):
    result = subprocess.run([str(KORVEL), "tui"], cwd=project, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 1
    assert result.stderr == "korvel tui needs an interactive terminal\n"
    assert result.stdout == ""


def test_frame_keys_and_quit(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        lines = tui.wait_for("Navigation")
        text = "\n".join(lines)
        assert "korvel tui" in lines[1]
        assert f"project: {initialized.name}" in text
        # The hints run on past the terminal's width; the job badge keeps its place at the right.
        for hint in ["? Help", "Ctrl+P Commands", "Ctrl+B Sidebar", "g Project", "y Sync", "Job:", "IDLE"]:
            assert hint in text, hint
        assert "▸ Project" in text
        # Without database settings the header settles on "off".
        tui.wait_for("db: off")

        tui.press("?")
        tui.wait_for("Current screen")
        assert "Global: ? Help, Ctrl+P Commands" in tui.text()
        tui.press("escape")
        tui.wait_gone("Current screen")

        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        assert "Navigate: Sync" in tui.text()
        assert "Action: Initialize project…" in tui.text()
        tui.press("down", "enter")  # the second row: Sync
        tui.wait_for("▸ Sync")

        tui.press("l")
        tui.wait_for("▸ Logs")
        tui.press("q")
        assert tui.wait_exit() == 0
        # The terminal is given back: mouse and paste modes off, cursor shown, main screen.
        tail = bytes(tui.raw[-200:])
        assert tail.endswith(b"\x1b[?25h\x1b[?1049l"), tail
        for mode in [b"\x1b[?1000l", b"\x1b[?1006l", b"\x1b[?2004l"]:
            assert mode in tail, mode
        assert not tui.screen.cursor.hidden


def test_loading_screen_then_the_shell(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        # The loading screen was drawn first, the alternate screen entered before it.
        raw = bytes(tui.raw)
        assert raw.index(b"\x1b[?1049h") < raw.index(b"Initializing...") < raw.index(b"Navigation")


def test_invalid_config_at_start_shows_the_error_face_first(initialized):
    (initialized / ".korvel" / "config.toml").write_text("[paths\n")
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        raw = bytes(tui.raw)
        assert b"Configuration loading failed" in raw
        assert raw.index(b"Configuration loading failed") < raw.index(b"Navigation")
        assert b"Run `korvel init --repair` to fix initialization" in raw


def test_disabled_screen_is_gone_everywhere(initialized):
    config = initialized / ".korvel" / "config.toml"
    text = config.read_text()
    assert "disabled_screens = []" in text
    config.write_text(text.replace("disabled_screens = []", 'disabled_screens = ["logs"]'))
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        text = tui.text()
        assert "Logs" not in text
        assert "▸ Project" in text
        tui.press("l")
        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        assert "Navigate: Logs" not in tui.text()
        assert "▸ Project" in tui.text()


def test_narrow_terminal_hides_the_sidebar_until_asked(initialized):
    with TuiSession(initialized, 99, 40) as tui:
        tui.wait_for("korvel tui")
        tui.wait_for("Job:")
        assert "Navigation" not in tui.text()
        tui.resize(120, 40)
        # A redraw at the new size, then the sidebar is still hidden.
        tui.press("?")
        tui.wait_for("Current screen")
        tui.press("escape")
        tui.wait_gone("Current screen")
        assert "Navigation" not in tui.text()
        tui.press("ctrl+b")
        tui.wait_for("Navigation")


def test_config_watch_reports_failure_once_and_applies_a_fix(initialized):
    config = initialized / ".korvel" / "config.toml"
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("▸ Project")
        config.write_text("[paths\n")
        tui.wait_for("Config reload failed:")
        config.write_text('[tui]\ndisabled_screens = ["logs"]\n')
        tui.wait_for("Config reloaded")
        tui.wait_gone("Logs")


def test_invalid_config_at_start_still_opens_every_screen(initialized):
    (initialized / ".korvel" / "config.toml").write_text("[paths\n")
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        text = tui.text()
        for title in ["Project", "Sync", "Validate", "Codegen", "XLSX", "Logs", "Import", "Migrations"]:
            assert f"  {title}" in text or f"▸ {title}" in text, title


def test_startup_metrics_record_one_line_per_run(initialized):
    with TuiSession(initialized, 120, 40, env={"KORVEL_PROFILE_STARTUP": " Yes "}) as tui:
        tui.wait_for("Navigation")
        tui.press("q")
        assert tui.wait_exit() == 0
    metrics = initialized / ".korvel" / "output" / "logs" / "startup_metrics.jsonl"
    lines = metrics.read_text().splitlines()
    assert len(lines) == 1
    record = json.loads(lines[0])
    assert record["event"] == "tui_startup"
    assert record["status"] == "ok"
    assert record["error"] is None
    assert list(record["stages_ms"]) == ["css_generation", "config_loading", "registry_build",
                                         "bootstrap_phase", "first_screen_mount"]


def test_initialize_project_from_the_palette(project):
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        tui.press("end", "enter")
        tui.wait_for("Select initialization mode:")
        assert "Force (overwrite managed init files)" in tui.text()
        x, y = tui.find("Run ")
        tui.click(x + 1, y)
        tui.wait_for("SUCCESS")
        assert "init" in tui.lines()[-1]
    assert (project / ".korvel" / "config.toml").exists()
    logs = list((project / ".korvel" / "output" / "logs").glob("*.jsonl"))
    assert len(logs) == 1
    meta = json.loads(logs[0].read_text().splitlines()[0])
    assert meta["title"] == "init:project"
    assert meta["mode"] == "create"


def test_settings_opens_the_config_in_the_editor_and_reloads_it(initialized):
    config = initialized / ".korvel" / "config.toml"
    config.unlink()  # Settings writes the default text first
    editor = "sh -c 'printf \"\\n# edited in the editor\\n\" >> \"$1\"' editor"
    with TuiSession(initialized, 120, 40, env={"EDITOR": editor}) as tui:
        tui.wait_for("Navigation")
        tui.press("s")
        tui.wait_for("Config reloaded")
        tui.wait_for("Navigation")  # the frame is back after the editor
    assert config.read_text().endswith("# edited in the editor\n")
    assert "[tui]" in config.read_text()


# ---- header database status

def _with_database(project, korvel, toml):
    """An initialised project whose [database] section holds the settings in `toml`."""
    result = korvel("init", cwd=project)
    assert result.returncode == 0, result.stderr
    config = project / ".korvel" / "config.toml"
    text = config.read_text()
    assert text.count("[database]\n") == 1
    config.write_text(text.replace("[database]\n", toml))
    return project


@pytest.mark.parametrize("wrong_password", [False, True], ids=["connected", "fail"])
def test_header_database_status_with_a_database(project, korvel, pg_database, wrong_password):
    password = "wrong-" + pg_database.password if wrong_password else pg_database.password
    toml = pg_database.config_toml().replace(pg_database.password, password)
    _with_database(project, korvel, toml)
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("Navigation")
        if wrong_password:
            tui.wait_for("db: fail")
            # The Project screen's checklist says why, without the password either.
            tui.wait_for("✗ Database connection: failed (127.0.0.1:")
        else:
            tui.wait_for("db: connected")
            tui.wait_for(f"✓ Database connection: OK (127.0.0.1:{pg_database.database})")
        assert password not in tui.text()
        # Each navigation probes again; the status stays and the password stays off screen.
        tui.press("l")
        tui.wait_for("Job ID")
        tui.press("?")
        tui.wait_for("Current screen")
        assert password not in tui.text()
        assert ("db: fail" if wrong_password else "db: connected") in tui.text()


def test_header_database_status_off_when_settings_are_partial(project, korvel):
    _with_database(project, korvel, '[database]\nhost = "127.0.0.1"\nuser = "someone"\npassword = "s3cret-x"\n')
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("db: off")
        tui.wait_for("⚠ Database connection: partially configured")
        assert "s3cret-x" not in tui.text()


# ---- help overlay

def test_help_overlay_follows_the_current_screen_and_visible_screens(initialized):
    config = initialized / ".korvel" / "config.toml"
    config.write_text(config.read_text().replace("disabled_screens = []", 'disabled_screens = ["import"]'))
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("▸ Project")
        tui.press("?")
        text = "\n".join(tui.wait_for("Current screen"))
        assert "Project screen" in text
        for item in ["y Sync", "x XLSX", "m Migrations", "Esc Back/Close", "q Quit"]:
            assert item in text, item
        assert "Import" not in text
        # The overlay is modal: screen keys do nothing under it.
        tui.press("l")
        assert "▸ Project" in tui.text()
        x, y = tui.find("│  Close  │")
        tui.click(x + 4, y)
        tui.wait_gone("Current screen")

        tui.press("l")
        tui.wait_for("▸ Logs")
        tui.press("?")
        lines = tui.wait_for("Current screen")
        below = lines[next(i for i, line in enumerate(lines) if "Current screen" in line) + 2]
        assert "Logs screen" in below
        tui.press("escape")
        tui.wait_gone("Current screen")
        assert "▸ Logs" in tui.text()


# ---- live resize

def footer_row(tui):
    """The index of the footer's row (the one with the job badge)."""
    for y, line in enumerate(tui.lines()):
        if "Job:" in line:
            return y
    return None


def test_live_resize_relays_the_frame(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("Navigation")
        assert footer_row(tui) == 39
        assert tui.lines()[39].rstrip().endswith("IDLE")

        tui.resize(80, 24)
        # Narrow: the sidebar goes, header and footer are drawn at the new width.
        tui.wait_gone("Navigation")
        tui.wait_until(lambda s: footer_row(s) == 23, "the footer on the last row")
        assert tui.lines()[23].rstrip().endswith("IDLE")
        assert tui.lines()[1].rstrip().endswith("db: off")
        assert "✓ Config loaded" in tui.text()

        tui.resize(140, 45)
        tui.wait_until(lambda s: footer_row(s) == 44 and s.lines()[44].rstrip().endswith("IDLE"),
                       "the footer on the new last row")
        assert "Navigation" not in tui.text()
        assert tui.lines()[1].rstrip().endswith("db: off")
        tui.press("ctrl+b")
        tui.wait_for("Navigation")
        # Short but wide is narrow too.
        tui.resize(140, 27)
        tui.wait_gone("Navigation")
        tui.wait_until(lambda s: footer_row(s) == 26, "the footer on row 27")


# ---- job log format

def test_init_job_log_is_written_byte_for_byte(project):
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        tui.press("end", "enter")
        tui.wait_for("Select initialization mode:")
        x, y = tui.find("Run ")
        tui.click(x + 1, y)
        tui.wait_for("SUCCESS")
        # The rebuilt Project screen sees the new project.
        tui.wait_for("✓ Config loaded")
    logs = list((project / ".korvel" / "output" / "logs").glob("*.jsonl"))
    assert len(logs) == 1
    job_id = logs[0].stem
    assert len(job_id) == 36 and job_id[14] == "4" and job_id == job_id.lower()
    expected = (
        '{"type": "meta", "title": "init:project", "screen": "project", "action": "init_project", '
        '"mode": "create", "alembic_ini_path": ""}\n'
        '{"type": "status", "status": "running"}\n'
        '{"type": "progress", "stage": "init", "current": 0, "total": 2}\n'
        '{"type": "progress", "stage": "finalize", "current": 2, "total": 2}\n'
        '{"type": "status", "status": "success"}\n'
        '{"type": "result", "status": "success", "title": "Init (create) completed", "errors": [], '
        '"warnings": [], "details": {"mode": "create", "result": "initialized"}}\n'
    )
    assert logs[0].read_bytes() == expected.encode()


def test_init_job_failure_is_logged_and_shown(project, korvel):
    assert korvel("init", cwd=project).returncode == 0
    # A managed file that is not what init wrote: create mode refuses, repair is needed.
    (project / ".korvel" / "config.toml").write_text("[paths\n")
    with TuiSession(project, 120, 40) as tui:
        tui.wait_for("Navigation")
        tui.press("ctrl+p")
        tui.wait_for("Command Palette")
        tui.press("end", "enter")
        tui.wait_for("Select initialization mode:")
        x, y = tui.find("Run ")
        tui.click(x + 1, y)
        tui.wait_for("FAILURE")
        tui.press("l")
        tui.wait_for("Project has invalid init-managed files. Try repair or force.")
    log = next((project / ".korvel" / "output" / "logs").glob("*.jsonl"))
    records = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
    assert [r["type"] for r in records] == ["meta", "status", "progress", "progress", "status", "result"]
    assert records[-1]["status"] == "failure"
    assert records[-1]["title"] == "Init (create) failed"
    assert records[-1]["errors"][0] == "Project has invalid init-managed files. Try repair or force."


# ---- bootstrap error face

def test_start_that_cannot_write_its_style_sheets_shows_the_error_face(initialized, tmp_path):
    # A copy of the binary whose style directory and temporary fallback are both blocked by files.
    install = tmp_path / "install"
    install.mkdir()
    binary = install / "korvel"
    try:
        os.link(KORVEL, binary)
    except OSError:
        shutil.copy2(KORVEL, binary)
    (install / "styles").write_text("not a directory\n")
    temp = tmp_path / "temp"
    temp.mkdir()
    (temp / "korvel").write_text("not a directory\n")
    session = TuiSession(initialized, 120, 40, env={"TMPDIR": str(temp)}, binary=binary)
    with session as tui:
        text = "\n".join(tui.wait_for("Initialization failed"))
        assert "An unexpected error occurred during startup." in text
        assert "Run `korvel init --repair` to fix initialization" in text
        # Nothing but quitting works here.
        tui.press("l", "ctrl+p")
        tui.pump(0.3)
        assert "Initialization failed" in tui.text()
        assert "Command Palette" not in tui.text()
        tui.press("q")
        assert tui.wait_exit() == 0
    # The terminal was given back: the cursor is shown again.
    assert not session.screen.cursor.hidden


def test_palette_filters_as_the_user_types(initialized):
    with TuiSession(initialized, 120, 40) as tui:
        tui.wait_for("▸ Project")
        tui.press("ctrl+p")
        tui.wait_for("Type to filter")
        # Letters go to the filter, not to the global keys ("l" would open Logs, "q" would quit).
        tui.type("log")
        tui.wait_gone("Navigate: Sync")
        assert "Navigate: Logs" in tui.text()
        assert "▸ Project" in tui.text()
        tui.press("backspace", "backspace", "backspace")
        tui.type("QZ")
        tui.wait_for("No matching commands")
        tui.press("ctrl+u")
        tui.type("init")
        tui.wait_gone("Navigate: Logs")
        tui.press("enter")
        tui.wait_for("Select initialization mode:")
        tui.press("escape")
        tui.wait_gone("Select initialization mode:")
        tui.press("q")
        assert tui.wait_exit() == 0


def test_init_with_a_custom_alembic_path_in_a_small_terminal(project):
    with TuiSession(project, 80, 24) as tui:
        tui.wait_for("Job:")
        tui.press("ctrl+p")
        tui.wait_for("Type to filter")
        tui.type("init")
        tui.press("enter")
        tui.wait_for("Select initialization mode:")
        # The whole dialog fits: the buttons are on screen without scrolling.
        assert tui.find("Run ") and tui.find("Cancel")
        x, y = tui.find("Custom path")
        tui.click(x, y)
        x, y = tui.find("deploy/alembic.ini")
        tui.click(x, y)
        tui.type("deploy/alembic.ini")
        x, y = tui.find("Run ")
        tui.click(x + 1, y)
        tui.wait_for("SUCCESS")
    assert (project / "deploy" / "alembic.ini").is_file()
    log = next((project / ".korvel" / "output" / "logs").glob("*.jsonl"))
    assert json.loads(log.read_text().splitlines()[0])["alembic_ini_path"] == "deploy/alembic.ini"


def test_settings_prefers_visual_over_editor(initialized):
    config = initialized / ".korvel" / "config.toml"
    visual = "sh -c 'printf \"\\n# from VISUAL\\n\" >> \"$1\"' visual"
    editor = "sh -c 'printf \"\\n# from EDITOR\\n\" >> \"$1\"' editor"
    with TuiSession(initialized, 120, 40, env={"VISUAL": visual, "EDITOR": editor}) as tui:
        tui.wait_for("Navigation")
        tui.press("s")
        tui.wait_for("Config reloaded")
        tui.wait_for("Navigation")
    text = config.read_text()
    assert text.endswith("# from VISUAL\n")
    assert "# from EDITOR" not in text


def test_settings_with_an_editor_that_cannot_start(initialized, tmp_path):
    # No platform handler on PATH either, so that nothing is opened for real.
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    config = initialized / ".korvel" / "config.toml"
    before = config.read_text()
    env = {"VISUAL": "/nonexistent/editor --wait", "PATH": str(empty)}
    with TuiSession(initialized, 120, 40, env=env) as tui:
        tui.wait_for("Navigation")
        tui.press("s")
        lines = tui.wait_for("Failed to open config automatically:")
        # The whole message is on screen (wrapped over the toast's lines), the way out included.
        start = next(i for i, line in enumerate(lines) if "Failed to open config automatically:" in line)
        message = " ".join(line.strip() for line in lines[start:start + 4])
        assert f"Open it manually: {config}" in message, message
        assert "Config reloaded" not in tui.text()
        tui.press("g")  # the shell stays usable
        tui.wait_for("Status Checklist")
    assert config.read_text() == before
