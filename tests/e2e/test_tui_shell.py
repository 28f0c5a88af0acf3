"""`korvel tui`: the start, the frame, the global keys, the configuration watch and the shell's
own jobs, run in a pseudo-terminal and read through pyte."""
import json
import os
import subprocess

import pytest

from conftest import KORVEL
from tui_driver import TuiSession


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
