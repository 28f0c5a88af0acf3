"""The test PostgreSQL that the database suites run against."""
import sys
from pathlib import Path

import psycopg
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg

# The server fixtures, for this module.
pg_server = _pg.pg_server
pg_database = _pg.pg_database


def test_server_requires_the_password(pg_database):
    with psycopg.connect(**pg_database.conninfo(), connect_timeout=10) as conn:
        assert conn.execute("SELECT current_database()").fetchone()[0] == pg_database.database
        method = conn.execute(
            "SELECT setting FROM pg_settings WHERE name = 'password_encryption'").fetchone()[0]
        assert method == "scram-sha-256"
    wrong = dict(pg_database.conninfo(), password="not-the-password")
    with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
        psycopg.connect(**wrong, connect_timeout=10)


def test_each_test_gets_a_database_of_its_own(pg_server, pg_database):
    with pg_server.connect(pg_database.database) as conn:
        conn.execute("CREATE TABLE t (id integer)")
    with pg_server.connect() as conn:
        tables = conn.execute(
            "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = 't'"
        ).fetchone()[0]
    assert tables == 0
    assert f'port = {pg_database.port}' in pg_database.config_toml()
