"""The command line: parser tree, help (plain and styled), argument errors, version."""
import argparse
import contextlib
import io
import os
import pty
import re
import select
import shutil
import subprocess
import sys

import pytest
from conftest import KORVEL

TAGLINE = "CLI/TUI for database design (Excel as DSL)"
PLAIN_ENV = {"COLUMNS": "80"}


# --- reference: the same tree built with Python's argparse --------------------------------

def _shared(parser):
    parser.add_argument("--format", choices=["auto", "rich", "plain"], default="auto",
                        help="Output format for diagnostics (auto, rich, plain)")
    parser.add_argument("--no-color", action="store_true", help="Disable colored output")


def _reference_parser():
    p = argparse.ArgumentParser(prog="korvel",
                                description="Korvel: CLI/TUI for database design (Excel as DSL).")
    p.add_argument("--version", "-v", action="store_true", help="Print application version and exit.")
    sub = p.add_subparsers(dest="command", help="Available commands")

    init = sub.add_parser("init", help="Initialize Korvel project directory")
    _shared(init)
    group = init.add_mutually_exclusive_group()
    group.add_argument("--repair", action="store_true",
                       help="Repair missing/invalid init-managed files (does not overwrite valid ones).")
    group.add_argument("--force", action="store_true",
                       help="Overwrite all init-managed files with defaults (keeps user JSONL data).")
    init.add_argument("--alembic-ini",
                      help="Path to alembic.ini (saved to .korvel/config.toml as paths.alembic_ini_file).")

    xlsx = sub.add_parser("xlsx", help="Generate or update schema XLSX")
    _shared(xlsx)
    xlsx.add_argument("--template", action="store_true",
                      help="Generate empty template file only (ignore JSONL data)")
    xlsx.add_argument("--target",
                      help="Target XLSX format (google or yandex). Overrides config and key=value args.")
    xlsx.add_argument("--xlsx-path", help="Path to XLSX file. Overrides config and key=value args.")
    xlsx.add_argument("args", nargs="*",
                      help="Additional arguments in format key=value (e.g., target=yandex, xlsx_path=file.xlsx)")

    sync = sub.add_parser("sync", help="Sync XLSX changes to JSONL")
    _shared(sync)
    sync.add_argument("--xlsx-path", help="Path to input XLSX file. Overrides config for current run.")
    sync.add_argument("--include-tables",
                      help="Comma-separated list of tables to include (table or schema.table).")
    sync.add_argument("--exclude-tables",
                      help="Comma-separated list of tables to exclude (table or schema.table).")

    validate = sub.add_parser("validate", help="Validate schema and rules")
    _shared(validate)
    validate.add_argument("--target", choices=["ssot", "db"], default="ssot",
                          help="Validation target (ssot or db)")
    validate.add_argument("--max-dml-diffs", type=int,
                          help="Max number of DML diffs to print per table (overrides config)")

    gen = sub.add_parser("gen", help="Generate code (e.g. SQLAlchemy models)")
    _shared(gen)
    gen_sub = gen.add_subparsers(dest="gen_command", help="Generators")
    _shared(gen_sub.add_parser("models", help="Generate SQLAlchemy models from JSONL"))

    imp = sub.add_parser("import", help="Import schema from database")
    _shared(imp)
    imp.add_argument("--schemas",
                     help="Comma-separated list of schemas to import (overrides database.import_schemas).")
    imp.add_argument("--ref-tables", help="Comma-separated list of reference tables to import (DML).")
    imp.add_argument("--exclude-tables",
                     help="Comma-separated list of tables to exclude (table or schema.table).")
    imp.add_argument("--confirm-overwrite", action="store_true",
                     help="Allow replacing existing JSONL in .korvel/data.")

    _shared(sub.add_parser("tui", help="Run the terminal UI (interactive shell with navigation)"))
    sub.add_parser("version", help="Print application version")

    mig = sub.add_parser("migrations", help="Manage Alembic migrations")
    _shared(mig)
    mig_sub = mig.add_subparsers(dest="migrations_command", help="Migration commands")
    create = mig_sub.add_parser("create", help="Create migration revision")
    _shared(create)
    create.add_argument("-m", "--message", required=True, help="Revision message")
    create.add_argument("--autogenerate", action="store_true",
                        help="Autogenerate migration from SQLAlchemy metadata")
    create.add_argument("--exclude-tables",
                        help="Comma-separated list of tables to exclude from autogenerate (table or schema.table).")
    create.add_argument("--include-tables",
                        help="Comma-separated list of tables to include in autogenerate (table or schema.table).")
    upgrade = mig_sub.add_parser("upgrade", help="Apply migrations")
    _shared(upgrade)
    upgrade.add_argument("--to", dest="target", default="head", help="Target revision (default: head)")
    downgrade = mig_sub.add_parser("downgrade", help="Rollback migrations")
    _shared(downgrade)
    downgrade.add_argument("--to", dest="target", required=True, help="Target revision to keep as current")
    for name, text in [("history", "Show migration history"),
                       ("current", "Show current database revision"),
                       ("pending", "Show pending (not yet applied) migrations"),
                       ("status", "Show current/head revisions and sync status")]:
        _shared(mig_sub.add_parser(name, help=text))
    verify = mig_sub.add_parser("verify", help="Verify SSOT lineage against latest migration manifest")
    _shared(verify)
    verify.add_argument("--strict", action="store_true",
                        help="Fail with non-zero exit code on manifest mismatch or legacy revisions")
    return p


def _reference(argv, columns=80):
    """(status, stdout, stderr) of the reference parser for argv, laid out for `columns`."""
    out, err = io.StringIO(), io.StringIO()
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = str(columns)
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                _reference_parser().parse_args(argv)
                status = None
            except SystemExit as stop:
                status = stop.code
    finally:
        if old is None:
            os.environ.pop("COLUMNS", None)
        else:
            os.environ["COLUMNS"] = old
    return status, out.getvalue(), err.getvalue()


needs_reference = pytest.mark.skipif(sys.version_info[:2] != (3, 11),
                                     reason="reference texts are those of Python 3.11's argparse")

LEVELS = [
    [], ["init"], ["xlsx"], ["sync"], ["validate"], ["gen"], ["gen", "models"], ["import"], ["tui"],
    ["version"], ["migrations"], ["migrations", "create"], ["migrations", "upgrade"],
    ["migrations", "downgrade"], ["migrations", "history"], ["migrations", "current"],
    ["migrations", "pending"], ["migrations", "status"], ["migrations", "verify"],
]


# --- help ----------------------------------------------------------------------------------

@pytest.mark.parametrize("argv", [[], ["--help"], ["-h"], ["sync", "-h"], ["migrations", "create", "-h"],
                                  ["migrations", "create", "--help", "--bogus"]])
def test_help_is_printed_with_status_zero(korvel, project, argv):
    result = korvel(*argv, cwd=project, env=PLAIN_ENV)
    assert result.returncode == 0
    assert result.stdout.startswith("usage: korvel")
    assert result.stderr == ""
    assert "\x1b[" not in result.stdout
    assert list(project.iterdir()) == []


@needs_reference
@pytest.mark.parametrize("level", LEVELS, ids=lambda lv: " ".join(lv) or "top")
def test_plain_help_matches_platform_parser(korvel, project, level):
    status, expected, _ = _reference(level + ["--help"])
    result = korvel(*level, "--help", cwd=project, env=PLAIN_ENV)
    assert (result.returncode, result.stdout) == (status, expected)


@needs_reference
@pytest.mark.parametrize("columns", [30, 50, 120])
@pytest.mark.parametrize("level", [[], ["init"], ["xlsx"], ["migrations", "create"]], ids=" ".join)
def test_plain_help_follows_columns(korvel, project, columns, level):
    argv = [*level, "-h"]
    _, expected, _ = _reference(argv, columns)
    result = korvel(*argv, cwd=project, env={"COLUMNS": str(columns)})
    assert result.stdout == expected


def _run_in_pty(argv, cwd, env_extra=None, columns=100):
    """Runs korvel with a pseudo-terminal as stdin/stdout; returns (status, output)."""
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.update({"TERM": "xterm-256color", "COLUMNS": str(columns)})
    env.pop("COLORTERM", None)
    env.update(env_extra or {})
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(KORVEL), *argv], cwd=cwd, env=env, stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE, close_fds=True)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    status = proc.wait(timeout=30)
    return status, b"".join(chunks).decode("utf-8").replace("\r\n", "\n")


def test_styled_top_level_help_on_a_terminal(project):
    status, out = _run_in_pty([], project)
    assert status == 0
    assert "\x1b[" in out
    plain = _strip_ansi(out)
    lines = plain.splitlines()
    assert lines[0].startswith("╭") and lines[0].endswith("╮")
    assert "korvel v" in lines[1] and TAGLINE in lines[2]
    assert lines[4] == "" and lines[5] == ""
    assert lines[6].startswith("Usage: korvel [-h] [--version]")
    assert any(line.startswith("╭─ Options ") for line in lines)
    assert any(line.startswith("╭─ Commands ") for line in lines)
    assert "--version, -v" in plain and "Print application version and exit." in plain
    assert max(len(line) for line in lines) <= 100
    # the panels fill the terminal width
    assert any(len(line) == 100 and line.startswith("╭─ Options ") for line in lines)
    # korvel in bold cyan, the version in blue, the usage heading bold yellow
    assert "\x1b[1;36mkorvel\x1b[0m" in out
    assert "\x1b[1;33mUsage:\x1b[0m" in out


def test_styled_subcommand_help_has_no_banner(project):
    status, out = _run_in_pty(["sync", "-h"], project)
    assert status == 0
    plain = _strip_ansi(out)
    assert TAGLINE not in plain
    lines = plain.splitlines()
    assert lines[0] == ""
    assert lines[1].startswith("Usage: korvel sync [-h] [--format {auto,rich,plain}]")
    options = [line for line in lines if line.startswith("│ ")]
    firsts = [line[2:].split("  ")[0].strip() for line in options]
    assert firsts[:5] == ["-h, --help", "--format", "--no-color", "--xlsx-path", "--include-tables"]
    assert "Commands" not in plain


def test_styled_help_lists_arguments_panel(project):
    status, out = _run_in_pty(["xlsx", "--help"], project)
    plain = _strip_ansi(out)
    assert status == 0
    assert "╭─ Arguments " in plain
    assert "args" in plain and "Additional arguments in format key=value" in plain


@pytest.mark.parametrize("argv,env", [
    ([], {"NO_COLOR": "1"}),
    (["sync", "-h"], {"NO_COLOR": "1"}),
    (["sync", "--no-color", "-h"], {}),
    (["migrations", "create", "-h", "--no-color"], {}),
])
def test_no_color_keeps_the_layout_without_escape_codes(project, argv, env):
    status, out = _run_in_pty(argv, project, env)
    assert status == 0
    assert "\x1b" not in out
    assert "╭─ Options " in out and "Usage: korvel" in out


def test_truecolor_terminal_gets_24_bit_codes_only_for_rgb(project):
    status, out = _run_in_pty([], project, {"COLORTERM": "truecolor"})
    assert status == 0
    assert "\x1b[38;5;240m" in out  # grey35 border stays a 256-colour index


def _strip_ansi(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


# --- argument errors -------------------------------------------------------------------------

ERROR_CASES = [
    ["init", "--repair", "--force"],
    ["init", "--force", "--repair"],
    ["validate", "--target", "xyz"],
    ["frobnicate"],
    ["validate", "--max-dml-diffs", "many"],
    ["validate", "--max-dml-diffs", "1.5"],
    ["migrations", "create"],
    ["migrations", "create", "--autogenerate"],
    ["migrations", "create", "-m"],
    ["migrations", "downgrade"],
    ["migrations", "nothing"],
    ["gen", "models", "--bogus"],
    ["--no-color"],
    ["init", "-v"],
    ["init", "--for=x"],
    ["sync", "--include-tables"],
    ["sync", "--format", "html"],
    ["import", "--confirm-overwrite=yes"],
    ["version", "--format", "plain"],
    ["-v", "init", "--repair", "--force"],
    # Values quoted back the way Python's repr() writes them.
    ["validate", "--target", "it's"],
    ["validate", "--target", "say \"it's\""],
    ["validate", "--target", "tab\there"],
    ["validate", "--target", "no\u00a0break"],
    ["validate", "--target", "line\u2028break"],
    ["validate", "--max-dml-diffs", "soft\u00adhyphen"],
    ["validate", "--max-dml-diffs", "\u0417\u0430\U0001F600"],
    ["validate", "--target", "bad\udcffbyte"],
]


@needs_reference
@pytest.mark.parametrize("argv", ERROR_CASES, ids=" ".join)
def test_argument_errors_match_platform_parser(korvel, project, argv):
    status, _, expected_err = _reference(argv)
    assert status == 2
    result = korvel(*argv, cwd=project, env=PLAIN_ENV)
    assert (result.returncode, result.stderr, result.stdout) == (2, expected_err, "")
    assert list(project.iterdir()) == []


@pytest.mark.parametrize("argv,message", [
    (["init", "--repair", "--force"], "korvel init: error: argument --force: not allowed with argument --repair"),
    (["validate", "--target", "xyz"],
     "korvel validate: error: argument --target: invalid choice: 'xyz' (choose from 'ssot', 'db')"),
    (["migrations", "create"], "korvel migrations create: error: the following arguments are required: -m/--message"),
    (["validate", "--max-dml-diffs", "x"], "korvel validate: error: argument --max-dml-diffs: invalid int value: 'x'"),
])
def test_argument_error_messages(korvel, project, argv, message):
    result = korvel(*argv, cwd=project, env=PLAIN_ENV)
    assert result.returncode == 2
    assert result.stderr.startswith("usage: korvel")
    assert result.stderr.rstrip("\n").endswith(message)


@pytest.mark.parametrize("argv", [
    ["validate", "--max-dml-diffs", "-3"],
    ["validate", "--max-dml-diffs=1_000"],
    ["validate", "--targ", "db"],
    ["migrations", "create", "-mfirst", "--auto"],
    ["gen", "--format", "plain", "models", "--no-color"],
    ["xlsx", "target=yandex", "--template", "xlsx_path=a.xlsx"],
])
def test_accepted_lines_reach_the_handler(korvel, project, argv):
    result = korvel(*argv, cwd=project, env=PLAIN_ENV)
    assert result.returncode != 2
    assert "usage:" not in result.stderr


# --- version -------------------------------------------------------------------------------

def test_version_flag_wins_over_the_command(korvel, project):
    version = korvel("version", cwd=project)
    assert version.returncode == 0
    result = korvel("-v", "init", cwd=project)
    assert result.returncode == 0
    assert result.stdout == version.stdout
    assert result.stdout.count("\n") == 1 and result.stdout.strip()
    assert result.stderr == ""
    assert list(project.iterdir()) == []
    assert korvel("--version", cwd=project).stdout == version.stdout


@pytest.fixture
def copied_binary(tmp_path):
    """The korvel binary copied into tmp/pkg/bin, with tmp/pkg as its parent directory."""
    bin_dir = tmp_path / "pkg" / "bin"
    bin_dir.mkdir(parents=True)
    target = bin_dir / "korvel"
    shutil.copy2(KORVEL, target)
    return target


def _version_of(binary, cwd):
    result = subprocess.run([str(binary), "--version"], cwd=cwd, capture_output=True, text=True,
                            timeout=60, check=False)
    assert result.returncode == 0
    return result.stdout


@pytest.mark.parametrize("beside,parent,expected", [
    ('[project]\nversion = "  1.2.3 "\n', None, "1.2.3"),
    ('[project]\nversion = "   "\n', '[project]\nversion = "2.0.0"\n', "2.0.0"),
    ("[project]\nversion = 5\n", '[project]\nversion = "2.0.1"\n', "2.0.1"),
    ("[project\nversion = ", '[project]\nversion = "2.0.2"\n', "2.0.2"),
    ('[tool]\nversion = "9"\n', '[project]\nname = "x"\nversion = "3.1"\n', "3.1"),
    (b'[project]\nversion = "\xff"\n', '[project]\nversion = "2.0.3"\n', "2.0.3"),
    (None, '[project]\nversion = "4.0.0"\n', "4.0.0"),
])
def test_version_from_pyproject_candidates(copied_binary, project, beside, parent, expected):
    for text, folder in ((beside, copied_binary.parent), (parent, copied_binary.parent.parent)):
        if text is None:
            continue
        path = folder / "pyproject.toml"
        path.write_bytes(text if isinstance(text, bytes) else text.encode())
    assert _version_of(copied_binary, project) == expected + "\n"


def test_version_falls_back_to_the_built_in_version(copied_binary, project):
    built_in = _version_of(copied_binary, project)
    assert built_in.strip()
    (copied_binary.parent / "pyproject.toml").write_text('[project]\nversion = ""\n')
    assert _version_of(copied_binary, project) == built_in
