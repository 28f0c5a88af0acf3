"""The user's data survives failed, killed and concurrent runs of the commands that write it."""
import fcntl
import hashlib
import os
import random
import signal
import subprocess
import threading
import time
import zipfile
from pathlib import Path

import pytest
from openpyxl import load_workbook

from conftest import KORVEL, REPO
from test_sync import data_dir, init, minimal_project, seed_store, snapshot, sync, write_jsonl, xlsx, xlsx_path

LOCKED = "Error: another korvel command is changing this project"


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def tree_digest(root):
    """One checksum over every file below `root`: names and contents."""
    h = hashlib.sha256()
    root = Path(root)
    for p in sorted(root.rglob("*")):
        if p.is_file() and "__pycache__" not in p.parts:
            h.update(str(p.relative_to(root)).encode() + b"\0" + p.read_bytes() + b"\0")
    return h.hexdigest()


def leftovers(folder):
    """Staging files and folders a run left beside what it writes."""
    return sorted(p.name for p in Path(folder).iterdir() if p.name.endswith(".tmp"))


class HeldLock:
    """Holds the project's writer lock from this test process, as another korvel would."""

    def __init__(self, project):
        self.path = project / ".korvel"

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def demo_project(korvel, project):
    """The demo schema, synced once from its own workbook: xlsx and sync now keep it as it is."""
    init(korvel, project)
    subprocess.run(["python3", str(REPO / "examples" / "make_demo_data.py"), str(project)], check=True,
                   capture_output=True)
    xlsx(korvel, project)
    assert korvel("sync", cwd=project).returncode == 0
    return xlsx(korvel, project)


# ---- a failed xlsx keeps the previous workbook ------------------------------------------------

def test_failed_xlsx_keeps_the_workbook_and_the_next_sync_keeps_the_store(korvel, project):
    book = demo_project(korvel, project)
    before_book, before_store = digest(book), snapshot(project)
    tables = data_dir(project) / "tables.jsonl"
    text = tables.read_text(encoding="utf-8")
    tables.write_text(text + "<<<<<<< HEAD\n", encoding="utf-8")

    r = korvel("xlsx", cwd=project)
    assert r.returncode == 1
    assert "Error generating XLSX: Invalid JSON in" in r.stderr and "tables.jsonl" in r.stderr
    assert digest(book) == before_book
    assert leftovers(book.parent) == []

    tables.write_text(text, encoding="utf-8")
    r = sync(korvel, project)
    assert r.returncode == 0, r.stderr
    assert snapshot(project) == before_store


def test_text_too_long_for_a_cell_names_sheet_row_and_column(korvel, project):
    book = minimal_project(korvel, project)
    before = digest(book)
    tables = data_dir(project) / "tables.jsonl"
    rows = [__import__("json").loads(line) for line in tables.read_text(encoding="utf-8").splitlines()]
    rows[1]["Description"] = "x" * 40000
    write_jsonl(tables, rows)

    r = korvel("xlsx", cwd=project)
    assert r.returncode == 1
    assert "sheet 'tables', row 3, column D" in r.stderr, r.stderr
    assert "40000 characters is longer than a cell holds (32767)" in r.stderr
    assert digest(book) == before
    assert leftovers(book.parent) == []


def test_sync_refuses_a_workbook_without_tables_when_the_store_has_some(korvel, project):
    minimal_project(korvel, project)
    before = snapshot(project)
    r = korvel("xlsx", "--template", cwd=project)
    assert r.returncode == 0, r.stderr

    r = korvel("sync", cwd=project)
    assert r.returncode == 1
    assert "Error syncing data: The workbook" in r.stderr
    assert "holds no tables or columns" in r.stderr and "Nothing was changed" in r.stderr
    assert snapshot(project) == before

    # A store that really is empty takes the empty workbook.
    for f in data_dir(project).glob("*.jsonl"):
        f.unlink()
    r = korvel("sync", cwd=project)
    assert "Data synced to" in r.stdout, r.stderr


def test_a_fresh_project_round_trips(korvel, project):
    init(korvel, project)
    assert korvel("xlsx", cwd=project).returncode == 0
    r = korvel("sync", cwd=project)
    assert r.returncode == 0, r.stdout + r.stderr


# ---- sheets that would share a file -----------------------------------------------------------

def test_two_sheets_stored_under_one_file_name_fail_and_keep_the_store(korvel, project):
    book = minimal_project(korvel, project)
    before = snapshot(project)
    wb = load_workbook(book)
    for name in ("My Notes", "My_Notes"):
        ws = wb.create_sheet(name)
        ws.append(["Note"])
        ws.append([f"from {name}"])
    wb.save(book)

    r = korvel("sync", cwd=project)
    assert r.returncode == 1
    assert "Sheets 'My Notes' and 'My_Notes' would both be stored as 'My_Notes.jsonl'" in r.stderr, r.stderr
    assert snapshot(project) == before


# ---- links ------------------------------------------------------------------------------------

def test_a_linked_workbook_is_replaced_at_its_target(korvel, project, tmp_path):
    book = minimal_project(korvel, project)
    elsewhere = tmp_path / "shared" / "schema.xlsx"
    elsewhere.parent.mkdir()
    book.rename(elsewhere)
    book.symlink_to(elsewhere)
    seed_store(project, tables=5)

    assert korvel("xlsx", cwd=project).returncode == 0
    assert book.is_symlink() and book.resolve() == elsewhere.resolve()
    assert len(load_workbook(elsewhere)["tables"]["B"]) > 5
    assert leftovers(elsewhere.parent) == [] and leftovers(book.parent) == []


def table_count(book):
    """Rows of the tables sheet in a workbook that must open whole."""
    with zipfile.ZipFile(book) as z:
        assert z.testzip() is None
    wb = load_workbook(book, read_only=True)
    return sum(1 for row in wb["tables"].iter_rows(min_row=2, values_only=True) if row[1])


# ---- killed runs ------------------------------------------------------------------------------

def test_stale_staging_of_a_dead_run_goes_and_a_live_ones_stays(korvel, project):
    book = minimal_project(korvel, project)
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = book.parent / f".schema.xlsx.korvel-{dead.pid}-0badc0de.tmp"
    live = book.parent / f".schema.xlsx.korvel-{os.getpid()}-0badc0de.tmp"
    stale.write_bytes(b"partial")
    live.write_bytes(b"in progress")

    assert korvel("xlsx", cwd=project).returncode == 0
    assert not stale.exists()
    assert live.exists()


def test_killed_xlsx_leaves_the_old_or_the_new_workbook(korvel, project):
    init(korvel, project)
    seed_store(project, tables=400)
    book = xlsx(korvel, project)
    assert table_count(book) == 400
    seed_store(project, tables=401)
    t0 = time.monotonic()
    xlsx(korvel, project)
    duration = time.monotonic() - t0

    rng = random.Random(42)
    for i in range(20):
        seed_store(project, tables=400 + i % 2)
        proc = subprocess.Popen([str(KORVEL), "xlsx"], cwd=project, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration * 1.2))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        assert table_count(book) in (400, 401), f"round {i}: the workbook is neither the old nor the new one"
    xlsx(korvel, project)
    assert leftovers(book.parent) == []


# ---- one writer at a time ---------------------------------------------------------------------

WRITERS = [
    ("xlsx",),
    ("sync",),
    ("gen", "models"),
    ("init", "--repair"),
]


@pytest.mark.parametrize("command", WRITERS, ids=lambda c: " ".join(c))
def test_a_writer_refuses_while_another_holds_the_project(korvel, project, command):
    book = demo_project(korvel, project)
    before_store, before_book = snapshot(project), digest(book)
    with HeldLock(project):
        r = korvel(*command, cwd=project, env={"KORVEL_LOCK_WAIT": "0.3"})
        assert r.returncode == 1, r.stdout + r.stderr
        assert LOCKED in r.stderr
        # Readers are not blocked.
        assert korvel("validate", cwd=project).returncode == 0
    assert snapshot(project) == before_store and digest(book) == before_book
    assert not (project / ".korvel" / "output" / "models").exists()


def test_a_writer_waits_for_a_short_hold(korvel, project):
    demo_project(korvel, project)
    lock = HeldLock(project).__enter__()
    threading.Timer(0.4, lock.__exit__).start()
    r = korvel("sync", cwd=project)
    assert r.returncode == 0, r.stderr


def big_books(korvel, project, tables):
    """Two workbooks of one valid project that differ in every table's description."""
    init(korvel, project)
    books, states = [], []
    for tag in ("A", "B"):
        subprocess.run(["python3", str(REPO / "bench" / "gen_synthetic_project.py"), str(project),
                        "--tables", str(tables)], check=True, capture_output=True)
        for f in data_dir(project).glob("*.jsonl"):
            f.write_text(f.read_text(encoding="utf-8").replace("Синтетическая таблица", f"Таблица {tag}"), encoding="utf-8")
        path = xlsx(korvel, project)
        target = project / f"book_{tag}.xlsx"
        target.write_bytes(path.read_bytes())
        books.append(target)
    for book in books:
        assert korvel("sync", "--xlsx-path", book.name, cwd=project).returncode == 0
        states.append(snapshot(project))
    assert states[0] != states[1]
    return books, states


def start(project, *args, wait="0"):
    env = dict(os.environ, KORVEL_LOCK_WAIT=wait)
    return subprocess.Popen([str(KORVEL), *args], cwd=project, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finished(proc):
    """Whether the run did its work; a run that did not must have been refused by the lock."""
    out, err = proc.communicate(timeout=120)
    did = proc.returncode == 0
    assert did or LOCKED in err, out + err
    return did


def test_two_syncs_at_once_end_with_one_whole_store(korvel, project):
    books, states = big_books(korvel, project, 300)
    refused = 0
    for i in range(20):
        a, b = start(project, "sync", "--xlsx-path", books[0].name), start(project, "sync", "--xlsx-path", books[1].name)
        done = [finished(a), finished(b)]
        refused += done.count(False)
        assert snapshot(project) in states, f"round {i}: the store mixes two workbooks"
        assert leftovers(project / ".korvel") == [] and leftovers(data_dir(project)) == []
    assert refused > 0


def test_sync_racing_xlsx_and_gen_models_never_mixes(korvel, project):
    books, states = big_books(korvel, project, 200)
    book = xlsx_path(project)
    for i in range(10):
        procs = [start(project, "sync", "--xlsx-path", books[i % 2].name), start(project, "xlsx"),
                 start(project, "gen", "models")]
        for proc in procs:
            finished(proc)
        assert snapshot(project) in states, f"round {i}: the store mixes two workbooks"
        assert load_workbook(book, read_only=True).sheetnames
        assert leftovers(project / ".korvel") == [] and leftovers(book.parent) == []
