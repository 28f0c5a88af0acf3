"""Benchmark of the terminal UI's Codegen screen on a 5,000-table project, next to
`korvel gen models`.

    .venv-test/bin/python bench/bench_tui_codegen.py --korvel build/korvel [--tables 5000] [--runs 3]

Builds a synthetic project (bench/gen_synthetic_project.py). Each round times `korvel gen models`
as a process (wall time), then, in a `korvel tui` session in a pseudo-terminal, the time from
pressing Enter on the Codegen screen to its final summary appearing on the terminal. Both
replace the same output directory (the screen with "Overwrite existing files" on, as the command
does). Prints the medians and the ratio of screen to command (the target is 1.1 or less).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import gen_synthetic_project  # noqa: E402

DONE = ("Files created:", "✗ Error")


def timed_command(korvel, project):
    start = time.perf_counter()
    result = subprocess.run([str(korvel), "gen", "models", "--format", "plain"], cwd=project, capture_output=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"korvel gen models failed: {result.stderr.decode()[-2000:]}")
    return elapsed


def timed_screen(tui):
    """Opens the Codegen screen, presses Enter and returns the seconds until the summary shows."""
    tui.press("c")
    tui.wait_for("☑ Overwrite existing files")
    tui.pump(0.3)
    start = time.perf_counter()
    tui.press("enter")
    tui.wait_until(lambda s: any(text in s.text() for text in DONE), "the summary", timeout=900)
    elapsed = time.perf_counter() - start
    if "✗ Error" in tui.text():
        raise SystemExit("the Codegen screen failed:\n" + tui.text())
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvel", default=str(HERE.parent / "build" / "korvel"))
    parser.add_argument("--tables", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    korvel = Path(args.korvel).resolve()

    os.environ["KORVEL_BIN"] = str(korvel)  # the driver's binary
    import tui_driver

    with tempfile.TemporaryDirectory() as tmp:
        project = Path(tmp) / "project"
        project.mkdir()
        subprocess.run([str(korvel), "init"], cwd=project, check=True, capture_output=True)
        gen_synthetic_project.generate(project, args.tables, 10, 20, 50)
        (project / ".korvel" / "state.json").write_text(json.dumps({"codegen": {"overwrite": True}}))

        command, screen = [], []
        for _ in range(args.runs):
            command.append(timed_command(korvel, project))
            with tui_driver.TuiSession(project, 120, 40, timeout=120) as tui:
                tui.wait_for("Navigation")
                screen.append(timed_screen(tui))

    command_median, screen_median = statistics.median(command), statistics.median(screen)
    print(f"{args.tables} tables, {args.runs} runs (medians, seconds)")
    print(f"  gen models  command {command_median:7.3f}   screen {screen_median:7.3f}   "
          f"ratio {screen_median / command_median:5.2f}")


if __name__ == "__main__":
    main()
