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


def timed(args, cwd, env):
    start = time.perf_counter()
    r = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, args))} failed:\n{r.stdout}\n{r.stderr}")
    return elapsed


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
        cache = root / ".korvel" / "cache" / "alembic-revisions.json"
        cli = [alembic, "-c", "alembic/cli.ini"]
        mig = [korvel, "migrations"]

        def reset_database():
            server.drop_database(settings.database)
            server.execute(f'CREATE DATABASE "{settings.database}"', database="postgres")

        results = {name: [] for name in (
            "korvel history (first)", "korvel history (repeat)", "alembic history",
            "korvel status (first)", "korvel status (repeat)", "alembic current + heads",
            "korvel upgrade (500)", "alembic upgrade head (500)")}
        for _ in range(options.rounds):
            cache.unlink(missing_ok=True)
            results["korvel history (first)"].append(timed(mig + ["history"], root, env))
            results["korvel history (repeat)"].append(timed(mig + ["history"], root, env))
            results["alembic history"].append(timed(cli + ["history"], root, env))
            cache.unlink(missing_ok=True)
            results["korvel status (first)"].append(timed(mig + ["status"], root, env))
            results["korvel status (repeat)"].append(timed(mig + ["status"], root, env))
            results["alembic current + heads"].append(
                timed(cli + ["current"], root, env) + timed(cli + ["heads"], root, env))
            reset_database()
            results["korvel upgrade (500)"].append(timed(mig + ["upgrade"], root, env))
            reset_database()
            results["alembic upgrade head (500)"].append(timed(cli + ["upgrade", "head"], root, env))

        median = {name: statistics.median(values) for name, values in results.items()}
        print(f"{REVISIONS} linear revisions, {options.rounds} rounds, median wall time of a fresh process")
        for name, value in median.items():
            print(f"  {name:<30} {value * 1000:9.1f} ms")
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
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
