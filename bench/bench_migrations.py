#!/usr/bin/env python3
"""`korvel migrations` next to Alembic's own command line on 500 linear revisions.

Starts a throw-away PostgreSQL (tests/support/pg_server.py), makes a project with `korvel init`,
writes 500 revisions in the form `alembic revision` gives them (each creates one table), and
times, side by side in one run and as fresh processes:

  korvel migrations history (first call: no revision-map cache; repeat call)  vs  alembic history
  korvel migrations status  (first call; repeat call)        vs  alembic current + alembic heads
  korvel migrations upgrade (all 500)                         vs  alembic upgrade head

Run with the test environment's interpreter (it needs psycopg, alembic and SQLAlchemy):

    /work/main/.venv-test/bin/python bench/bench_migrations.py [--korvel build/korvel] [--rounds 3]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
import pg_server  # noqa: E402

REVISIONS = 500

TEMPLATE = '''"""step {n}

Revision ID: {rev}
Revises: {down_doc}
Create Date: 2024-01-01 00:00:00.000000

"""
from typing import Sequence, Union

from alembic import op
import sqlalchemy as sa


# revision identifiers, used by Alembic.
revision: str = {rev!r}
down_revision: Union[str, Sequence[str], None] = {down!r}
branch_labels: Union[str, Sequence[str], None] = None
depends_on: Union[str, Sequence[str], None] = None


def upgrade() -> None:
    op.create_table("bench_{n}", sa.Column("id", sa.Integer, primary_key=True))


def downgrade() -> None:
    op.drop_table("bench_{n}")
'''


def make_project(korvel, root, settings):
    subprocess.run([korvel, "init"], cwd=root, check=True, capture_output=True)
    (root / ".korvel" / "config.toml").write_text(
        "[database]\n"
        f'host = "{settings.host}"\nport = {settings.port}\ndatabase = "{settings.database}"\n'
        f'user = "{settings.user}"\npassword = "{settings.password}"\n')
    versions = root / "alembic" / "versions"
    down = None
    for n in range(REVISIONS):
        rev = f"r{n:04d}"
        (versions / f"{rev}_step_{n}.py").write_text(
            TEMPLATE.format(n=n, rev=rev, down=down, down_doc=down or ""))
        down = rev
    # Alembic's command line reads the URL from its ini file; korvel's stays without it.
    ini = (root / "alembic" / "alembic.ini").read_text()
    url = (f"postgresql+psycopg://{settings.user}:{settings.password}@{settings.host}:{settings.port}/"
           f"{settings.database}")
    lines = [f"sqlalchemy.url = {url}" if line.startswith("sqlalchemy.url") else line for line in ini.splitlines()]
    (root / "alembic" / "cli.ini").write_text("\n".join(lines) + "\n")


CPU = {}


def timed(args, cwd, env):
    """Wall time of one fresh process; its CPU time (with its children's) is added to CPU[args]."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    r = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, args))} failed:\n{r.stdout}\n{r.stderr}")
    timed.cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return elapsed


def measure(results, cpu, name, *runs):
    """Adds the summed wall and CPU times of `runs` (callables that each run one process)."""
    wall = total_cpu = 0.0
    for run in runs:
        wall += run()
        total_cpu += timed.cpu
    results[name].append(wall)
    cpu[name].append(total_cpu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvel", default=str(REPO / "build" / "korvel"))
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    korvel = str(Path(options.korvel).resolve())
    alembic = str(Path(sys.executable).parent / "alembic")
    env = dict(os.environ, KORVEL_PYTHON=sys.executable)
    env.pop("KORVEL_LOG_LEVEL", None)

    server = pg_server.PgServer().start()
    work = Path(tempfile.mkdtemp(prefix="korvel-bench-mig."))
    try:
        settings = server.create_database("bench_mig")
        root = work / "proj"
        root.mkdir()
        make_project(korvel, root, settings)
        cache = root / ".korvel" / "output" / "cache" / "alembic-revisions.json"
        cli = [alembic, "-c", "alembic/cli.ini"]
        mig = [korvel, "migrations"]

        def reset_database():
            server.drop_database(settings.database)
            server.execute(f'CREATE DATABASE "{settings.database}"', database="postgres")

        results = {name: [] for name in (
            "korvel history (first)", "korvel history (repeat)", "alembic history",
            "korvel status (first)", "korvel status (repeat)", "alembic current + heads",
            "korvel upgrade (500)", "alembic upgrade head (500)")}
        cpu = {name: [] for name in results}
        for _ in range(options.rounds):
            cache.unlink(missing_ok=True)
            measure(results, cpu, "korvel history (first)", lambda: timed(mig + ["history"], root, env))
            # A cache kept elsewhere would make every later "first" call a repeat call.
            if not cache.exists():
                raise SystemExit(f"the revision-map cache was not written to {cache}")
            measure(results, cpu, "korvel history (repeat)", lambda: timed(mig + ["history"], root, env))
            measure(results, cpu, "alembic history", lambda: timed(cli + ["history"], root, env))
            cache.unlink(missing_ok=True)
            measure(results, cpu, "korvel status (first)", lambda: timed(mig + ["status"], root, env))
            measure(results, cpu, "korvel status (repeat)", lambda: timed(mig + ["status"], root, env))
            measure(results, cpu, "alembic current + heads", lambda: timed(cli + ["current"], root, env),
                    lambda: timed(cli + ["heads"], root, env))
            reset_database()
            measure(results, cpu, "korvel upgrade (500)", lambda: timed(mig + ["upgrade"], root, env))
            reset_database()
            measure(results, cpu, "alembic upgrade head (500)", lambda: timed(cli + ["upgrade", "head"], root, env))

        median = {name: statistics.median(values) for name, values in results.items()}
        median_cpu = {name: statistics.median(values) for name, values in cpu.items()}
        print(f"{REVISIONS} linear revisions, {options.rounds} rounds, medians of fresh processes "
              "(CPU: user + system of the process and its children, e.g. Python; not the server's)")
        print(f"  {'':<30} {'wall':>9}    {'CPU':>9}")
        for name, value in median.items():
            print(f"  {name:<30} {value * 1000:9.1f} ms {median_cpu[name] * 1000:9.1f} ms")
        print("Ratios:")
        print(f"  history first / alembic history      {median['korvel history (first)'] / median['alembic history']:.2f}")
        print(f"  alembic history / history repeat     "
              f"{median['alembic history'] / median['korvel history (repeat)']:.1f}x")
        print(f"  status first / alembic current+heads "
              f"{median['korvel status (first)'] / median['alembic current + heads']:.2f}")
        print(f"  alembic current+heads / status repeat "
              f"{median['alembic current + heads'] / median['korvel status (repeat)']:.1f}x")
        print(f"  korvel upgrade / alembic upgrade     "
              f"{median['korvel upgrade (500)'] / median['alembic upgrade head (500)']:.2f}")
        print(f"  CPU: history first / alembic history "
              f"{median_cpu['korvel history (first)'] / median_cpu['alembic history']:.2f}, "
              f"status first / alembic current+heads "
              f"{median_cpu['korvel status (first)'] / median_cpu['alembic current + heads']:.2f}")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
