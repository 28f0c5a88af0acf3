"""`korvel migrations` from the binary against a real PostgreSQL and real Alembic.

Projects are made by `korvel init`; revision files are made by Alembic's own command line and
given small bodies that create one table each, so that upgrades and downgrades can be checked in
the database itself. The interpreter korvel hosts Alembic with is chosen through KORVEL_PYTHON.
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402
from conftest import KORVEL  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database

PYTHON = Path(sys.executable)
ALEMBIC = PYTHON.parent / "alembic"
DEBIAN_PYTHON = Path("/usr/bin/python3")


def debian_has_alembic():
    if not DEBIAN_PYTHON.exists():
        return False
    r = subprocess.run([str(DEBIAN_PYTHON), "-c", "import alembic, sqlalchemy"], capture_output=True)
    return r.returncode == 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- Revision files made by Alembic -------------------------------------------------------------

BODY_UP = '''    op.create_table("t_{rev}", sa.Column("id", sa.Integer, primary_key=True))
'''
BODY_DOWN = '''    op.drop_table("t_{rev}")
'''


@pytest.fixture(scope="session")
def alembic_revisions(tmp_path_factory, korvel_binary):
    """Revision files a -> b -> c made by `alembic revision`, each creating table t_<id>."""
    base = tmp_path_factory.mktemp("alembic-revisions")
    r = subprocess.run([str(korvel_binary), "init"], cwd=base, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    files = {}
    parent = None
    for rev in ("a", "b", "c"):
        args = [str(ALEMBIC), "-c", "alembic/alembic.ini", "revision", "-m", f"create {rev}", "--rev-id", rev]
        r = subprocess.run(args, cwd=base, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        path = next((base / "alembic" / "versions").glob(f"{rev}_*.py"))
        text = path.read_text()
        text = text.replace("def upgrade() -> None:\n", "def upgrade() -> None:\n" + BODY_UP.format(rev=rev), 1)
        text = text.replace("def downgrade() -> None:\n", "def downgrade() -> None:\n" + BODY_DOWN.format(rev=rev), 1)
        assert f"down_revision: Union[str, Sequence[str], None] = {parent!r}" in text or parent is None
        files[rev] = (path.name, text)
        parent = rev
    return files


@pytest.fixture(scope="session")
def korvel_binary():
    return KORVEL


class Mig:
    """A korvel project with an Alembic environment and a database of its own."""

    def __init__(self, korvel, root, pg_server, settings, revisions):
        self.korvel = korvel
        self.root = root
        self.pg = pg_server
        self.settings = settings
        self.revisions = revisions
        self.env = {"KORVEL_PYTHON": str(PYTHON)}
        # Every text korvel printed during the test, debug logs included; searched for passwords.
        self.outputs = []

    @property
    def versions(self):
        return self.root / "alembic" / "versions"

    def add(self, *revs, text=None):
        for rev in revs:
            name, body = self.revisions[rev]
            (self.versions / name).write_text(text or body)

    def write(self, name, text):
        path = self.versions / name
        path.write_text(text)
        return path

    def run(self, *args, env=None):
        full = dict(self.env)
        full.update(env or {})
        r = self.korvel("migrations", *args, cwd=self.root, env=full)
        self.outputs += [r.stdout, r.stderr]
        return r

    def ok(self, *args, env=None):
        r = self.run(*args, env=env)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r

    def sql(self, statement):
        with self.pg.connect(self.settings.database) as conn:
            return conn.execute(statement).fetchall() if statement.lstrip().upper().startswith("SELECT") \
                else conn.execute(statement)

    def applied(self):
        rows = self.sql("SELECT version_num FROM public.alembic_version")
        return [r[0] for r in rows]

    def tables(self):
        rows = self.sql("SELECT tablename FROM pg_tables WHERE schemaname = 'public' AND tablename LIKE 't\\_%'")
        return sorted(r[0] for r in rows)


def write_database(root, settings, **override):
    values = {"host": settings.host, "port": settings.port, "database": settings.database,
              "user": settings.user, "password": settings.password}
    values.update(override)
    lines = ["[database]"]
    for key, value in values.items():
        if value is None:
            continue
        if isinstance(value, int):
            lines.append(f"{key} = {value}")
        else:
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'{key} = "{escaped}"')
    (root / ".korvel" / "config.toml").write_text("\n".join(lines) + "\n", encoding="utf-8")


WRONG_PASSWORD = "Wr0ng-Sekret-Value"
SPECIAL_PASSWORD = "p@ss:w/o%rd#?&=ü"


def password_forms(password):
    """The password as written and as it appears inside a database URL."""
    return {password, quote(password, safe=""), quote_plus(password)}


def assert_no_password_anywhere(mig):
    """No password any test uses is in what korvel printed or in a file it left in the project."""
    forms = set()
    for password in (mig.settings.password, WRONG_PASSWORD, SPECIAL_PASSWORD):
        forms |= password_forms(password)
    for text in mig.outputs:
        found = [form for form in forms if form in text]
        assert not found, f"password form {found} printed:\n{text}"
    config = mig.root / ".korvel" / "config.toml"
    for path in mig.root.rglob("*"):
        if path == config or not path.is_file():
            continue
        data = path.read_bytes()
        found = [form for form in forms if form.encode() in data]
        assert not found, f"password form {found} written to {path}"


def make_mig(korvel, project, server, settings, revisions):
    r = korvel("init", cwd=project)
    assert r.returncode == 0, r.stderr
    write_database(project, settings)
    return Mig(korvel, project, server, settings, revisions)


@pytest.fixture
def mig(korvel, project, pg_server, pg_database, alembic_revisions):
    m = make_mig(korvel, project, pg_server, pg_database, alembic_revisions)
    yield m
    assert_no_password_anywhere(m)


def lines(text):
    return text.strip("\n").splitlines()


# --- The linear chain end to end ----------------------------------------------------------------

def test_abc_upgrade_downgrade_and_every_read_only_view(mig):
    mig.add("a", "b", "c")
    # No alembic_version table yet: nothing is applied.
    assert mig.ok("current").stdout == "<base>\n"
    assert lines(mig.ok("status").stdout) == [
        "DB current: <base>", "Local head: c", "Status: out_of_sync", "Pending:",
        "- a  create a", "- b  create b", "- c [head]  create c"]

    r = mig.ok("upgrade", "--to", "b", "--format", "plain")
    assert "Running upgrade  -> a, create a" in r.stdout
    assert "Running upgrade a -> b, create b" in r.stdout
    assert "-> c" not in r.stdout
    assert lines(r.stderr)[-1] == "Migration upgrade to b completed."
    assert "migrations:upgrade: prepare" in r.stderr
    assert mig.applied() == ["b"] and mig.tables() == ["t_a", "t_b"]

    assert mig.ok("current").stdout == "b\n"
    assert mig.ok("pending").stdout == "- c [head]  create c\n"
    assert lines(mig.ok("history").stdout) == [
        "- a [applied]  create a", "- b [current | applied]  create b", "- c [head]  create c"]
    assert lines(mig.ok("status").stdout) == [
        "DB current: b", "Local head: c", "Status: out_of_sync", "Pending:", "- c [head]  create c"]

    r = mig.ok("downgrade", "--to", "a", "--format", "plain")
    assert "Running downgrade b -> a, create b" in r.stdout
    assert lines(r.stderr)[-1] == "Migration downgrade to a completed."
    assert mig.applied() == ["a"] and mig.tables() == ["t_a"]

    # Without --to the upgrade goes to head and skips the plan check.
    r = mig.ok("upgrade", "--format", "plain")
    assert "Running upgrade b -> c, create c" in r.stdout
    assert lines(r.stderr)[-1] == "Migration upgrade to head completed."
    assert mig.tables() == ["t_a", "t_b", "t_c"]
    assert lines(mig.ok("status").stdout) == ["DB current: c", "Local head: c", "Status: synced", "Pending: none"]
    assert mig.ok("pending").stdout == "No pending migrations.\n"
    assert lines(mig.ok("history").stdout)[-1] == "- c [current | head | applied]  create c"


@pytest.mark.parametrize("args, message", [
    (["upgrade", "--to", "zz"], "Error: Unknown target revision 'zz'"),
    (["downgrade", "--to", "head"], "Error: Unknown target revision 'head'"),
])
def test_unknown_targets_fail_before_the_engine_runs(mig, args, message):
    mig.add("a", "b")
    r = mig.run(*args)
    assert r.returncode == 1
    assert message in r.stderr.splitlines()
    assert mig.tables() == []


def test_command_line_and_configuration_errors(mig):
    r = mig.run()
    assert (r.returncode, r.stderr) == (1, "Error: missing migrations command\n")
    r = mig.run("downgrade")
    assert r.returncode == 2 and "the following arguments are required: --to" in r.stderr
    r = mig.run("create")
    assert r.returncode == 2 and "the following arguments are required: -m/--message" in r.stderr
    config = mig.root / ".korvel" / "config.toml"
    good = config.read_text()
    config.write_text("[database\n")
    r = mig.run("status")
    assert r.returncode == 2 and r.stderr.startswith(f"Error: Invalid config: {config}: ")
    config.write_text('[database]\nhost = "127.0.0.1"\n')
    for sub in ("current", "status", "upgrade"):
        r = mig.run(sub)
        assert r.returncode == 1
        assert r.stderr.endswith(
            "Error: Database configuration is incomplete. Configure [database] in .korvel/config.toml\n"), r.stderr
    config.write_text(good)
    shutil.rmtree(mig.root / "alembic")
    for sub in (["upgrade"], ["history"], ["verify"]):
        r = mig.run(*sub)
        assert r.returncode == 1
        assert r.stderr.endswith("Error: Alembic environment not initialized\n"), r.stderr


def test_two_revisions_on_one_parent_are_a_branched_history(mig):
    mig.add("a", "b")
    name, text = mig.revisions["c"]
    mig.write(name, text.replace("= 'b'", "= 'a'"))
    for sub in (["status"], ["pending"], ["verify"], ["history"], ["upgrade", "--to", "c"]):
        r = mig.run(*sub)
        assert r.returncode == 1, sub
        assert r.stderr.endswith("Error: branched history not supported\n"), (sub, r.stderr)


def test_applied_revision_missing_locally(mig):
    mig.add("a", "b")
    mig.ok("upgrade")
    mig.sql("UPDATE public.alembic_version SET version_num = 'gone'")
    assert mig.ok("current").stdout == "gone\n"
    expected = "Error: Current database revision 'gone' not found in local history\n"
    for sub in (["pending"], ["status"], ["upgrade", "--to", "b"], ["downgrade", "--to", "a"], ["history"]):
        r = mig.run(*sub)
        assert (r.returncode, r.stderr.endswith(expected)) == (1, True), (sub, r.stderr)


def test_version_table_schema_of_the_ini_is_read(mig):
    mig.add("a")
    ini = mig.root / "alembic" / "alembic.ini"
    ini.write_text(ini.read_text().replace("version_table_schema = public", "version_table_schema = audit"))
    mig.sql("CREATE SCHEMA audit")
    mig.ok("upgrade")
    assert mig.sql("SELECT version_num FROM audit.alembic_version") == [("a",)]
    assert mig.ok("current").stdout == "a\n"


def test_messages_from_the_engine_and_from_the_file_scan(mig):
    mig.add("a")
    mig.write("x_plain.py", "revision = 'x'\ndown_revision = 'a'\n\ndef upgrade():\n    pass\n\n"
                            "def downgrade():\n    pass\n")
    # The engine: the docstring's first paragraph, else the id.
    assert lines(mig.ok("pending").stdout) == ["- a  create a", "- x [head]  x"]
    # An incomplete environment: the files alone; the file name is the message, no head is marked.
    (mig.root / "alembic" / "script.py.mako").unlink()
    assert lines(mig.ok("pending").stdout) == ["- a  create a", "- x  x_plain"]


# --- verify ---------------------------------------------------------------------------------------

MANIFEST = '''
# korvel:ssot-manifest:start
ssot_manifest = {{
    "schema_version": 1,
    "schema_fingerprint": "{fingerprint}",
    "snapshot_at": "2024-05-01T10:00:00Z",
    "source": "korvel",
    "generator_version": "0.1.0",
}}
# korvel:ssot-manifest:end

# revision identifiers, used by Alembic.
'''


def with_manifest(text, fingerprint="0" * 64, block=None):
    block = block if block is not None else MANIFEST.format(fingerprint=fingerprint)
    return text.replace("\n# revision identifiers, used by Alembic.\n", block, 1)


def test_verify_no_migrations_legacy_match_and_mismatch(mig):
    # No migrations.
    for strict, code in ((False, 0), (True, 1)):
        r = mig.run("verify", *(["--strict"] if strict else []))
        assert r.returncode == code
        assert r.stdout == ("Warning: no migrations found; lineage cannot be verified. Create a migration to "
                            "establish ssot_manifest provenance.\n")
    # The newest revision has no manifest: legacy.
    mig.add("a", "b")
    legacy = ("Warning: latest revision does not contain a valid ssot_manifest (revision=b). This looks like a "
              "legacy migration; create a reconciliation migration.\n")
    assert (mig.run("verify").returncode, mig.run("verify").stdout) == (0, legacy)
    assert mig.run("verify", "--strict").returncode == 1
    # A manifest with another fingerprint: mismatch.
    name, text = mig.revisions["b"]
    mig.write(name, with_manifest(text))
    r = mig.run("verify")
    assert r.returncode == 0
    m = re.fullmatch(r"Warning: SSOT lineage mismatch detected: current_schema_fingerprint=([0-9a-f]{64}) "
                     r"latest_migration_schema_fingerprint=0{64} \(current_snapshot_at=\S+Z, "
                     r"latest_snapshot_at=2024-05-01T10:00:00Z, revision=b\)\n", r.stdout)
    assert m, r.stdout
    current = m.group(1)
    r = mig.run("verify", "--strict")
    assert r.returncode == 1 and r.stdout.startswith("Error: SSOT lineage mismatch detected: ")
    # The current fingerprint: match, strict or not.
    mig.write(name, with_manifest(text, current))
    for extra in ([], ["--strict"]):
        r = mig.run("verify", *extra)
        assert r.returncode == 0
        assert re.fullmatch(rf"SSOT provenance is synchronized: schema_fingerprint={current} \(snapshot_at=\S+Z, "
                            r"latest_revision=b, latest_snapshot_at=2024-05-01T10:00:00Z\)\n", r.stdout), r.stdout


@pytest.mark.parametrize("block", [
    # Not a literal.
    '\nssot_manifest = dict(schema_version=1)\n\n# revision identifiers, used by Alembic.\n',
    # A literal, but not a mapping.
    '\nssot_manifest = ["schema_version"]\n\n# revision identifiers, used by Alembic.\n',
    # A field missing.
    '\nssot_manifest = {"schema_version": 1, "schema_fingerprint": "x", "snapshot_at": "2024-05-01T10:00:00Z",'
    ' "source": "korvel"}\n\n# revision identifiers, used by Alembic.\n',
    # A snapshot time of the wrong form.
    MANIFEST.format(fingerprint="x").replace("2024-05-01T10:00:00Z", "2024-05-01 10:00"),
    # The file is no valid Python module (the manifest itself is fine).
    MANIFEST.format(fingerprint="x") + "def broken(:\n",
], ids=["call", "list", "missing_field", "bad_snapshot", "syntax_error"])
def test_verify_treats_an_invalid_manifest_as_legacy(mig, block):
    mig.add("a")
    name, text = mig.revisions["a"]
    mig.write(name, with_manifest(text, block=block))
    r = mig.run("verify", "--strict")
    assert r.returncode == 1
    assert r.stdout.startswith("Warning: latest revision does not contain a valid ssot_manifest (revision=a)")


# --- Faults -----------------------------------------------------------------------------------------

def write_script(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


def test_no_interpreter(mig, tmp_path):
    mig.add("a")
    r = mig.run("upgrade", env={"KORVEL_PYTHON": str(tmp_path / "no-such-python")})
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (f"Error: Python interpreter not found: KORVEL_PYTHON is set to "
                                         f"'{tmp_path / 'no-such-python'}', which is not an executable file")
    # Nothing on the PATH either.
    env = {"KORVEL_PYTHON": "", "PATH": str(tmp_path)}
    r = mig.run("upgrade", env=env)
    assert r.returncode == 1 and "Error: Python interpreter not found" in r.stderr
    assert "Traceback" not in r.stderr
    # The read-only views fall back to reading the files.
    assert mig.ok("pending", env=env).stdout == "- a  create a\n"
    assert mig.tables() == []


def test_bridge_that_dies_or_answers_garbage(mig, tmp_path):
    mig.add("a")
    dies = write_script(tmp_path / "dies", "#!/bin/sh\necho 'no luck here' >&2\nexit 3\n")
    garbage = write_script(tmp_path / "garbage", "#!/bin/sh\necho 'Hello from a stranger'\nsleep 30\n")
    r = mig.run("upgrade", env={"KORVEL_PYTHON": str(dies)})
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (f"Error: The Python bridge stopped unexpectedly ({dies}, exit status 3): "
                                         "no luck here")
    r = mig.run("upgrade", env={"KORVEL_PYTHON": str(garbage)})
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == (f"Error: The Python bridge ({garbage}) answered something that is not a "
                                         "bridge message: 'Hello from a stranger'")


def bare_python(directory):
    """The interpreter of a new virtual environment without any package."""
    base = DEBIAN_PYTHON if DEBIAN_PYTHON.exists() else PYTHON
    r = subprocess.run([str(base), "-m", "venv", "--without-pip", str(directory / "venv")],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot create a virtual environment: {r.stderr}")
    return directory / "venv" / "bin" / "python"


@pytest.fixture(scope="session")
def bare_venv(tmp_path_factory):
    return bare_python(tmp_path_factory.mktemp("bare-venv"))


def test_python_without_alembic_names_interpreter_and_packages(mig, bare_venv):
    mig.add("a")
    r = mig.run("upgrade", env={"KORVEL_PYTHON": str(bare_venv)})
    assert r.returncode == 1
    last = r.stderr.splitlines()[-1]
    assert last.startswith(f"Error: Python interpreter {bare_venv} cannot run Alembic: missing packages "
                           "SQLAlchemy, alembic, psycopg (or psycopg2)."), last
    assert f"{bare_venv} -m pip install SQLAlchemy alembic 'psycopg[binary]'" in last
    # The project's own .venv is the interpreter when KORVEL_PYTHON is not set.
    (mig.root / ".venv" / "bin").mkdir(parents=True)
    (mig.root / ".venv" / "bin" / "python").symlink_to(bare_venv)
    r = mig.run("upgrade", env={"KORVEL_PYTHON": ""})
    assert r.returncode == 1
    assert f"Error: Python interpreter {mig.root / '.venv' / 'bin' / 'python'} cannot run Alembic" in r.stderr


@pytest.mark.skipif(not debian_has_alembic(), reason="Debian's python3-alembic is not installed")
def test_debian_alembic_serves_the_read_only_views(mig):
    mig.add("a", "b")
    env = {"KORVEL_PYTHON": str(DEBIAN_PYTHON)}
    mig.ok("upgrade", "--to", "a")
    cache = mig.root / ".korvel" / "output" / "cache" / "alembic-revisions.json"
    assert lines(mig.ok("status", env=env).stdout) == [
        "DB current: a", "Local head: b", "Status: out_of_sync", "Pending:", "- b [head]  create b"]
    # The engine answered (only the engine marks heads, and the cache names the interpreter).
    assert str(DEBIAN_PYTHON) in cache.read_text()
    assert lines(mig.ok("history", env=env).stdout) == ["- a [current | applied]  create a", "- b [head]  create b"]
    r = mig.run("verify", env=env)
    assert r.returncode == 0 and "revision=b" in r.stdout
    # Without a PostgreSQL driver an upgrade says what to install.
    r = mig.run("upgrade", env=env)
    if r.returncode != 0:
        assert "psycopg (or psycopg2)" in r.stderr and str(DEBIAN_PYTHON) in r.stderr


def break_revision_b(mig, tmp_path):
    name, text = mig.revisions["b"]
    mig.write(name, text.replace("def upgrade() -> None:", "def upgrade( -> None:"))
    return {}, ["Alembic in " + str(PYTHON) + " raised SyntaxError", f'File "{mig.versions / name}"']


def no_interpreter(mig, tmp_path):
    missing = tmp_path / "no-such-python"
    return {"KORVEL_PYTHON": str(missing)}, [f"Python interpreter not found: KORVEL_PYTHON is set to '{missing}'"]


def python_without_alembic(mig, tmp_path):
    bare = bare_python(tmp_path)
    return {"KORVEL_PYTHON": str(bare)}, [f"Python interpreter {bare} cannot run Alembic: missing packages"]


def bridge_that_dies(mig, tmp_path):
    dies = write_script(tmp_path / "dies", "#!/bin/sh\necho 'no luck here' >&2\nexit 3\n")
    return {"KORVEL_PYTHON": str(dies)}, [f"The Python bridge stopped unexpectedly ({dies}, exit status 3)"]


@pytest.mark.parametrize("fault", [break_revision_b, no_interpreter, python_without_alembic, bridge_that_dies])
def test_file_scan_fallback_warns_once_on_stderr(mig, tmp_path, fault):
    mig.add("a", "b")
    healthy = mig.ok("pending")
    assert "Warning" not in healthy.stderr
    (mig.root / ".korvel" / "output" / "cache" / "alembic-revisions.json").unlink()
    env, reasons = fault(mig, tmp_path)
    prefix = f"Warning: revisions are read from the files in {mig.versions}: "
    # Standard output is the file scan's (no head marked); the reason is one line on standard error.
    for sub, expected in ((["pending"], "- a  create a\n- b  create b\n"),
                          (["history"], "- a  create a\n- b  create b\n")):
        r = mig.ok(*sub, env=env)
        assert r.stdout == expected
        warnings = [line for line in r.stderr.splitlines() if line.startswith("Warning")]
        assert len(warnings) == 1 and warnings[0].startswith(prefix), r.stderr
        for reason in reasons:
            assert reason in warnings[0], warnings[0]
        assert "Traceback" not in r.stderr


def test_revision_file_with_a_syntax_error(mig):
    mig.add("a", "b")
    name, text = mig.revisions["b"]
    mig.write(name, text.replace("def upgrade() -> None:", "def upgrade( -> None:"))
    r = mig.run("upgrade")
    assert r.returncode == 1
    assert "SyntaxError" in r.stderr and "Traceback" not in r.stderr
    assert mig.tables() == []
    # The read-only views read the files instead.
    assert mig.ok("pending").stdout == "- a  create a\n- b  create b\n"


def test_env_py_that_raises(mig):
    mig.add("a")
    env_py = mig.root / "alembic" / "env.py"
    env_py.write_text(env_py.read_text() + "\nraise RuntimeError('env exploded')\n")
    r = mig.run("upgrade", env={"KORVEL_LOG_LEVEL": "debug"})
    assert r.returncode == 1
    error_lines = [line for line in r.stderr.splitlines() if line.startswith("Error: ")]
    assert error_lines[0] == "Error: RuntimeError: env exploded", r.stderr
    # The traceback is in the debug log, not in the message.
    assert "Traceback (most recent call last)" in r.stderr and "env.py" in r.stderr


def test_refused_connection(mig):
    mig.add("a")
    write_database(mig.root, mig.settings, port=free_port())
    for sub in ("upgrade", "current", "status"):
        r = mig.run(sub, env={"KORVEL_LOG_LEVEL": "debug"})
        assert r.returncode == 1
        error = next(line for line in r.stderr.splitlines() if line.startswith("Error: "))
        assert error.startswith("Error: Database connection failed: "), r.stderr
        assert "refused" in r.stderr.lower()
        assert mig.settings.password not in r.stdout + r.stderr


def test_wrong_password_is_never_shown(mig):
    mig.add("a")
    secret = WRONG_PASSWORD
    write_database(mig.root, mig.settings, password=secret)
    for sub in ("upgrade", "current"):
        r = mig.run(sub, env={"KORVEL_LOG_LEVEL": "debug"})
        assert r.returncode == 1
        assert "Error: Database connection failed: " in r.stderr
        assert "password authentication failed" in r.stderr
        assert secret not in r.stdout + r.stderr


def test_password_with_url_special_characters(mig):
    mig.add("a", "b")
    escaped = SPECIAL_PASSWORD.replace("'", "''")
    mig.sql(f"CREATE ROLE mig_special LOGIN PASSWORD '{escaped}'")
    try:
        mig.sql(f'ALTER DATABASE "{mig.settings.database}" OWNER TO mig_special')
        mig.sql("ALTER SCHEMA public OWNER TO mig_special")
        write_database(mig.root, mig.settings, user="mig_special", password=SPECIAL_PASSWORD)
        debug = {"KORVEL_LOG_LEVEL": "debug"}
        outputs = []
        for sub in (["upgrade", "--to", "a"], ["current"], ["status"], ["upgrade"], ["downgrade", "--to", "a"]):
            r = mig.ok(*sub, env=debug)
            outputs.append(r.stdout + r.stderr)
        assert mig.applied() == ["a"] and mig.tables() == ["t_a"]
        for text in outputs:
            for form in (SPECIAL_PASSWORD, "p%40ss", "ss:w", "o%25rd"):
                assert form not in text
    finally:
        mig.sql(f'ALTER DATABASE "{mig.settings.database}" OWNER TO {mig.settings.user}')
        mig.sql(f"ALTER SCHEMA public OWNER TO {mig.settings.user}")
        mig.sql("DROP OWNED BY mig_special")
        mig.sql("DROP ROLE mig_special")


def test_connection_lost_in_the_middle_of_a_long_upgrade(mig):
    mig.add("a")
    name, text = mig.revisions["b"]
    slow = '    op.execute("SELECT pg_sleep(30)")\n'
    mig.write(name, text.replace("def upgrade() -> None:\n", "def upgrade() -> None:\n" + slow, 1))
    mig.ok("upgrade", "--to", "a")
    proc = subprocess.Popen([str(KORVEL), "migrations", "upgrade"], cwd=mig.root,
                            env={**os.environ, **mig.env}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        # Ends the migration's session from the server side once it is sleeping, as a server going
        # away would.
        for _ in range(100):
            rows = mig.sql("SELECT pid FROM pg_stat_activity WHERE query LIKE '%pg_sleep(30)%' "
                           "AND pid <> pg_backend_pid()")
            if rows:
                break
            subprocess.run(["sleep", "0.1"])
        assert rows, "the slow revision never started"
        mig.sql(f"SELECT pg_terminate_backend({rows[0][0]})")
        out, err = proc.communicate(timeout=60)
        mig.outputs += [out, err]
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 1
    assert any(line.startswith("Error: ") for line in err.splitlines()), err
    assert "Traceback" not in err
    # The whole upgrade ran in one transaction: the database still names a, fully applied.
    assert mig.applied() == ["a"] and mig.tables() == ["t_a"]


SLOW_REVISION = '''"""slow step {n}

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
    op.execute("SELECT pg_sleep(0.2)")
    op.create_table("t_{rev}", sa.Column("id", sa.Integer, primary_key=True))


def downgrade() -> None:
    op.drop_table("t_{rev}")
'''


@pytest.fixture
def crash_server():
    """A PostgreSQL of this test's own, so that stopping it leaves the other tests' server alone."""
    server = _pg.PgServer()
    try:
        server.start()
        yield server
    finally:
        server.stop()


def test_server_stopped_in_the_middle_of_a_long_upgrade(korvel, project, crash_server, alembic_revisions):
    settings = crash_server.create_database("korvel_crash")
    mig = make_mig(korvel, project, crash_server, settings, alembic_revisions)
    order = [f"s{n:02d}" for n in range(12)]
    down = None
    for n, rev in enumerate(order):
        mig.write(f"{rev}_slow_step.py", SLOW_REVISION.format(n=n, rev=rev, down=down, down_doc=down or ""))
        down = rev
    mig.ok("upgrade", "--to", "s01")
    proc = subprocess.Popen([str(KORVEL), "migrations", "upgrade"], cwd=mig.root,
                            env={**os.environ, **mig.env, "KORVEL_LOG_LEVEL": "debug"},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Stop the server once a few of the slow revisions have run.
        seen = 0
        for _ in range(300):
            rows = mig.sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(0.2)%' "
                           "AND pid <> pg_backend_pid()")
            seen += rows[0][0]
            if seen >= 6:
                break
            time.sleep(0.1)
        assert seen >= 6, "the slow revisions never ran"
        crash_server.crash()
        out, err = proc.communicate(timeout=60)
        mig.outputs += [out, err]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 1, (out, err)
    errors = [line for line in err.splitlines() if line.startswith("Error: ")]
    assert len(errors) == 1, err
    assert errors[0].startswith("Error: Database connection failed: "), err
    assert "server closed the connection unexpectedly" in errors[0], err
    assert "Migration upgrade to head completed." not in err

    crash_server.restart()
    applied = mig.applied()
    assert len(applied) == 1 and applied[0] in order
    # The applied revision is whole: its table and every earlier one exist, no later one does.
    assert mig.tables() == sorted(f"t_{rev}" for rev in order[:order.index(applied[0]) + 1])
    assert mig.ok("current").stdout == applied[0] + "\n"
    # Nothing stops the next upgrade.
    mig.ok("upgrade")
    assert mig.applied() == ["s11"] and mig.tables() == sorted(f"t_{rev}" for rev in order)
    assert_no_password_anywhere(mig)


# --- The revision-map cache --------------------------------------------------------------------------

def test_repeat_status_starts_no_python_and_changes_are_seen_at_once(mig, tmp_path):
    mig.add("a", "b")
    calls = tmp_path / "calls.log"
    wrapper = write_script(tmp_path / "python-wrapper",
                           f"#!/bin/sh\necho started >> '{calls}'\nexec '{PYTHON}' \"$@\"\n")
    env = {"KORVEL_PYTHON": str(wrapper)}

    def status_calls():
        before = calls.read_text().count("started") if calls.exists() else 0
        r = mig.ok("status", env=env)
        after = calls.read_text().count("started") if calls.exists() else 0
        return after - before, lines(r.stdout)

    started, out = status_calls()
    assert started == 1 and out[1] == "Local head: b"
    assert status_calls() == (0, out)
    assert mig.ok("history", env=env) and status_calls()[0] == 0

    # An edited file (same size, new message) is seen at once.
    name, text = mig.revisions["b"]
    mig.write(name, text.replace("create b", "CREATE B"))
    started, out = status_calls()
    assert started == 1 and out[-1] == "- b [head]  CREATE B"
    # An added file.
    mig.add("c")
    started, out = status_calls()
    assert started == 1 and out[1] == "Local head: c"
    assert status_calls()[0] == 0
    # A removed file.
    (mig.versions / mig.revisions["c"][0]).unlink()
    started, out = status_calls()
    assert started == 1 and out[1] == "Local head: b"
    # A corrupt cache is ignored and rewritten.
    cache = mig.root / ".korvel" / "output" / "cache" / "alembic-revisions.json"
    cache.write_text("{not json")
    started, out2 = status_calls()
    assert started == 1 and out2 == out
    assert status_calls()[0] == 0
    # Another interpreter does not use the answer of the first.
    mig.ok("status")
    assert str(PYTHON) in cache.read_text()
    assert status_calls()[0] == 1


def test_the_cache_watches_every_version_location(mig, tmp_path):
    ini = mig.root / "alembic" / "alembic.ini"
    text = ini.read_text()
    assert "version_locations = %(here)s/versions\n" in text
    ini.write_text(text.replace("version_locations = %(here)s/versions\n",
                                "version_locations = %(here)s/versions:%(here)s/more\n"))
    more = mig.root / "alembic" / "more"
    more.mkdir()
    mig.add("a")
    name_b, text_b = mig.revisions["b"]
    (more / name_b).write_text(text_b)
    calls = tmp_path / "calls.log"
    wrapper = write_script(tmp_path / "python-wrapper",
                           f"#!/bin/sh\necho started >> '{calls}'\nexec '{PYTHON}' \"$@\"\n")
    env = {"KORVEL_PYTHON": str(wrapper)}

    def pending():
        before = calls.read_text().count("started") if calls.exists() else 0
        r = mig.ok("pending", env=env)
        return calls.read_text().count("started") - before, lines(r.stdout)

    assert pending() == (1, ["- a  create a", "- b [head]  create b"])
    assert pending()[0] == 0
    # Each kind of change in the second location is seen at once.
    (more / name_b).write_text(text_b.replace("create b", "CREATE B"))
    assert pending() == (1, ["- a  create a", "- b [head]  CREATE B"])
    name_c, text_c = mig.revisions["c"]
    (more / name_c).write_text(text_c)
    assert pending() == (1, ["- a  create a", "- b  CREATE B", "- c [head]  create c"])
    assert pending()[0] == 0
    (more / name_c).unlink()
    assert pending() == (1, ["- a  create a", "- b [head]  CREATE B"])


# --- Autogenerate from generated models --------------------------------------------------------------

def test_autogenerated_revision_from_generated_models(mig):
    import json

    data = mig.root / ".korvel" / "data"
    rows = {
        "tables": [{"Schema": "public", "Table": "item", "Domain": "shop", "Description": "",
                    "QualifiedTable": "public.item", "Color": ""}],
        "columns": [{"QualifiedTable": "public.item", "Column": "id", "Type": "integer", "TypeHint": "",
                     "Not NULL": "1", "PK": "1", "Unique": "", "FK": "", "Default": "", "CheckRule": "",
                     "Description": "", "QualifiedColumn": "public.item.id", "Color": ""}],
        "domains": [{"Domain": "shop", "Description": "", "Color": ""}],
        "tech.ref": [{"TableSchema": "public", "BoolList": "1", "Type": "integer", "TypeHint": ""},
                     {"TableSchema": "", "BoolList": "", "Type": "", "TypeHint": ""}],
    }
    for sheet, content in rows.items():
        (data / f"{sheet}.jsonl").write_text("".join(json.dumps(r) + "\n" for r in content))
    r = mig.korvel("gen", "models", cwd=mig.root)
    assert r.returncode == 0, r.stderr
    # Alembic's own command line needs the URL in an ini file; a copy keeps it out of the project's.
    ini = mig.root / "alembic" / "alembic.ini"
    s = mig.settings
    url = f"postgresql+psycopg://{s.user}:{s.password}@{s.host}:{s.port}/{s.database}"
    cli_ini = mig.root / "alembic" / "cli.ini"
    cli_ini.write_text(re.sub(r"(?m)^sqlalchemy\.url = .*$", f"sqlalchemy.url = {url}", ini.read_text()))
    r = subprocess.run([str(ALEMBIC), "-c", str(cli_ini), "revision", "--autogenerate", "-m", "add item",
                        "--rev-id", "auto1"], cwd=mig.root, capture_output=True, text=True)
    cli_ini.unlink()
    assert r.returncode == 0, r.stderr
    assert lines(mig.ok("pending").stdout) == ["- auto1 [head]  add item"]
    r = mig.ok("upgrade")
    assert "Running upgrade  -> auto1, add item" in r.stdout
    assert mig.sql("SELECT to_regclass('public.item') IS NOT NULL") == [(True,)]
    assert lines(mig.ok("status").stdout)[2:] == ["Status: synced", "Pending: none"]
