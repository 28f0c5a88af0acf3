#!/usr/bin/env python3
"""`korvel migrations create --autogenerate` next to `alembic revision --autogenerate` alone.

Starts a throw-away PostgreSQL (tests/support/pg_server.py), writes the synthetic project
(bench/gen_synthetic_project.py, 5,000 tables by default), generates its models with
`korvel gen models`, and then, against the same empty database and in one run, times:

  alembic revision --autogenerate   (Alembic's own command line, URL in a copy of the ini file)
  the same with Python's cyclic garbage collector off, as korvel's bridge runs it
  korvel migrations create --autogenerate   (engine + rewrite hook + post-processing)

and prints the post-processing time korvel logs on its own. Each created revision is removed
before the next run, so both compare the same models with the same empty database.

    /work/main/.venv-test/bin/python bench/bench_migrations_create.py [--korvel build/korvel]
        [--tables 5000] [--rounds 1]
"""
import argparse
import os
import re
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
import pg_server  # noqa: E402


def run(args, cwd, env):
    start = time.perf_counter()
    r = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, args))} failed:\n{r.stdout}\n{r.stderr[-4000:]}")
    return elapsed, r


def clear_versions(root):
    for path in (root / "alembic" / "versions").glob("*.py"):
        path.unlink()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvel", default=str(REPO / "build" / "korvel"))
    parser.add_argument("--tables", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=1)
    options = parser.parse_args()
    korvel = str(Path(options.korvel).resolve())
    alembic = str(Path(sys.executable).parent / "alembic")
    env = dict(os.environ, KORVEL_PYTHON=sys.executable)
    env.pop("KORVEL_LOG_LEVEL", None)

    server = pg_server.PgServer().start()
    work = Path(tempfile.mkdtemp(prefix="korvel-bench-create."))
    try:
        settings = server.create_database("bench_create")
        root = work / "proj"
        root.mkdir()
        subprocess.run([korvel, "init"], cwd=root, check=True, capture_output=True)
        subprocess.run([sys.executable, str(REPO / "bench" / "gen_synthetic_project.py"), str(root),
                        "--tables", str(options.tables)], check=True, capture_output=True)
        (root / ".korvel" / "config.toml").write_text(settings_toml(settings))
        run([korvel, "gen", "models"], root, env)
        url = (f"postgresql+psycopg://{settings.user}:{settings.password}@{settings.host}:{settings.port}/"
               f"{settings.database}")
        ini = (root / "alembic" / "alembic.ini").read_text()
        lines = [f"sqlalchemy.url = {url}" if line.startswith("sqlalchemy.url") else line
                 for line in ini.splitlines()]
        (root / "alembic" / "cli.ini").write_text("\n".join(lines) + "\n")

        no_gc = [sys.executable, "-c", "import gc, sys; gc.disable(); from alembic.config import main; "
                 "sys.exit(main(prog='alembic'))"]
        times = {"alembic revision --autogenerate": [], "alembic revision --autogenerate, gc off": [],
                 "korvel migrations create --autogenerate": []}
        post = []
        debug_env = dict(env, KORVEL_LOG_LEVEL="debug")
        for _ in range(options.rounds):
            clear_versions(root)
            elapsed, _ = run([alembic, "-c", "alembic/cli.ini", "revision", "--autogenerate", "-m", "bench"],
                             root, env)
            times["alembic revision --autogenerate"].append(elapsed)
            clear_versions(root)
            elapsed, _ = run([*no_gc, "-c", "alembic/cli.ini", "revision", "--autogenerate", "-m", "bench"], root, env)
            times["alembic revision --autogenerate, gc off"].append(elapsed)
            clear_versions(root)
            elapsed, r = run([korvel, "migrations", "create", "-m", "bench", "--autogenerate"], root, debug_env)
            times["korvel migrations create --autogenerate"].append(elapsed)
            found = re.search(r"revision post-processing took ([0-9.]+) s", r.stderr)
            post.append(float(found.group(1)) if found else float("nan"))
        [revision] = list((root / "alembic" / "versions").glob("*.py"))
        creates = revision.read_text().count("op.create_table(")

        print(f"{options.tables} tables, empty database, {options.rounds} round(s); "
              f"the revision korvel wrote creates {creates} tables")
        for name, values in times.items():
            print(f"  {name:58s} {statistics.median(values):8.2f} s")
        korvel_time = statistics.median(times["korvel migrations create --autogenerate"])
        for name in ("alembic revision --autogenerate", "alembic revision --autogenerate, gc off"):
            print(f"  {'ratio korvel / ' + name:58s} {korvel_time / statistics.median(times[name]):8.2f}")
        print(f"  {'post-processing (inside korvel)':58s} {statistics.median(post):8.2f} s")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def settings_toml(s):
    return (f'[database]\nhost = "{s.host}"\nport = {s.port}\ndatabase = "{s.database}"\n'
            f'user = "{s.user}"\npassword = "{s.password}"\n')


if __name__ == "__main__":
    main()
