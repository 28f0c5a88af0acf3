"""A throw-away PostgreSQL server for the end-to-end tests.

`PgServer` creates a cluster with Debian's initdb in a temporary directory, with password
authentication (scram-sha-256), listening on 127.0.0.1 on a free port, started with pg_ctl and
stopped (and removed) afterwards. Running as root (CI), the server runs as the "postgres"
system user, because initdb and postgres refuse to run as root.

Use from pytest:

    from pg_server import pg_server, pg_database   # noqa: F401  (fixtures)

`pg_server` is session-scoped (one server per test run); `pg_database` gives each test a
database of its own and returns its connection settings.
"""
from __future__ import annotations

import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

PG_BIN = Path(os.environ.get("KORVEL_PG_BIN", "/usr/lib/postgresql/15/bin"))
SUPERUSER = "korvel_test"
DEFAULT_DB = "korvel_test"


@dataclass(frozen=True)
class PgSettings:
    host: str
    port: int
    user: str
    password: str
    database: str

    def conninfo(self) -> dict:
        """Keyword arguments for psycopg.connect."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "dbname": self.database}

    def config_toml(self) -> str:
        """The [database] lines of a korvel configuration for this database."""
        return (
            "[database]\n"
            f'host = "{self.host}"\n'
            f"port = {self.port}\n"
            f'database = "{self.database}"\n'
            f'user = "{self.user}"\n'
            f'password = "{self.password}"\n'
        )

    def env(self) -> dict:
        return {"KORVEL_TEST_PG_HOST": self.host, "KORVEL_TEST_PG_PORT": str(self.port),
                "KORVEL_TEST_PG_USER": self.user, "KORVEL_TEST_PG_PASSWORD": self.password,
                "KORVEL_TEST_PG_DB": self.database}


def _as_server_user(args: list[str]) -> list[str]:
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--", *args]
    return args


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    def __init__(self) -> None:
        self.directory = Path(tempfile.mkdtemp(prefix="korvel-pg."))
        self.password = secrets.token_hex(16)
        self.port = 0
        self._options = ""
        self._started = False

    @property
    def settings(self) -> PgSettings:
        return PgSettings("127.0.0.1", self.port, SUPERUSER, self.password, DEFAULT_DB)

    def start(self) -> PgServer:
        data = self.directory / "data"
        pwfile = self.directory / "pwfile"
        os.chmod(self.directory, 0o700)
        pwfile.write_text(self.password)
        os.chmod(pwfile, 0o600)
        if os.geteuid() == 0:
            shutil.chown(self.directory, "postgres", "postgres")
            shutil.chown(pwfile, "postgres", "postgres")
        subprocess.run(
            _as_server_user([str(PG_BIN / "initdb"), "-D", str(data), "-U", SUPERUSER,
                             f"--pwfile={pwfile}", "--auth=scram-sha-256", "--encoding=UTF8",
                             "--locale=C.UTF-8", "--no-sync"]),
            check=True, capture_output=True, text=True,
        )
        pwfile.unlink()
        last_error = ""
        for _ in range(5):
            port = _free_port()
            options = (f"-c listen_addresses=127.0.0.1 -p {port} "
                       f"-c unix_socket_directories={self.directory} "
                       "-c fsync=off -c full_page_writes=off -c synchronous_commit=off")
            result = subprocess.run(
                _as_server_user([str(PG_BIN / "pg_ctl"), "-D", str(data),
                                 "-l", str(self.directory / "server.log"), "-w", "-t", "60",
                                 "-o", options, "start"]),
                check=False, capture_output=True, text=True,
            )
            if result.returncode == 0:
                self.port = port
                self._options = options
                self._started = True
                break
            last_error = result.stderr + result.stdout
        else:
            raise RuntimeError(f"PostgreSQL did not start: {last_error}")
        self.execute(f'CREATE DATABASE "{DEFAULT_DB}"', database="postgres")
        return self

    def _pg_ctl(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            _as_server_user([str(PG_BIN / "pg_ctl"), "-D", str(self.directory / "data"), *args]),
            check=False, capture_output=True, text=True,
        )

    def crash(self) -> None:
        """Stops the server at once, as a power cut would: sessions are cut, nothing is checkpointed."""
        result = self._pg_ctl("-m", "immediate", "-w", "stop")
        if result.returncode != 0:
            raise RuntimeError(f"PostgreSQL did not stop: {result.stderr}{result.stdout}")

    def restart(self) -> None:
        """Starts the server again on its port after `crash`; it recovers from its write-ahead log."""
        result = self._pg_ctl("-l", str(self.directory / "server.log"), "-w", "-t", "60",
                              "-o", self._options, "start")
        if result.returncode != 0:
            raise RuntimeError(f"PostgreSQL did not restart: {result.stderr}{result.stdout}")

    def stop(self) -> None:
        if self._started:
            subprocess.run(
                _as_server_user([str(PG_BIN / "pg_ctl"), "-D", str(self.directory / "data"),
                                 "-m", "fast", "-w", "stop"]),
                check=False, capture_output=True, text=True,
            )
            self._started = False
        shutil.rmtree(self.directory, ignore_errors=True)

    def connect(self, database: str | None = None):
        import psycopg

        settings = self.settings
        info = settings.conninfo()
        info["dbname"] = database or settings.database
        return psycopg.connect(**info, autocommit=True, connect_timeout=10)

    def execute(self, sql: str, database: str | None = None) -> None:
        """Runs trusted SQL (one or more statements) in autocommit mode."""
        with self.connect(database) as conn:
            conn.execute(sql)

    def create_database(self, prefix: str = "korvel_e2e") -> PgSettings:
        name = f"{prefix}_{os.getpid()}_{secrets.token_hex(4)}"
        self.execute(f'CREATE DATABASE "{name}"', database="postgres")
        s = self.settings
        return PgSettings(s.host, s.port, s.user, s.password, name)

    def drop_database(self, name: str) -> None:
        escaped = name.replace('"', '""')
        self.execute(f'DROP DATABASE IF EXISTS "{escaped}" WITH (FORCE)', database="postgres")


@pytest.fixture(scope="session")
def pg_server():
    server = PgServer()
    try:
        server.start()
        yield server
    finally:
        server.stop()


@pytest.fixture
def pg_database(pg_server):
    """A fresh database for one test; its PgSettings."""
    settings = pg_server.create_database()
    try:
        yield settings
    finally:
        # Give server processes of the binary under test a moment to end their sessions.
        for attempt in range(3):
            try:
                pg_server.drop_database(settings.database)
                break
            except Exception:  # noqa: BLE001 - best effort clean-up
                time.sleep(0.2 * (attempt + 1))
