"""Benchmark of the terminal UI's Migrations screen on a project with 500 revisions.

    .venv-test/bin/python bench/bench_tui_migrations.py --korvel build/korvel [--revisions 500] [--runs 5]

Starts a throw-away PostgreSQL (tests/support/pg_server.py), writes a linear chain of revision files
and puts the database at the middle one by writing its version table. In one `korvel tui` session in
a pseudo-terminal it times how long the screen takes to show the status after it is opened (with no
revision cache: the engine reads the files), then, for each run, moves the database to another
revision and times the time from pressing "r" (Refresh) to the status and the history showing that
revision. Prints the open time, the first Refresh and the median of the repeats (target under
100 ms).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

REVISION = '''"""step {n}

Revision ID: {rev}
Revises: {down_text}
"""
from alembic import op
import sqlalchemy as sa

revision = "{rev}"
down_revision = {down}
branch_labels = None
depends_on = None


def upgrade() -> None:
    pass


def downgrade() -> None:
    pass
'''


def rev_id(n):
    return f"r{n:04d}"


def write_revisions(versions, count):
    for n in range(count):
        down = repr(rev_id(n - 1)) if n else "None"
        text = REVISION.format(n=n, rev=rev_id(n), down=down, down_text=rev_id(n - 1) if n else "")
        (versions / f"{rev_id(n)}_step_{n}.py").write_text(text)


def wait_closely(tui, predicate, timeout=60.0):
    """Reads the terminal in small steps and returns as soon as `predicate` holds: the driver's own
    wait reads in 50 ms slices, too coarse for what is measured here."""
    import select

    end = time.perf_counter() + timeout
    while time.perf_counter() < end:
        ready, _, _ = select.select([tui.master], [], [], 0.002)
        if ready:
            data = os.read(tui.master, 65536)
            if not data:
                break
            tui.stream.feed(data)
            if predicate(tui):
                return
    raise SystemExit("the screen did not show the new status; screen:\n" + tui.text())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvel", default=str(HERE.parent / "build" / "korvel"))
    parser.add_argument("--revisions", type=int, default=500)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    korvel = Path(args.korvel).resolve()
    os.environ["KORVEL_BIN"] = str(korvel)  # the driver's binary

    import subprocess

    from pg_server import PgServer
    from tui_driver import TuiSession

    server = PgServer().start()
    try:
        settings = server.create_database("korvel_bench")
        with tempfile.TemporaryDirectory(prefix="korvel-bench-mig.") as tmp:
            root = Path(tmp)
            subprocess.run([str(korvel), "init"], cwd=root, check=True, capture_output=True)
            (root / ".korvel" / "config.toml").write_text(settings.config_toml(), encoding="utf-8")
            versions = root / "alembic" / "versions"
            write_revisions(versions, args.revisions)

            def put_database_at(n):
                server.execute("CREATE TABLE IF NOT EXISTS alembic_version (version_num varchar(32) PRIMARY KEY)",
                               database=settings.database)
                server.execute(f"DELETE FROM alembic_version; INSERT INTO alembic_version VALUES ('{rev_id(n)}')",
                               database=settings.database)

            middle = args.revisions // 2
            put_database_at(middle)
            env = {"KORVEL_PYTHON": sys.executable}
            with TuiSession(root, 120, 40, env=env, timeout=120) as tui:
                tui.wait_for("Navigation")
                start = time.perf_counter()
                tui.press("m")
                tui.wait_for(f"DB current: {rev_id(middle)}")
                tui.wait_until(lambda s: "Lineage: loading" not in s.text(), "the lineage")
                opened = time.perf_counter() - start

                times = []
                for run in range(args.runs + 1):
                    n = middle - 1 - run
                    put_database_at(n)
                    tui.pump(0.3)
                    start = time.perf_counter()
                    tui.press("r")
                    wait_closely(tui, lambda s: f"DB current: {rev_id(n)}" in s.text()
                                 and f"Pending: {args.revisions - n - 1}" in s.text())
                    times.append(time.perf_counter() - start)
    finally:
        server.stop()

    ms = [t * 1000 for t in times]
    print(f"revisions: {args.revisions}")
    print(f"open (no revision cache): {opened * 1000:.0f} ms")
    print(f"refresh first: {ms[0]:.0f} ms")
    print(f"refresh repeat: median {statistics.median(ms[1:]):.0f} ms, "
          f"min {min(ms[1:]):.0f} ms, max {max(ms[1:]):.0f} ms over {len(ms) - 1} runs")


if __name__ == "__main__":
    main()
