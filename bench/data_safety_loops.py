#!/usr/bin/env python3
"""Kill and race loops of the commands that write a project, on a large synthetic project.

    python3 bench/data_safety_loops.py --korvel build/korvel [--tables 5000] [--kills 100] [--races 40]

Kill loops: `korvel xlsx`, `korvel sync` and `korvel gen models` are each started and killed
with SIGKILL at a random moment, `--kills` times. After every kill the workbook, the store and
the models must be the complete old or the complete new version; after the next whole run no
staging file or folder may remain, and that run must succeed.

Race loops: two syncs of different workbooks at once, and a sync racing `xlsx` and
`gen models`, `--races` rounds each. Every round must end with one whole result; a run that did
not do its work must have been refused with the project-lock message.

Prints the outcome counts of each loop and exits 1 when any round broke a rule.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOCKED = "another korvel command is changing this project"


def tree_digest(root):
    """Names and contents of every file below `root`; the time stamp lines of generated models
    are left out (each run writes its own)."""
    root = Path(root)
    if not root.exists():
        return None
    h = hashlib.sha256()
    for p in sorted(root.rglob("*")):
        if p.is_file() and "__pycache__" not in p.parts:
            content = p.read_bytes()
            if p.suffix == ".py":
                content = b"\n".join(line for line in content.split(b"\n")
                                     if not line.startswith(b"SSOT snapshot at:"))
            h.update(str(p.relative_to(root)).encode() + b"\0" + content + b"\0")
    return h.hexdigest()


def workbook_digest(path):
    """The workbook's parts but the document properties, which carry the time of writing."""
    h = hashlib.sha256()
    with zipfile.ZipFile(path) as z:
        for name in sorted(z.namelist()):
            if not name.startswith("docProps/"):
                h.update(name.encode() + b"\0" + z.read(name) + b"\0")
    return h.hexdigest()


def leftovers(project):
    found = []
    for folder in (project / ".korvel", project / ".korvel" / "output", project / ".korvel" / "data"):
        if folder.is_dir():
            found += [str(p) for p in folder.iterdir() if ".tmp" in p.name or p.name.endswith(".old")
                      or p.name.endswith(".__staging__") or ".old-" in p.name]
    return found


class Loops:
    def __init__(self, korvel, project, seed):
        self.korvel = korvel
        self.project = project
        self.rng = random.Random(seed)
        self.failures = []

    def run(self, *args, check=True):
        r = subprocess.run([self.korvel, *args], cwd=self.project, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise SystemExit(f"korvel {' '.join(args)} failed: {r.stdout}{r.stderr}")
        return r

    def timed(self, *args):
        t0 = time.monotonic()
        self.run(*args)
        return time.monotonic() - t0

    def kill_loop(self, name, args, state, states, rounds, before_each=None):
        duration = max(self.timed(*args), 0.05)
        outcomes = {"old": 0, "new": 0}
        for i in range(rounds):
            if before_each:
                before_each(i)
                # Whole runs came after the previous kill: nothing it left may remain.
                stale = leftovers(self.project)
                if stale:
                    self.failures.append(f"{name} round {i}: left behind after the next run: {stale}")
            proc = subprocess.Popen([self.korvel, *args], cwd=self.project, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(self.rng.uniform(0, duration * 1.2))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            now = state()
            if now == states[0]:
                outcomes["old"] += 1
            elif now == states[1]:
                outcomes["new"] += 1
            else:
                self.failures.append(f"{name} kill {i}: neither the old nor the new version")
        self.run(*args)
        left = leftovers(self.project)
        if left:
            self.failures.append(f"{name}: left behind after the next run: {left}")
        print(f"kill {name:<10} rounds={rounds} old={outcomes['old']} new={outcomes['new']} "
              f"broken={rounds - sum(outcomes.values())} leftovers={len(left)} run_time={duration * 1000:.0f}ms")

    def race(self, name, commands, state, states, rounds):
        env = dict(os.environ, KORVEL_LOCK_WAIT="0")
        done = refused = broken = 0
        for i in range(rounds):
            procs = [subprocess.Popen([self.korvel, *cmd], cwd=self.project, env=env, text=True,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for cmd in commands(i)]
            for proc in procs:
                out, err = proc.communicate()
                if proc.returncode == 0:
                    done += 1
                elif LOCKED in err:
                    refused += 1
                else:
                    broken += 1
                    self.failures.append(f"{name} round {i}: failed without the lock message: {err.strip()[:300]}")
            if state() not in states:
                broken += 1
                self.failures.append(f"{name} round {i}: the result mixes two runs")
        left = leftovers(self.project)
        if left:
            self.failures.append(f"{name}: left behind: {left}")
        print(f"race {name:<18} rounds={rounds} runs_done={done} refused={refused} broken={broken} "
              f"leftovers={len(left)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvel", default=str(HERE.parent / "build" / "korvel"))
    parser.add_argument("--tables", type=int, default=5000)
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--races", type=int, default=40)
    parser.add_argument("--seed", type=int, default=20261217)
    opts = parser.parse_args()
    korvel = str(Path(opts.korvel).resolve())

    with tempfile.TemporaryDirectory(prefix="korvel-loops-") as tmp:
        project = Path(tmp) / "proj"
        project.mkdir()
        loops = Loops(korvel, project, opts.seed)
        loops.run("init")
        data = project / ".korvel" / "data"
        book = project / ".korvel" / "output" / "schema.xlsx"
        models = project / ".korvel" / "output" / "models"

        # Two versions of the project that differ in every table's description.
        subprocess.run([sys.executable, str(HERE / "gen_synthetic_project.py"), str(project), "--tables",
                        str(opts.tables)], check=True, capture_output=True)
        stores, books = [], []
        for tag in ("A", "B"):
            for f in data.glob("*.jsonl"):
                text = f.read_text(encoding="utf-8")
                text = text.replace("таблица A", "таблица").replace("таблица B", "таблица")
                f.write_text(text.replace("Синтетическая таблица", f"Синтетическая таблица {tag}"), encoding="utf-8")
            loops.run("xlsx")
            copy = project / f"book_{tag}.xlsx"
            shutil.copy(book, copy)
            books.append(copy)
        for copy in books:
            loops.run("sync", "--xlsx-path", copy.name)
            stores.append(tree_digest(data))
        print(f"project: {opts.tables} tables; {sum(1 for _ in data.glob('*.jsonl'))} sheet files")

        # xlsx: the store alternates between its two versions; the workbook must match one.
        saved = {}
        for i, copy in enumerate(books):
            loops.run("sync", "--xlsx-path", copy.name)
            saved[i] = {p.name: p.read_bytes() for p in data.iterdir()}
            loops.run("xlsx")
        book_states = []
        for i in range(2):
            for p in data.iterdir():
                p.unlink()
            for name, content in saved[i].items():
                (data / name).write_bytes(content)
            loops.run("xlsx")
            book_states.append(workbook_digest(book))

        def restore_store(i):
            for p in data.iterdir():
                p.unlink()
            for name, content in saved[i % 2].items():
                (data / name).write_bytes(content)

        def book_state():
            try:
                return workbook_digest(book)
            except Exception:  # noqa: BLE001 - a broken workbook is the finding
                return None

        # Whatever a kill leaves, the workbook is the one of the previous run or of this one.
        restore_store(0)
        loops.run("xlsx")
        restore_store(1)
        loops.kill_loop("xlsx", ["xlsx"], book_state, [book_states[0], book_states[1]], opts.kills,
                        before_each=lambda i: (restore_store(i), loops.run("xlsx"), restore_store(i + 1)))

        # sync: the store is the one before or the one of the synced workbook.
        loops.run("sync", "--xlsx-path", books[0].name)
        loops.kill_loop("sync", ["sync", "--xlsx-path", books[1].name], lambda: tree_digest(data), stores,
                        opts.kills,
                        before_each=lambda i: loops.run("sync", "--xlsx-path", books[0].name))

        # gen models: the models of the previous store or of this one.
        model_states = []
        for copy in books:
            loops.run("sync", "--xlsx-path", copy.name)
            loops.run("gen", "models")
            model_states.append(tree_digest(models))

        def models_state():
            return tree_digest(models)

        loops.kill_loop("gen models", ["gen", "models"], models_state, model_states, opts.kills,
                        before_each=lambda i: (loops.run("sync", "--xlsx-path", books[0].name),
                                               loops.run("gen", "models"),
                                               loops.run("sync", "--xlsx-path", books[1].name)))

        loops.race("two syncs", lambda i: [["sync", "--xlsx-path", books[i % 2].name],
                                           ["sync", "--xlsx-path", books[(i + 1) % 2].name]],
                   lambda: tree_digest(data), stores, opts.races)
        loops.race("sync/xlsx/gen", lambda i: [["sync", "--xlsx-path", books[i % 2].name], ["xlsx"],
                                               ["gen", "models"]],
                   lambda: tree_digest(data), stores, opts.races)

        if loops.failures:
            print("FAILURES:")
            for failure in loops.failures:
                print("  " + failure)
            return 1
        print("all rounds kept whole versions")
        return 0


if __name__ == "__main__":
    sys.exit(main())
