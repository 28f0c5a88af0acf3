"""`korvel tui`: the Migrations screen driven as a user would, in a pseudo-terminal read through pyte,
against a throw-away PostgreSQL and real Alembic. Revisions are made by Alembic's own command line;
what the screen shows is checked against the database and the job logs."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tui_driver import TuiSession

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import pg_server as _pg  # noqa: E402

pg_server = _pg.pg_server
pg_database = _pg.pg_database

PYTHON = Path(sys.executable)
ALEMBIC = PYTHON.parent / "alembic"
ENV = {"KORVEL_PYTHON": str(PYTHON)}

# Each revision creates one table, so that upgrades and downgrades show in the database.
BODY_UP = '    op.create_table("t_{rev}", sa.Column("id", sa.Integer, primary_key=True))\n'
BODY_DOWN = '    op.drop_table("t_{rev}")\n'
SLOW_UP = '    op.execute("SELECT pg_sleep(4)")\n'


class Project:
    """A korvel project with an Alembic environment and a database of its own."""

    def __init__(self, korvel, root, server, settings):
        self.korvel = korvel
        self.root = root
        self.server = server
        self.settings = settings

    @property
    def versions(self):
        return self.root / "alembic" / "versions"

    def revision(self, rev, message, parent=None, body_up=None):
        args = [str(ALEMBIC), "-c", "alembic/alembic.ini", "revision", "-m", message, "--rev-id", rev]
        if parent is not None:
            # Alembic's --head names the parent: a second child of one revision makes a branch.
            args += ["--head", parent, "--splice"]
        r = subprocess.run(args, cwd=self.root, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        path = next(self.versions.glob(f"{rev}_*.py"))
        text = path.read_text()
        up = (body_up or "") + BODY_UP.format(rev=rev)
        text = text.replace("def upgrade() -> None:\n", "def upgrade() -> None:\n" + up, 1)
        text = text.replace("def downgrade() -> None:\n", "def downgrade() -> None:\n" + BODY_DOWN.format(rev=rev), 1)
        path.write_text(text)
        return path

    def migrations(self, *args):
        r = self.korvel("migrations", *args, cwd=self.root, env=ENV)
        assert r.returncode == 0, (args, r.stdout, r.stderr)
        return r.stdout

    def applied(self):
        with self.server.connect(self.settings.database) as conn:
            try:
                return [row[0] for row in conn.execute("SELECT version_num FROM public.alembic_version").fetchall()]
            except Exception:  # noqa: BLE001  (no version table: nothing applied)
                return []

    def logs(self):
        """The job logs, oldest first, as (meta, result) pairs."""
        out = []
        logs = self.root / ".korvel" / "output" / "logs"
        for path in sorted(logs.glob("*.jsonl"), key=lambda p: p.stat().st_mtime) if logs.exists() else []:
            records = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
            meta = next(r for r in records if r["type"] == "meta")
            result = next((r for r in records if r["type"] == "result"), None)
            out.append((meta, result, records))
        return out


@pytest.fixture
def proj(korvel, project, pg_server, pg_database):
    r = korvel("init", cwd=project)
    assert r.returncode == 0, r.stderr
    (project / ".korvel" / "config.toml").write_text(pg_database.config_toml(), encoding="utf-8")
    return Project(korvel, project, pg_server, pg_database)


@pytest.fixture
def abc(proj):
    """Revisions a -> b -> c, the database at b."""
    proj.revision("a", "create accounts")
    proj.revision("b", "add users table")
    proj.revision("c", "create orders")
    proj.migrations("upgrade", "--to", "b")
    return proj


def open_migrations(tui, ready="DB current: "):
    tui.wait_for("Navigation")
    tui.press("m")
    tui.wait_for("Lineage: ")
    return tui.wait_for(ready, timeout=60)


def table_rows(tui):
    """(state, revision, message) of the history table's rows as shown."""
    rows = []
    for line in tui.lines():
        parts = line.split()
        for i, word in enumerate(parts):
            if word in ("applied", "current", "pending") and i + 1 < len(parts):
                rows.append((word, parts[i + 1], " ".join(parts[i + 2:]).rstrip("│ ").strip()))
                break
    return rows


def click_text(tui, text, line_with=None):
    """Clicks `text`, on the first line that also holds `line_with` when given (a button's row)."""
    for y, line in enumerate(tui.lines()):
        x = line.find(text)
        if x >= 0 and (line_with is None or line_with in line):
            tui.click(x + 1, y)
            return
    raise AssertionError(f"{text!r} not on screen:\n" + tui.text())


def click_button(tui, label):
    """A button of the filter row, or of a dialog's Cancel row."""
    row = "Refresh" if label in ("All", "Applied", "Pending", "Refresh") else "Cancel"
    click_text(tui, label, line_with=row)


# ---- what the screen shows ---------------------------------------------------------------------

def test_status_history_search_and_filters(abc):
    with TuiSession(abc.root, 120, 40, env=ENV) as tui:
        text = "\n".join(open_migrations(tui, "Pending: 1"))
        for expected in ["DB current: b", "Local head: c", "Status: out_of_sync", "Pending: 1", "Lineage: legacy"]:
            assert expected in text, expected
        assert table_rows(tui) == [("applied", "a", "create accounts"), ("current", "b", "add users table"),
                                   ("pending", "c", "create orders")]

        # The search field takes typed text; the screen's keys are single letters elsewhere.
        click_text(tui, "Filter by revision")
        tui.type("ADD")
        tui.wait_until(lambda s: len(table_rows(s)) == 1, "search to narrow the table")
        assert table_rows(tui) == [("current", "b", "add users table")]
        tui.type("x")
        tui.wait_for("No revisions")
        tui.press("backspace", "backspace", "backspace", "backspace")
        tui.wait_until(lambda s: len(table_rows(s)) == 3, "the search to be cleared")

        for button, expected in [("Pending", ["c"]), ("Applied", ["a", "b"]), ("All", ["a", "b", "c"])]:
            click_button(tui, button)
            tui.wait_until(lambda s: [r[1] for r in table_rows(s)] == expected, f"filter {button}")

        # Refresh reads the database again: a change made outside shows after "r".
        abc.migrations("upgrade")
        tui.press("escape")
        click_button(tui, "Refresh")
        tui.wait_for("Status: synced")
        assert "Pending: 0" in tui.text()
        assert table_rows(tui)[-1] == ("current", "c", "create orders")


def test_upgrade_then_downgrade_after_the_plan_dialog(abc):
    with TuiSession(abc.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Pending: 1")
        tui.press("u")
        text = tui.text() if "Confirm upgrade" in tui.text() else "\n".join(tui.wait_for("Confirm upgrade"))
        for expected in ["Current: b", "Target:  c", "Will apply:", "- c create orders"]:
            assert expected in text, expected
        assert "Destructive operation" not in text
        # Cancel leaves everything as it was.
        tui.press("escape")
        tui.wait_gone("Confirm upgrade")
        assert abc.applied() == ["b"]

        tui.press("u")
        tui.wait_for("Confirm upgrade")
        click_button(tui, "Confirm")
        tui.wait_for("✓ Success", timeout=60)
        text = "\n".join(tui.wait_for("Status: synced", timeout=60))
        assert "Operation: upgrade" in text and "Target: c" in text
        assert abc.applied() == ["c"]

        tui.press("d")
        text = "\n".join(tui.wait_for("Confirm downgrade"))
        for expected in ["Current: c", "Target:  b", "Will rollback:", "- c create orders",
                         "Warning", "Destructive operation: data loss is possible."]:
            assert expected in text, expected
        click_button(tui, "Confirm")
        tui.wait_for("Operation: downgrade", timeout=60)
        tui.wait_for("Status: out_of_sync", timeout=60)
        assert "Target: b" in tui.text()
    assert abc.applied() == ["b"]

    logs = [(meta, result) for meta, result, _ in abc.logs() if meta["screen"] == "migrations"]
    assert [(m["title"], m["action"], m["operation"], m["target"]) for m, _ in logs] == [
        ("migrations:upgrade", "migrations", "upgrade", "c"),
        ("migrations:downgrade", "migrations", "downgrade", "b"),
    ]
    assert [(r["status"], r["title"], r["details"]) for _, r in logs] == [
        ("success", "upgrade completed", {"operation": "upgrade", "target": "c"}),
        ("success", "downgrade completed", {"operation": "downgrade", "target": "b"}),
    ]
    records = abc.logs()[0][2]
    assert [r["stage"] for r in records if r["type"] == "progress"] == ["prepare", "execute", "finalize"]
    assert any(r["type"] == "stdout" and "Running upgrade b -> c" in r["line"] for r in records)


def test_failed_upgrade_shows_the_reason_and_reloads(abc):
    bad = next(abc.versions.glob("c_*.py"))
    bad.write_text(bad.read_text().replace('op.create_table("t_c"', 'op.execute("SELECT * FROM no_such_table")\n'
                                           '    op.create_table("t_c"', 1))
    with TuiSession(abc.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Pending: 1")
        tui.press("u")
        tui.wait_for("Confirm upgrade")
        click_button(tui, "Confirm")
        text = "\n".join(tui.wait_for("✗ Error", timeout=60))
        assert "Operation: upgrade" in text
        assert "no_such_table" in text
        tui.wait_for("Pending: 1")
    assert abc.applied() == ["b"]
    meta, result, _ = abc.logs()[-1]
    assert (result["status"], result["title"]) == ("failure", "upgrade failed")
    assert "no_such_table" in result["errors"][0]


@pytest.mark.parametrize("revisions, upgrade_to, key, message", [
    ([], None, "u", "No local head revision found"),
    (["a", "b"], None, "d", "Database is already at <base>"),
    (["a", "b"], "a", "d", "No lower revision for downgrade"),
])
def test_actions_without_a_target_warn_and_open_no_dialog(proj, revisions, upgrade_to, key, message):
    for rev in revisions:
        proj.revision(rev, f"create {rev}")
    if upgrade_to:
        proj.migrations("upgrade", "--to", upgrade_to)
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui)
        if not revisions:
            tui.wait_for("No revisions")
        tui.press(key)
        text = "\n".join(tui.wait_for("Reason: " + message))
        assert "⚠ Warning" in text
        assert text.count(message) == 2  # the error line and the summary
        assert "Confirm upgrade" not in text and "Confirm downgrade" not in text
    assert proj.logs() == []


def test_incomplete_environment_names_what_is_missing(proj):
    (proj.root / "alembic" / "env.py").unlink()
    proj.versions.rmdir()
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Missing: env.py, versions/")
        text = tui.text()
        for expected in ["Alembic environment not initialized", "Run `alembic init` (or copy full env) and retry.",
                         "Status unavailable", "Lineage: unavailable", "No revisions"]:
            assert expected in text, expected


def test_branched_history_disables_upgrade_and_downgrade(proj):
    proj.revision("a", "create a")
    proj.revision("b", "create b")
    proj.revision("c", "create c", parent="a")
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "branched history not supported")
        text = tui.text()
        assert "Status unavailable" in text
        assert sorted(r[1] for r in table_rows(tui)) == ["a", "b", "c"]
        for button in ["Upgrade", "Downgrade"]:
            click_text(tui, button)
            tui.pump(0.3)
            assert "Confirm" not in tui.text()
            assert "⚠ Warning" not in tui.text()
    assert proj.logs() == []


# ---- create, lineage and the remembered dialog -------------------------------------------------

MANIFEST = """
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
"""


def with_manifest(path, fingerprint):
    text = path.read_text()
    start = text.find("\n# korvel:ssot-manifest:start")
    if start >= 0:
        marker = "# revision identifiers, used by Alembic.\n"
        end = text.index(marker)
        text = text[:start] + "\n" + marker + text[end + len(marker):]
    path.write_text(text.replace("\n# revision identifiers, used by Alembic.\n",
                                 MANIFEST.format(fingerprint=fingerprint), 1))


def lineage_column(tui):
    return [line.split("│")[2].strip() if line.count("│") >= 3 else "" for line in tui.lines()]


def test_lineage_legacy_mismatch_and_synced(proj):
    proj.revision("a", "create a")
    path = proj.revision("b", "create b")
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Lineage: legacy")
        assert "SSOT fp: n/a" in tui.text()

        with_manifest(path, "0" * 64)
        tui.press("r")
        text = "\n".join(tui.wait_for("Lineage: mismatch", timeout=60))
        # 64 hexadecimal digits read as their first 10 and "...".
        assert "Migration fp: 0000000000..." in text
        assert "Latest snapshot: 2024-05-01T10:00:00" in text
        current = next(line for line in tui.lines() if "SSOT fp: " in line).split("SSOT fp: ")[1].split()[0]
        assert len(current) == 13 and current.endswith("..."), current
        tui.press("v")
        text = "\n".join(tui.wait_for("Lineage details"))
        assert "Status: mismatch" in text and "Migration fingerprint: " + "0" * 64 in text

        verify = proj.migrations("verify")
        fingerprint = verify.split("current_schema_fingerprint=")[1].split()[0]
        with_manifest(path, fingerprint)
        tui.press("r")
        text = "\n".join(tui.wait_for("Lineage: synced", timeout=60))
        assert f"SSOT fp: {fingerprint[:10]}..." in text and f"Migration fp: {fingerprint[:10]}..." in text


def test_create_job_and_the_dialog_remembers_after_a_restart(proj):
    proj.revision("a", "create a")
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Lineage: legacy")
        tui.press("n")
        tui.wait_for("Create migration")
        # An empty message keeps the dialog open.
        click_button(tui, "Create")
        tui.wait_for("Message is required")
        click_text(tui, "add_users_table")
        tui.type("add audit columns")
        click_text(tui, "public.users,public.orders")
        tui.type(" public.users , ")
        click_text(tui, "Autogenerate: off")
        tui.wait_for("Autogenerate: on")
        click_text(tui, "Autogenerate: on")
        tui.wait_for("Autogenerate: off")
        click_button(tui, "Create")
        tui.wait_gone("Create migration")
        text = "\n".join(tui.wait_for("Operation: create", timeout=60))
        assert "✓ Success" in text
        tui.wait_until(lambda s: len(table_rows(s)) == 2, "the new revision in the history", timeout=60)
        assert table_rows(tui)[-1][0] == "pending" and table_rows(tui)[-1][2] == "add audit columns"
        # The new revision carries the store's manifest: the lineage reads synced.
        tui.wait_for("Lineage: synced", timeout=60)

    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Pending: 2")
        tui.press("n")
        text = "\n".join(tui.wait_for("Create migration"))
        assert "add audit columns" in text
        assert "public.users ," in text
        assert "Autogenerate: off" in text
        tui.press("escape")
        tui.wait_gone("Create migration")
    state = json.loads((proj.root / ".korvel" / "state.json").read_text())
    assert state["migrations"] == {"message": "add audit columns", "autogenerate": False,
                                   "include_tables": "public.users ,", "exclude_tables": ""}
    logs = [(meta, result) for meta, result, _ in proj.logs() if meta["screen"] == "migrations"]
    assert [(m["title"], m["operation"], r["status"]) for m, r in logs] == [
        ("migrations:create", "create", "success")]
    assert len(list(proj.versions.glob("*.py"))) == 2


# ---- a long operation ----------------------------------------------------------------------------

def bridge_children(pid):
    """Python processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes().decode(errors="replace")
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == pid and "python" in cmdline:
            found.append(int(entry.name))
    return found


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_long_upgrade_keeps_the_interface_and_quitting_leaves_no_python(proj):
    proj.revision("a", "create a")
    proj.revision("b", "slow step", body_up=SLOW_UP)
    proj.migrations("upgrade", "--to", "a")
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Pending: 1")
        tui.press("u")
        tui.wait_for("Confirm upgrade")
        click_button(tui, "Confirm")
        tui.wait_for("[ Running... ]")
        children = bridge_children(tui.proc.pid)
        assert children, "the upgrade runs in the screen's Python bridge"
        # Other screens answer while the upgrade runs; the footer keeps the job's progress.
        tui.press("g")
        tui.wait_for("Status Checklist")
        assert "RUNNING" in tui.text() or "%" in tui.lines()[-1]
        tui.press("m")
        tui.wait_for("Migrations")
        children = set(children) | set(bridge_children(tui.proc.pid))
        tui.press("q")
        assert tui.wait_exit(timeout=60) == 0
    assert not [pid for pid in children if alive(pid)]
    # The upgrade was finished before the program left, not cut off.
    assert proj.applied() == ["b"]


def run_operation(tui, key, title, done):
    tui.press(key)
    tui.wait_for(title)
    click_button(tui, "Confirm")
    tui.wait_for(done, timeout=60)


def test_leaving_the_screen_ends_its_bridge_and_a_dead_one_is_replaced(abc):
    with TuiSession(abc.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Pending: 1")
        run_operation(tui, "u", "Confirm upgrade", "Operation: upgrade")
        tui.wait_for("Status: synced", timeout=60)
        children = bridge_children(tui.proc.pid)
        assert children, "the screen keeps its Python bridge while shown"
        tui.press("g")
        tui.wait_for("Status Checklist")
        tui.wait_until(lambda s: not [p for p in children if alive(p)], "the bridge to end")

        tui.press("m")
        tui.wait_for("Status: synced", timeout=60)
        run_operation(tui, "d", "Confirm downgrade", "Operation: downgrade")
        tui.wait_for("Pending: 1", timeout=60)
        # A bridge that died is started again on the next request.
        for pid in bridge_children(tui.proc.pid):
            os.kill(pid, signal.SIGKILL)
        run_operation(tui, "u", "Confirm upgrade", "Operation: upgrade")
        text = "\n".join(tui.wait_for("Status: synced", timeout=60))
        assert "✓ Success" in text, text
    assert abc.applied() == ["c"]


# ---- autogeneration from the store ---------------------------------------------------------------

def users_store(root):
    def col(name, type_, pk=""):
        return {"QualifiedTable": "public.users", "Column": name, "Type": type_, "TypeHint": "", "Not NULL": "",
                "PK": pk, "Unique": "", "FK": "", "Default": "", "CheckRule": "", "Description": "",
                "QualifiedColumn": f"public.users.{name}", "Color": ""}
    sheets = {
        "domains": [{"Domain": "Core", "Description": "", "Color": ""}],
        "tables": [{"Schema": "public", "Table": "users", "Domain": "Core", "Description": "users",
                    "QualifiedTable": "public.users", "Color": ""}],
        "columns": [col("id", "bigint", pk="1"), col("email", "text")],
        "tech.ref": [{"TableSchema": "public", "BoolList": "1", "Type": "bigint", "TypeHint": ""},
                     {"TableSchema": "", "BoolList": "", "Type": "text", "TypeHint": ""}],
    }
    for sheet, rows in sheets.items():
        text = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows)
        (root / ".korvel" / "data" / f"{sheet}.jsonl").write_text(text, encoding="utf-8")


def users_table_exists(proj):
    with proj.server.connect(proj.settings.database) as conn:
        return bool(conn.execute("SELECT 1 FROM pg_tables WHERE schemaname = 'public' AND tablename = 'users'")
                    .fetchall())


def test_autogenerated_revision_from_a_changed_store_then_upgrade_and_downgrade(proj):
    proj.revision("a", "create a")
    proj.migrations("upgrade")
    users_store(proj.root)
    r = proj.korvel("gen", "models", cwd=proj.root, env=ENV)
    assert r.returncode == 0, r.stderr
    with TuiSession(proj.root, 120, 40, env=ENV) as tui:
        open_migrations(tui, "Status: synced")
        tui.press("n")
        tui.wait_for("Create migration")
        click_text(tui, "add_users_table")
        tui.type("add users")
        click_text(tui, "Autogenerate: off")
        tui.wait_for("Autogenerate: on")
        click_button(tui, "Create")
        tui.wait_for("Operation: create", timeout=120)
        assert "✓ Success" in tui.text(), tui.text()
        tui.wait_for("Pending: 1", timeout=60)
        tui.wait_for("Lineage: synced", timeout=60)
        [new] = [p for p in proj.versions.glob("*.py") if not p.name.startswith("a_")]
        assert 'op.create_table(' in new.read_text() and "'users'" in new.read_text().replace('"', "'")

        run_operation(tui, "u", "Confirm upgrade", "Operation: upgrade")
        tui.wait_for("Status: synced", timeout=60)
        assert users_table_exists(proj)
        run_operation(tui, "d", "Destructive operation", "Operation: downgrade")
        tui.wait_for("Pending: 1", timeout=60)
    assert proj.applied() == ["a"]
    assert not users_table_exists(proj)
    assert [(m["operation"], r["status"]) for m, r, _ in proj.logs() if m["screen"] == "migrations"] == [
        ("create", "success"), ("upgrade", "success"), ("downgrade", "success")]
