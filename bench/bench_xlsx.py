#!/usr/bin/env python3
"""Benchmark of `korvel xlsx` against openpyxl writing the same workbook content.

Builds a synthetic project (5,000 tables, 10 columns each, by gen_synthetic_project.py),
then runs `korvel xlsx` and bench/openpyxl_write_xlsx.py alternately, RUNS times each, and
prints the medians of wall time and CPU time (user + system; robust on a shared machine),
the ratios and korvel's peak resident memory.

Usage: bench_xlsx.py [--korvel build/korvel] [--python .venv-test/bin/python] [--runs 3]
                     [--tables 5000] [--columns 10] [--target google]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent


def timed(cmd, cwd):
    """(wall seconds, cpu seconds, peak RSS in MiB) of one child run."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    stderr = proc.stderr.read().decode()
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed: {stderr}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvel", default=str(REPO / "build" / "korvel"))
    ap.add_argument("--python", default=str(REPO / ".venv-test" / "bin" / "python"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tables", type=int, default=5000)
    ap.add_argument("--columns", type=int, default=10)
    ap.add_argument("--target", default="google")
    a = ap.parse_args()
    a.korvel = str(Path(a.korvel).resolve())

    work = Path(tempfile.mkdtemp(prefix="korvel-bench-xlsx-"))
    try:
        project = work / "proj"
        project.mkdir()
        subprocess.run([a.korvel, "init"], cwd=project, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([sys.executable, str(HERE / "gen_synthetic_project.py"), str(project),
                        "--tables", str(a.tables), "--columns", str(a.columns)],
                       check=True, stdout=subprocess.DEVNULL)
        rows = sum(1 for _ in open(project / ".korvel" / "data" / "columns.jsonl", encoding="utf-8"))

        k_runs, p_runs = [], []
        for _ in range(a.runs):
            k_runs.append(timed([a.korvel, "xlsx", f"target={a.target}"], project))
            p_runs.append(timed([a.python, str(HERE / "openpyxl_write_xlsx.py"), str(project),
                                 str(work / "openpyxl.xlsx"), "--target", a.target], project))

        def med(runs, i):
            return statistics.median(r[i] for r in runs)

        print(f"project: {a.tables} tables, {rows - 1} column rows, target {a.target}, {a.runs} runs each")
        print(f"korvel xlsx      wall median {med(k_runs, 0):8.2f} s   cpu median {med(k_runs, 1):8.2f} s   "
              f"peak RSS {max(r[2] for r in k_runs):7.1f} MiB")
        print(f"openpyxl script  wall median {med(p_runs, 0):8.2f} s   cpu median {med(p_runs, 1):8.2f} s   "
              f"peak RSS {max(r[2] for r in p_runs):7.1f} MiB")
        print(f"ratio (openpyxl / korvel): wall {med(p_runs, 0) / med(k_runs, 0):.1f}x   "
              f"cpu {med(p_runs, 1) / med(k_runs, 1):.1f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
