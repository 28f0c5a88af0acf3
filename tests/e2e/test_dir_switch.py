"""How `korvel sync` and `korvel gen models` replace a whole directory (the store, the models
package): symbolic links stay, read-only directories and directories korvel did not make are
refused untouched, write errors lose nothing, and killed runs leave the old or the new version
whole with nothing the next run does not clean up. (`korvel import` is covered in test_import.py.)"""
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import KORVEL

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import gen_synthetic_project  # noqa: E402

MARKER = ".korvel-generated"


# ---- helpers ---------------------------------------------------------------------------------

def tree_state(root):
    """Every entry under `root`: directories, links with their targets, files with their digest
    and mode."""
    root = Path(root)
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            rel = path.relative_to(root).as_posix()
            if path.is_symlink():
                out[rel] = "link:" + os.readlink(path)
            elif path.is_dir():
                out[rel] = "dir:" + oct(path.stat().st_mode)
            else:
                out[rel] = hashlib.sha256(path.read_bytes()).hexdigest() + oct(path.stat().st_mode)
    return out


def make_project(korvel, project, tables=3):
    assert korvel("init", cwd=project).returncode == 0
    gen_synthetic_project.generate(project, tables, 10, 1, 3)
    return project


def set_generator_option(project, key, value):
    """Sets `key` of [generator.sqlalchemy] in the project's configuration."""
    config = project / ".korvel" / "config.toml"
    head, section, rest = config.read_text(encoding="utf-8").partition("[generator.sqlalchemy]\n")
    rest, count = re.subn(rf"(?m)^{key} = .*$", f"{key} = {json.dumps(value)}", rest, count=1)
    assert section and count == 1, key
    config.write_text(head + section + rest, encoding="utf-8")


def gen_models(korvel, project, **kw):
    return korvel("gen", "models", "--format", "plain", cwd=project, **kw)


def sync(korvel, project, **kw):
    return korvel("sync", cwd=project, **kw)


def beside(path):
    """Staging and replaced directories beside `path` (after links)."""
    path = Path(path).resolve()
    return sorted(p.name for p in path.parent.iterdir() if p.name.startswith(f".{path.name}.korvel-"))


def last_line(text):
    return text.strip().splitlines()[-1]


# ---- symbolic links --------------------------------------------------------------------------

def test_sync_switches_the_store_in_at_the_target_of_a_symlinked_data_dir(korvel, project, tmp_path):
    make_project(korvel, project)
    assert korvel("xlsx", cwd=project).returncode == 0
    store = tmp_path / "shared" / "store"
    store.parent.mkdir()
    link = project / ".korvel" / "data"
    shutil.move(str(link), str(store))
    link.symlink_to(store)
    (store / "stray.txt").write_text("replaced with the rest of the old store\n")

    r = sync(korvel, project)
    assert "Data synced to " + str(link) in r.stdout, r.stdout + r.stderr
    assert link.is_symlink() and os.readlink(link) == str(store)
    assert not (store / "stray.txt").exists()
    assert (store / "columns.jsonl").stat().st_size > 100
    assert sorted(p.name for p in store.parent.iterdir()) == ["store"]
    assert beside(link) == [] and not any(p.name.startswith(".data") for p in (project / ".korvel").iterdir())


def test_gen_models_switches_the_package_in_at_the_target_of_a_symlinked_output_dir(korvel, project, tmp_path):
    make_project(korvel, project)
    assert gen_models(korvel, project).returncode == 0
    models = project / ".korvel" / "output" / "models"
    target = tmp_path / "shared" / "models"
    target.parent.mkdir()
    shutil.move(str(models), str(target))
    models.symlink_to("../../../shared/models")
    (target / "stale.py").write_text("x = 1\n")

    r = gen_models(korvel, project)
    assert r.returncode == 0, r.stderr
    assert models.is_symlink() and os.readlink(models) == "../../../shared/models"
    assert not (target / "stale.py").exists()
    assert (target / MARKER).is_file() and (target / "__init__.py").is_file()
    assert sorted(p.name for p in target.parent.iterdir()) == ["models"]
    assert beside(models) == [] and not any(p.name.startswith(".models") for p in models.parent.iterdir())


# ---- read-only directories -------------------------------------------------------------------

@pytest.mark.parametrize("command", ["sync", "gen"])
def test_read_only_directory_is_refused_and_kept(korvel, project, command):
    """Whoever runs the tests (root too): a directory without write bits is not replaced."""
    make_project(korvel, project)
    if command == "sync":
        assert korvel("xlsx", cwd=project).returncode == 0
        target, run, prefix = project / ".korvel" / "data", sync, "Error syncing data: "
    else:
        assert gen_models(korvel, project).returncode == 0
        target, run, prefix = project / ".korvel" / "output" / "models", gen_models, "Error generating models: "
    target.chmod(0o555)
    try:
        before = tree_state(project)
        r = run(korvel, project)
        assert r.returncode == 1, r.stdout + r.stderr
        assert last_line(r.stderr) == (f"{prefix}Directory '{os.path.realpath(target)}' is read-only; "
                                       "make it writable (chmod u+w) to let korvel replace its content")
        assert tree_state(project) == before
    finally:
        target.chmod(0o755)


# ---- which output directory gen models may replace ------------------------------------------

def _victim(tmp_path, project):
    (tmp_path / "victim").mkdir()
    (tmp_path / "victim" / "thesis.txt").write_text("years of work\n")


def _foreign(tmp_path, project):
    (tmp_path / "foreign" / "pkg").mkdir(parents=True)
    (tmp_path / "foreign" / "pkg" / "settings.py").write_text("DEBUG = True\n")


def _hand_written(tmp_path, project):
    (project / "hand").mkdir()
    (project / "hand" / "models.py").write_text('"""My models."""\nx = 1\n')


def _link_to_data(tmp_path, project):
    (project / "data_link").symlink_to(project / ".korvel" / "data")


def _empty(tmp_path, project):
    (project / "empty").mkdir()


def _legacy(korvel):
    """A package generated before korvel marked its directories (every module kind, and a cache
    directory Python made)."""
    def setup(tmp_path, project):
        set_generator_option(project, "output_dir", "legacy")
        set_generator_option(project, "include_domain_init", True)
        assert gen_models(korvel, project).returncode == 0
        (project / "legacy" / MARKER).unlink()
        (project / "legacy" / "__pycache__").mkdir()
        (project / "legacy" / "__pycache__" / "__init__.cpython-311.pyc").write_bytes(b"\x00\x01")
    return setup


OUTPUT_DIRS = [
    # id, output_dir ({tmp} is the test's directory, the project is {tmp}/proj), setup, accepted
    ("store", ".korvel/data", None, False),
    ("korvel-dir", ".korvel", None, False),
    ("korvel-output", ".korvel/output", None, False),
    ("project", ".", None, False),
    ("parent", "..", None, False),
    ("victim", "../victim", _victim, False),
    ("foreign-absolute", "{tmp}/foreign", _foreign, False),
    ("hand-written", "hand", _hand_written, False),
    ("link-to-store", "data_link", _link_to_data, False),
    ("legacy", "legacy", "legacy", True),
    ("empty", "empty", _empty, True),
    ("missing", "new/models", None, True),
]


@pytest.mark.parametrize("value,setup,accepted", [c[1:] for c in OUTPUT_DIRS], ids=[c[0] for c in OUTPUT_DIRS])
def test_output_dir_is_replaced_only_when_korvel_made_it(korvel, tmp_path, value, setup, accepted):
    project = tmp_path / "proj"
    project.mkdir()
    make_project(korvel, project)
    if setup == "legacy":
        setup = _legacy(korvel)
    if setup:
        setup(tmp_path, project)
    value = value.format(tmp=tmp_path)
    set_generator_option(project, "output_dir", value)
    output = Path(os.path.realpath(project / value))
    before = tree_state(tmp_path)

    r = gen_models(korvel, project)
    if accepted:
        assert r.returncode == 0, r.stderr
        assert (output / MARKER).is_file() and (output / "__init__.py").is_file()
        assert not (output / "__pycache__").exists()
        assert beside(output) == []
        # A directory korvel generated is its own from now on.
        assert gen_models(korvel, project).returncode == 0
    else:
        assert r.returncode == 1, r.stdout + r.stderr
        line = last_line(r.stderr)
        assert line.startswith(f"Error generating models: Refusing to replace the models output directory "
                               f"'{output}': "), line
        assert line.endswith("; set generator.sqlalchemy.output_dir in .korvel/config.toml to a directory of its "
                             "own"), line
        assert tree_state(tmp_path) == before


# ---- write errors ----------------------------------------------------------------------------

def _file_size_limit(limit):
    """Files grow no larger than `limit` bytes; a larger write fails (EFBIG) instead of killing."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("command", ["sync", "gen"])
def test_write_error_fails_the_run_and_loses_nothing(korvel, project, command):
    make_project(korvel, project, tables=20)
    assert korvel("xlsx", cwd=project).returncode == 0
    assert gen_models(korvel, project).returncode == 0
    before = tree_state(project)
    args = ["sync"] if command == "sync" else ["gen", "models"]
    r = subprocess.run([str(KORVEL), *args], cwd=project, capture_output=True, text=True, timeout=120,
                       preexec_fn=_file_size_limit(2000))
    assert r.returncode == 1, r.stdout + r.stderr
    prefix = "Error syncing data: " if command == "sync" else "Error generating models: "
    assert last_line(r.stderr).startswith(prefix + "[Errno 27] File too large: "), r.stderr
    assert tree_state(project) == before


# ---- killed runs -----------------------------------------------------------------------------

# Generated modules carry the time of their generation; the rest of the tree is the version.
_SNAPSHOT_LINE = re.compile(rb"^SSOT snapshot at: .*$", re.MULTILINE)


def tree_digest(root):
    """Digest of every file's relative path and content under `root` (None when it is missing)."""
    root = Path(root)
    if not root.exists():
        return None
    digest = hashlib.sha256()
    for path in sorted(root.rglob("*")):
        if path.is_file():
            digest.update(path.relative_to(root).as_posix().encode() + b"\0")
            digest.update(_SNAPSHOT_LINE.sub(b"", path.read_bytes()) + b"\0")
    return digest.hexdigest()


def complete_run(args, cwd):
    r = subprocess.run([str(KORVEL), *args], cwd=cwd, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, f"korvel {' '.join(args)}: {r.stdout}{r.stderr}"


class TwoVersions:
    """A synthetic project in two versions (10 and 11 columns a table) and the command under
    test: `gen models` switches the models package to the version of the store, `sync` the store
    to the version of the workbook it is given."""

    def __init__(self, workdir, tables, command):
        self.command = command
        self.project = Path(workdir) / command
        self.project.mkdir()
        complete_run(["init"], self.project)
        self.data = self.project / ".korvel" / "data"
        self.stores, self.books = {}, {}
        for version, columns in (("a", 10), ("b", 11)):
            store = Path(workdir) / f"{command}-store-{version}"
            gen_synthetic_project.generate(store, tables, columns, 5, 20)
            self.stores[version] = store / ".korvel" / "data"
            if command == "sync":
                self.use_store(version)
                complete_run(["xlsx"], self.project)
                self.books[version] = Path(workdir) / f"book-{version}.xlsx"
                shutil.copy(self.project / ".korvel" / "output" / "schema.xlsx", self.books[version])
        self.output = self.project / ".korvel" / "output" / "models" if command == "gen" else self.data
        self.digests = {}
        durations = []
        for version in ("a", "b", "a"):
            started = time.perf_counter()
            self.complete_run(version)
            durations.append(time.perf_counter() - started)
            digest = tree_digest(self.output)
            assert self.digests.setdefault(version, digest) == digest, "two runs of one version differ"
        assert self.digests["a"] != self.digests["b"]
        self.duration = statistics.median(durations)
        self.version = "a"

    def use_store(self, version):
        shutil.rmtree(self.data)
        shutil.copytree(self.stores[version], self.data)

    def args(self, version):
        if self.command == "gen":
            return ["gen", "models", "--format", "plain"]
        return ["sync", "--xlsx-path", str(self.books[version])]

    def complete_run(self, version):
        if self.command == "gen":
            self.use_store(version)
        complete_run(self.args(version), self.project)

    def state(self):
        digest = tree_digest(self.output)
        return next((v for v, known in self.digests.items() if known == digest), digest)

    def kill_round(self, rng):
        """Kills a run that switches to the other version at a random moment, then lets the next
        run complete."""
        old = self.version
        new = "b" if old == "a" else "a"
        if self.command == "gen":
            self.use_store(new)
        proc = subprocess.Popen([str(KORVEL), *self.args(new)], cwd=self.project, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, self.duration * 1.2))
        proc.kill()
        proc.wait()
        state = self.state()
        assert state in (old, new), f"{self.command}: after a kill the output is neither version ({state})"

        self.complete_run(new)
        assert self.state() == new
        assert beside(self.output) == [], f"{self.command}: the run after a kill left {beside(self.output)}"
        self.version = new


@pytest.mark.parametrize("command", ["gen", "sync"])
def test_killed_runs_leave_the_old_or_the_new_version_whole_and_the_next_run_cleans_up(tmp_path, command):
    """Fifteen kills at random moments on a 1,000-table project (bench/data_safety_loops.py runs
    more, for figures)."""
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    versions = TwoVersions(tmp_path, 1000, command)
    for _ in range(15):
        try:
            versions.kill_round(rng)
        except AssertionError as error:
            raise AssertionError(f"{error} (seed {seed})") from None
