"""`korvel validate` from the real binary: messages, streams, exit statuses, live progress."""
import json
import os
import pty
import subprocess
from pathlib import Path

import pytest
from conftest import write_sheet

REPO = Path(__file__).resolve().parents[2]
KORVEL_BIN = Path(os.environ.get("KORVEL_BIN", REPO / "build" / "korvel"))

PROGRESS_LINES = [
    "Validate SSOT: unique names [#...................] 1/13",
    "Validate SSOT: qualified names [###.................] 2/13",
    "Validate SSOT: table schemas [####................] 3/13",
    "Validate SSOT: field types [######..............] 4/13",
    "Validate SSOT: boolean flags [#######.............] 5/13",
    "Validate SSOT: table domains [#########...........] 6/13",
    "Validate SSOT: column tables [##########..........] 7/13",
    "Validate SSOT: check rules [############........] 8/13",
    "Validate SSOT: foreign keys [#############.......] 9/13",
    "Validate SSOT: enum references [###############.....] 10/13",
    "Validate SSOT: enum list sync [################....] 11/13",
    "Validate SSOT: indexes [##################..] 12/13",
    "Validate SSOT: ref sheets [####################] 13/13",
]
STATUS_LINES = "Parsing project structure...\nRunning semantic validation (SSOT)...\n"


def clean_project(root):
    write_sheet(root, "domains", [{"Domain": "core"}])
    write_sheet(root, "tables", [
        {"Schema": "public", "Table": "users", "Domain": "core", "QualifiedTable": "public.users"},
        {"Schema": "public", "Table": "status", "Domain": "core", "QualifiedTable": "public.status"},
    ])
    write_sheet(root, "columns", [
        {"QualifiedTable": "public.users", "Column": "id", "Type": "bigint", "PK": "✓",
         "QualifiedColumn": "public.users.id"},
        {"QualifiedTable": "public.users", "Column": "status", "Type": "varchar(20)",
         "FK": "public.status.code", "QualifiedColumn": "public.users.status"},
        {"QualifiedTable": "public.status", "Column": "code", "Type": "varchar(20)", "PK": "✓"},
        {"QualifiedTable": "public.status", "Column": "name", "Type": "varchar(20)"},
    ])
    write_sheet(root, "tech.ref", [
        {"TableSchema": "public", "BoolList": "✓", "Type": "bigint"},
        {"TableSchema": "", "Type": "varchar(20)"},
    ])
    write_sheet(root, "ref.status", [{"code": "new", "name": "New"}, {"code": "done", "name": "Done"}])


def snapshot(root):
    return {
        str(p.relative_to(root)): p.read_bytes() if p.is_file() else None
        for p in sorted(Path(root).rglob("*"))
    }


def run_under_pty(args, cwd, env=None, columns=100):
    """Runs korvel with standard error on a pseudo-terminal; returns (status, stdout, terminal text)."""
    master, slave = pty.openpty()
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.update({"COLUMNS": str(columns), "TERM": "xterm-256color"})
    if env:
        full_env.update(env)
    proc = subprocess.Popen([str(KORVEL_BIN), *args], cwd=cwd, env=full_env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    out = proc.stdout.read().decode()
    status = proc.wait(timeout=60)
    os.close(master)
    return status, out, b"".join(chunks).decode("utf-8", "replace")


# --- preconditions -------------------------------------------------------------------------

@pytest.mark.parametrize("layout, message", [
    ([], "Error: Project not initialized. Run 'korvel init' first."),
    ([".korvel"], "Error: Project not initialized. Run 'korvel init' first."),
    ([".korvel", ".korvel/data"], "Error: No data found. Run 'korvel sync' first."),
    ([".korvel", ".korvel/data", ".korvel/data/notes.txt"], "Error: No data found. Run 'korvel sync' first."),
])
def test_missing_project_or_data(korvel, project, layout, message):
    for entry in layout:
        path = project / entry
        if entry.endswith(".txt"):
            path.write_text("x")
        else:
            path.mkdir()
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    assert result.stderr == message + "\n"
    assert result.stdout == ""


# --- the ssot target, output redirected ---------------------------------------------------------

@pytest.mark.parametrize("extra", [[], ["--format", "rich"], ["--format", "plain"], ["--no-color"]])
def test_clean_project_passes_with_plain_progress(korvel, project, extra):
    clean_project(project)
    before = snapshot(project)
    result = korvel("validate", *extra, cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.stdout == STATUS_LINES
    assert result.stderr.splitlines() == PROGRESS_LINES + ["Validation passed: No errors found."]
    assert "\x1b" not in result.stderr
    assert snapshot(project) == before  # validation writes nothing


def test_one_error_hides_warnings(korvel, project):
    clean_project(project)
    write_sheet(project, "tech.enums", [
        {"Schema": "public", "EnumType": "a", "EnumValue": "x"},
        {"Schema": "public", "EnumType": "b", "EnumValue": "x"},
        {"Schema": "public", "EnumType": "c", "EnumValue": "x"},
    ])
    write_sheet(project, "domains", [{"Domain": "sales"}, {"Domain": "core"}])
    write_sheet(project, "tables", [
        {"Schema": "public", "Table": "users", "Domain": "core", "QualifiedTable": "public.users"},
        {"Schema": "public", "Table": "status", "Domain": "[bold]x[/]", "QualifiedTable": "public.status"},
    ])
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    findings = result.stderr.splitlines()[len(PROGRESS_LINES):]
    assert findings == [
        "Validation failed with 1 error(s):",
        "  - VALIDATION_ERROR: Table 'public.status': Table references non-existent domain '[bold]x[/]' "
        "(sheet=tables row=2 col=Domain)",
    ]


def test_warnings_only_pass_with_success_line(korvel, project):
    clean_project(project)
    write_sheet(project, "tech.enums", [
        {"Schema": "public", "EnumType": "mood", "EnumValue": "ok", "QualifiedEnum": "public.mood"},
        {"Schema": "public", "EnumType": "mood", "EnumValue": "sad", "QualifiedEnum": "public.mood"},
    ])
    result = korvel("validate", cwd=project)
    assert result.returncode == 0
    assert result.stderr.splitlines()[len(PROGRESS_LINES):] == [
        "Validation warnings: 1 found:",
        "  - VALIDATION_WARNING: TechEnum 'public.mood': Enum type 'public.mood' is not present in "
        "tech.ref.Type (sheet=tech.enums row=1 col=QualifiedEnum)",
        "Validation passed: No errors found.",
    ]


def test_missing_tech_ref_gives_three_project_findings(korvel, project):
    clean_project(project)
    write_sheet(project, "tech.ref", [])
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    assert result.stderr.splitlines()[len(PROGRESS_LINES):] == [
        "Validation failed with 3 error(s):",
        "  - VALIDATION_ERROR: Project: No tech.ref data found, cannot validate table schemas against TableSchema",
        "  - VALIDATION_ERROR: Project: No tech.ref data found, cannot validate field types against Type",
        "  - VALIDATION_ERROR: Project: No tech.ref data found, cannot validate boolean flags against BoolList",
    ]


def test_rows_are_mapped_through_sheet_meta_and_ref_sheets_checked(korvel, project):
    clean_project(project)
    meta = project / ".korvel" / "template-config" / "sheet_meta.json"
    meta.parent.mkdir(parents=True)
    meta.write_text(json.dumps({"sheets": [{"id": "columns", "header_row": 1}]}))
    columns = (project / ".korvel/data/columns.jsonl").read_text().splitlines()
    extra = {"QualifiedTable": "public.users", "Column": "n", "Type": "int[]", "FK": "public.users"}
    (project / ".korvel/data/columns.jsonl").write_text("\n".join(columns + [json.dumps(extra)]) + "\n")
    write_sheet(project, "ref.status", [{"code": "new"}])
    write_sheet(project, "ref.letters", [{"A": "x"}])
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    assert result.stderr.splitlines()[len(PROGRESS_LINES):] == [
        "Validation failed with 4 error(s):",
        "  - VALIDATION_ERROR: Column 'public.users.n': Type 'int[]' is not present in tech.ref.Type "
        "(sheet=columns row=6 col=Type)",
        "  - VALIDATION_ERROR: Column 'public.users.n': Invalid FK format 'public.users'. "
        "Expected 'schema.table.column' (sheet=columns row=6 col=FK)",
        "  - REF_SHEET_TABLE_MISSING: RefSheet 'ref.letters': Ref sheet has no SSOT table definition "
        "(sheet=ref.letters row=1)",
        "  - REF_SHEET_COLUMN_MISSING: RefSheet 'ref.status': Missing column 'name' in ref sheet "
        "(sheet=ref.status row=1 col=name)",
    ]


def test_parse_errors_of_all_sheets_are_rendered(korvel, project):
    clean_project(project)
    write_sheet(project, "tables", [{"Schema": "public", "Table": "users"}])
    write_sheet(project, "columns", [{"QualifiedTable": "public.users", "Column": "id", "Type": 5}])
    write_sheet(project, "tech.indexes", [{"IndexName": "ix", "Columns": "public.a.x, public.b.y"}])
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    assert result.stdout == "Parsing project structure...\n"
    lines = result.stderr.splitlines()
    assert lines[0] == "Validation failed: 3 parsing error(s) found:"
    assert lines[1].startswith("  - PARSE_ERROR: Failed to parse row into Table: ")
    assert lines[1].endswith("(sheet=tables row=1)") and "Domain" in lines[1]
    assert lines[2].startswith("  - PARSE_ERROR: Failed to parse row into Column: ") and "Type" in lines[2]
    assert lines[3] == ("  - PARSE_ERROR: Columns must reference a single schema.table binding "
                        "(sheet=tech.indexes row=1)")
    assert len(lines) == 4


@pytest.mark.parametrize("sheet, text, detail", [
    ("tables", "{oops\n", "Invalid JSON in "),
    ("columns", "[1, 2]\n", "Invalid row in "),
    ("ref.status", '"text"\n', "Invalid row in "),
])
def test_malformed_store_file_is_a_command_failure(korvel, project, sheet, text, detail):
    clean_project(project)
    (project / ".korvel" / "data" / f"{sheet}.jsonl").write_text(text)
    result = korvel("validate", cwd=project)
    assert result.returncode == 1
    last = result.stderr.splitlines()[-1]
    assert last.startswith("Error validating project: " + detail)
    assert "at line 1" in last


# --- targets and configuration -------------------------------------------------------------------

def test_broken_config_matters_only_for_db_target(korvel, project):
    clean_project(project)
    (project / ".korvel" / "config.toml").write_text("[database\n")
    assert korvel("validate", cwd=project).returncode == 0
    result = korvel("validate", "--target", "db", cwd=project)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1].startswith("Error: Invalid config: ")


def test_db_target_without_connection_settings_fails(korvel, project):
    clean_project(project)
    result = korvel("validate", "--target", "db", cwd=project)
    assert result.returncode == 1
    assert result.stdout == "Parsing project structure...\nRunning DB validation against SSOT...\n"
    assert "DB validation failed with" in result.stderr


def test_unknown_target_is_rejected_by_the_parser(korvel, project):
    clean_project(project)
    assert korvel("validate", "--target", "xyz", cwd=project).returncode == 2


# --- interactive terminal --------------------------------------------------------------------------

def test_live_progress_shows_success_once(project):
    clean_project(project)
    status, out, tty = run_under_pty(["validate"], project)
    assert status == 0
    assert out == STATUS_LINES
    assert tty.count("Validation passed: No errors found.") == 1
    assert "Validate SSOT" in tty and "100%" in tty
    assert "[####" not in tty  # no plain progress lines
    assert "\x1b[38;" in tty  # coloured bar and status


@pytest.mark.parametrize("env, args", [({"NO_COLOR": "1"}, []), ({}, ["--no-color"])])
def test_styled_findings_without_colour_have_no_escape_codes(project, env, args):
    clean_project(project)
    columns = (project / ".korvel/data/columns.jsonl").read_text()
    bad = {"QualifiedTable": "public.users", "Column": "n", "Type": "int[]"}
    (project / ".korvel/data/columns.jsonl").write_text(columns + json.dumps(bad) + "\n")
    status, _, tty = run_under_pty(["validate", *args], project, env=env)
    assert status == 1
    findings = tty[tty.index("Validation failed with"):]
    assert "\x1b" not in findings
    assert "\x1b[38;" not in tty and "\x1b[1;" not in tty
    assert "Type 'int[]' is not present in tech.ref.Type" in findings


def test_styled_findings_keep_brackets_and_wrap(project):
    clean_project(project)
    columns = (project / ".korvel/data/columns.jsonl").read_text()
    bad = {"QualifiedTable": "public.users", "Column": "n", "Type": "int[]"}
    (project / ".korvel/data/columns.jsonl").write_text(columns + json.dumps(bad) + "\n")
    status, _, tty = run_under_pty(["validate"], project, columns=60)
    assert status == 1
    findings = tty[tty.index("Validation failed with"):]
    assert "\x1b[" in findings
    plain = findings
    import re
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", plain)
    lines = [line for line in plain.replace("\r", "").split("\n") if line]
    assert lines[0] == "Validation failed with 1 error(s):"
    assert all(len(line) <= 60 for line in lines)
    assert "int[]" in " ".join(lines)
