"""Benchmark of the terminal UI's Sync and Validate screens on a 5,000-table project, next to the
matching commands.

    .venv-test/bin/python bench/bench_tui_jobs.py --korvel build/korvel [--tables 5000] [--runs 3]

Builds a synthetic project (bench/gen_synthetic_project.py) and its workbook with `korvel xlsx`.
Each round times `korvel sync` and `korvel validate` as processes (wall time), then, in one
`korvel tui` session in a pseudo-terminal, the time from pressing Enter on the Sync screen and
on the Validate screen to the final summary appearing on the terminal. Prints the medians and
the ratio of screen to command (the target is 1.1 or less).
"""
import argparse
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

SYNC_DONE = ("Files written:",)
VALIDATE_DONE = ("✓ Validation passed", "⚠ Validation passed with warnings", "✗ Validation failed")


def timed_command(korvel, project, *args):
    start = time.perf_counter()
    result = subprocess.run([str(korvel), *args], cwd=project, capture_output=True)
    elapsed = time.perf_counter() - start
    if result.returncode not in (0, 1):
        raise SystemExit(f"korvel {' '.join(args)} failed: {result.stderr.decode()[-2000:]}")
    return elapsed


def timed_screen(tui, key, ready, done):
    """Opens the screen, presses Enter and returns the seconds until one of `done` shows."""
    tui.press(key)
    tui.wait_for(ready)
    # Settled, so that the previous job's freeing does not count against this one.
    tui.pump(1.0)
    start = time.perf_counter()
    tui.press("enter")
    # Read in small steps: the driver's own waits read in 50 ms steps, too coarse for a job of
    # half a second.
    deadline = start + 900
    while not any(text in tui.text() for text in done):
        if time.perf_counter() > deadline or tui.proc.poll() is not None:
            raise SystemExit("no summary; screen:\n" + tui.text())
        tui.pump(0.002)
    return time.perf_counter() - start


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
        subprocess.run([str(korvel), "xlsx"], cwd=project, check=True, capture_output=True)

        times = {"sync": [], "validate": [], "sync screen": [], "validate screen": []}
        for _ in range(args.runs):
            times["sync"].append(timed_command(korvel, project, "sync"))
            times["validate"].append(timed_command(korvel, project, "validate"))
            with tui_driver.TuiSession(project, 120, 40, timeout=120) as tui:
                tui.wait_for("Navigation")
                times["sync screen"].append(timed_screen(tui, "y", "Include tables", SYNC_DONE))
                times["validate screen"].append(timed_screen(tui, "v", "Run validate", VALIDATE_DONE))

    median = {name: statistics.median(values) for name, values in times.items()}
    print(f"{args.tables} tables, {args.runs} runs (medians, seconds)")
    for job in ("sync", "validate"):
        command, screen = median[job], median[f"{job} screen"]
        print(f"  {job:<9} command {command:7.3f}   screen {screen:7.3f}   ratio {screen / command:5.2f}")


if __name__ == "__main__":
    main()
