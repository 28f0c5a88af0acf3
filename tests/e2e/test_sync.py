"""End-to-end tests of `korvel sync`: round trips with `korvel xlsx`, workbooks written by openpyxl
and LibreOffice, the header and reference-sheet edge cases, and faults that must lose nothing."""
import datetime
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile
import zlib
from pathlib import Path

import pytest
from openpyxl import Workbook, load_workbook
from openpyxl.styles import Font, PatternFill

from conftest import KORVEL

TABLES_HEADERS = ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"]
COLUMNS_HEADERS = ["QualifiedTable", "Column", "Type", "TypeHint", "Not NULL", "PK", "Unique", "FK",
                   "Default", "CheckRule", "Description", "QualifiedColumn", "Color"]


# ---- helpers ---------------------------------------------------------------------------------

def init(korvel, project):
    r = korvel("init", cwd=project)
    assert r.returncode == 0, r.stderr
    return project


def data_dir(project):
    return project / ".korvel" / "data"


def xlsx_path(project):
    return project / ".korvel" / "output" / "schema.xlsx"


def snapshot(project):
    d = data_dir(project)
    if not d.exists():
        return None
    return {p.name: p.read_bytes() for p in sorted(d.iterdir())}


def dead_pid():
    """The pid of a process that has ended (and been reaped)."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def staging_dirs(project):
    """Staging and replaced directories of sync beside .korvel/data."""
    return sorted(p.name for p in (project / ".korvel").iterdir() if p.name.startswith(".data.korvel-"))


def read_jsonl(path):
    lines = [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    meta = lines[0]["_meta"] if lines and "_meta" in lines[0] else {}
    rows = lines[1:] if lines and "_meta" in lines[0] else lines
    return meta, rows


def read_jsonl_bytes(data):
    lines = [json.loads(line) for line in data.decode("utf-8").splitlines() if line.strip()]
    meta = lines[0]["_meta"] if lines and "_meta" in lines[0] else {}
    return meta, (lines[1:] if meta or (lines and "_meta" in lines[0]) else lines)


def write_jsonl(path, rows, meta=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("w", encoding="utf-8") as f:
        if meta:
            f.write(json.dumps({"_meta": meta}, ensure_ascii=False) + "\n")
        for row in rows:
            f.write(json.dumps(row, ensure_ascii=False) + "\n")


def seed_store(project, tables=3):
    """A small valid schema: one domain, `tables` tables with two columns each."""
    d = data_dir(project)
    write_jsonl(d / "domains.jsonl", [{"Domain": "core", "Description": "Core", "Color": "S01"}])
    trows, crows = [], []
    for i in range(tables):
        t = f"t{i}"
        trows.append({"Schema": "sales", "Table": t, "Domain": "core", "Description": f"Таблица {i}",
                      "QualifiedTable": f"sales.{t}", "Color": "S01"})
        # Formula columns hold what the formulas compute, as a spreadsheet would show them.
        for col, typ, hint, pk in (("id", "BIGINT", "_rk, _id", "1"), ("name", "VARCHAR(50)", "_nm", "")):
            crows.append({"QualifiedTable": f"sales.{t}", "Column": col, "Type": typ, "TypeHint": hint,
                          "Not NULL": "1" if pk else "", "PK": pk, "Unique": "", "FK": "", "Default": "",
                          "CheckRule": "", "Description": "", "QualifiedColumn": f"sales.{t}.{col}", "Color": "S01"})
    write_jsonl(d / "tables.jsonl", trows)
    write_jsonl(d / "columns.jsonl", crows)


def xlsx(korvel, project, target="google"):
    r = korvel("xlsx", "--target", target, cwd=project)
    assert r.returncode == 0, r.stdout + r.stderr
    return xlsx_path(project)


def sync(korvel, project, *args, ok=True):
    """Runs sync; with `ok` the data must have been synced (validation findings may still fail it)."""
    r = korvel("sync", *args, cwd=project)
    if ok:
        assert "Data synced to" in r.stdout, r.stdout + r.stderr
    return r


def soffice_resave(path):
    """Re-saves an xlsx through headless LibreOffice (xlsx -> xlsx)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out"
        out.mkdir()
        subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/profile", "--headless",
                        "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir", str(out), str(path)],
                       check=True, capture_output=True, timeout=240)
        shutil.copy(out / path.name, path)


def minimal_project(korvel, project):
    """An initialised project whose workbook comes from `korvel xlsx` on a seeded store."""
    init(korvel, project)
    seed_store(project)
    xlsx(korvel, project)
    return xlsx_path(project)


# ---- round trips -----------------------------------------------------------------------------

def edit_workbook(path):
    """What a user does: custom, removed, unnamed and moved columns, user sheets, sheet order,
    formatting."""
    wb = load_workbook(path)
    tables = wb["tables"]
    # Custom column "Owner" between Table and Domain; optional Color removed.
    tables.insert_cols(3)
    tables.cell(1, 3, "Owner")
    for r in range(2, 5):
        tables.cell(r, 3, f"owner{r}")
    for c in range(1, tables.max_column + 1):
        if tables.cell(1, c).value == "Color":
            tables.delete_cols(c)
            break
    tables.column_dimensions["B"].width = 50
    tables["A2"].font = Font(bold=True, color="FF112233")
    columns = wb["columns"]
    # An unnamed analytical column at H (values, no header) and Description moved to the front.
    columns.insert_cols(8)
    for r in range(2, 6):
        columns.cell(r, 8, f"note{r}")
    desc_col = next(c for c in range(1, columns.max_column + 1) if columns.cell(1, c).value == "Description")
    values = [columns.cell(r, desc_col).value for r in range(1, columns.max_row + 1)]
    columns.delete_cols(desc_col)
    columns.insert_cols(1)
    for r, v in enumerate(values, start=1):
        columns.cell(r, 1, v)
    notes = wb.create_sheet("My Notes")
    notes["A1"] = "remember"
    notes["C1"] = "x"
    notes["A2"] = "y"
    notes["C2"] = 42
    notes["C2"].font = Font(italic=True)
    notes.freeze_panes = "B2"
    ref = wb.create_sheet("ref.t0")
    ref.append(["id", "name"])
    ref.append([1, "one"])
    ref.append(["2", "two"])
    wb.move_sheet("My Notes", offset=-(len(wb.sheetnames) - 1))
    wb.save(path)


@pytest.mark.parametrize("target", ["google", "yandex"])
def test_round_trip_keeps_every_file_byte_identical(korvel, project, target):
    init(korvel, project)
    seed_store(project)
    path = xlsx(korvel, project, target)
    edit_workbook(path)
    sync(korvel, project)
    edited = snapshot(project)
    # The user's edits are now the store; from here on every round trip is a fixed point.
    xlsx(korvel, project, target)
    sync(korvel, project)
    first = snapshot(project)
    if target == "google":  # openpyxl drops the cached results that the yandex flavour carries
        assert {k: read_jsonl_bytes(v)[1] for k, v in first.items()} == \
            {k: read_jsonl_bytes(v)[1] for k, v in edited.items()}
    xlsx(korvel, project, target)
    sync(korvel, project)
    assert snapshot(project) == first

    meta, rows = read_jsonl(data_dir(project) / "tables.jsonl")
    layout = meta["layout"]
    assert layout["visible_column_order"][:3] == ["Schema", "Table", "Owner"]
    assert layout["custom_columns"] == ["Owner"]
    assert layout["missing_optional_system_columns"] == ["Color"]
    assert rows[0]["Owner"] == "owner2"
    assert meta["formatting"]["column_widths"] == {"B": 50.0}
    assert "A2" in meta["formatting"]["cell_styles"]
    cmeta, crows = read_jsonl(data_dir(project) / "columns.jsonl")
    assert cmeta["layout"]["contract_version"] == "v2"
    assert cmeta["layout"]["visible_column_order"][0] == "Description"
    assert [d["storage_key"] for d in cmeta["layout"]["preserved_columns"]] == ["__unnamed_col_01"]
    assert crows[0]["__unnamed_col_01"] == "note2"
    nmeta, nrows = read_jsonl(data_dir(project) / "My_Notes.jsonl")
    assert nrows == [{"A": "remember", "C": "x"}, {"A": "y", "C": "42"}]
    assert list(nmeta["formatting"]["cell_styles"]) == ["C2"]
    assert nmeta["formatting"]["freeze_panes"] == "B2"
    _, rrows = read_jsonl(data_dir(project) / "ref.t0.jsonl")
    assert rrows == [{"id": 1, "name": "one"}, {"id": 2, "name": "two"}]


def test_large_store_round_trips_in_order(korvel, project):
    """Large sheets are read and built in parts at once: rows must come back whole and in order."""
    init(korvel, project)
    seed_store(project, tables=8300)  # 16,600 column rows
    _, seeded = read_jsonl(data_dir(project) / "columns.jsonl")
    xlsx(korvel, project)
    sync(korvel, project)
    first = snapshot(project)
    _, rows = read_jsonl(data_dir(project) / "columns.jsonl")
    assert [(r["QualifiedTable"], r["Column"]) for r in rows] == [(r["QualifiedTable"], r["Column"]) for r in seeded]
    assert rows[-1]["Type"] == "VARCHAR(50)" and rows[-2]["PK"] == "1"
    xlsx(korvel, project)
    sync(korvel, project)
    assert snapshot(project) == first


def test_sync_leaves_no_staging_or_replaced_data_behind(korvel, project):
    """The replaced data is removed after the switch, also what a killed sync left behind; what a
    running one uses is kept."""
    minimal_project(korvel, project)
    dead = dead_pid()
    live = f".data.korvel-{os.getpid()}-5e6f.tmp"
    for name in (f".data.korvel-{dead}-1a2b.tmp", f".data.korvel-{dead}-3c4d.old", live):
        (project / ".korvel" / name / "sub").mkdir(parents=True)
        (project / ".korvel" / name / "sub" / "columns.jsonl").write_text("{}\n")
    sync(korvel, project)
    assert staging_dirs(project) == [live]
    shutil.rmtree(project / ".korvel" / live)
    sync(korvel, project)
    assert sorted(p.name for p in (project / ".korvel").iterdir() if "data" in p.name) == ["data"]
    assert (data_dir(project) / "columns.jsonl").stat().st_size > 100


def test_untouched_template_stores_no_formatting(korvel, project):
    init(korvel, project)
    xlsx(korvel, project)
    sync(korvel, project)
    for f in data_dir(project).glob("*.jsonl"):
        meta, _ = read_jsonl(f)
        assert "formatting" not in meta, (f.name, meta.get("formatting"))


def test_first_sync_writes_the_documented_lines(korvel, project):
    init(korvel, project)
    wb = Workbook()
    ws = wb.active
    ws.title = "tables"
    ws.append(TABLES_HEADERS)
    ws.append(["public", "users", "core", "Пользователи", "public.users", ""])
    wb.save(project / "book.xlsx")
    sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    lines = (data_dir(project) / "tables.jsonl").read_text(encoding="utf-8").splitlines()
    assert lines == [
        '{"_meta": {"sheet_index": 0, "layout": {"visible_column_order": ["Schema", "Table", "Domain", '
        '"Description", "QualifiedTable", "Color"], "custom_columns": [], "missing_optional_system_columns": [], '
        '"contract_version": "v1"}}}',
        '{"Schema": "public", "Table": "users", "Domain": "core", "Description": "Пользователи", '
        '"QualifiedTable": "public.users", "Color": ""}',
    ]


def test_libreoffice_resave_keeps_the_data_rows(korvel, project):
    init(korvel, project)
    seed_store(project)
    before = {f.name: read_jsonl(f)[1] for f in data_dir(project).glob("*.jsonl")}
    path = xlsx(korvel, project)
    soffice_resave(path)
    sync(korvel, project)
    for name, rows in before.items():
        assert read_jsonl(data_dir(project) / name)[1] == rows, name


def test_workbook_written_by_a_users_openpyxl_script(korvel, project):
    init(korvel, project)
    wb = Workbook()
    t = wb.active
    t.title = "tables"
    t.append(TABLES_HEADERS)
    t.append(["sales", "orders", "core", "Orders", "sales.orders", None])
    c = wb.create_sheet("columns")
    c.append(COLUMNS_HEADERS)
    c.append(["sales.orders", "id", "BIGINT", None, "1", "1", None, None, None, None, None, "sales.orders.id", None])
    c.append(["sales.orders", "qty", "INTEGER", None, None, None, None, None, 0, None, None, "sales.orders.qty", None])
    d = wb.create_sheet("domains")
    d.append(["Domain", "Description", "Color"])
    d.append(["core", "Core", "S01"])
    wb.save(xlsx_path(project))
    r = sync(korvel, project)
    assert "Error syncing" not in r.stderr
    _, rows = read_jsonl(data_dir(project) / "columns.jsonl")
    assert rows[1]["Default"] == "0"
    assert rows[0]["Not NULL"] == "1"


# ---- header maps and synthetic keys ----------------------------------------------------------

def test_styles_stay_on_their_data_when_empty_rows_are_dropped(korvel, project):
    """Sync stores rows without the empty ones between them; the next workbook puts them on
    consecutive rows, and each style must come back on the cell it was given to."""
    book = minimal_project(korvel, project)
    wb = load_workbook(book)
    tables = wb["tables"]
    # An empty row 3: t1, now on row 4, moves back up to row 3 on the next korvel xlsx.
    tables.insert_rows(3)
    tables["B4"].font = Font(bold=True)
    notes = wb.create_sheet("Notes")
    notes["A1"], notes["B1"] = "Topic", "Text"
    notes["A3"], notes["B3"] = "first", "x"
    notes["A6"], notes["B6"] = "second", "y"
    notes["A6"].font = Font(italic=True)
    notes["B6"].fill = PatternFill("solid", fgColor="FFFF0000")
    notes.row_dimensions[6].height = 30
    wb.save(book)

    sync(korvel, project)
    xlsx(korvel, project)
    wb = load_workbook(book)
    tables = wb["tables"]
    assert tables["B3"].value == "t1" and tables["B3"].font.b
    assert not tables["B4"].font.b
    notes = wb["Notes"]
    assert [[c.value for c in row] for row in notes.iter_rows(min_row=1, max_row=3, max_col=2)] == [
        ["Topic", "Text"], ["first", "x"], ["second", "y"]]
    assert notes["A3"].font.i and notes["B3"].fill.fgColor.rgb == "FFFF0000"
    assert notes.row_dimensions[3].height == 30
    assert not notes["A6"].font.i and notes["B6"].fill.fill_type is None

    # Once the rows are compacted, round trips change nothing.
    sync(korvel, project)
    before = snapshot(project)
    xlsx(korvel, project)
    sync(korvel, project)
    assert snapshot(project) == before


def tables_book(path, headers, rows):
    wb = Workbook()
    ws = wb.active
    ws.title = "tables"
    ws.append(headers)
    for row in rows:
        ws.append(row)
    wb.save(path)


@pytest.mark.parametrize("headers,message", [
    (["Schema", "Tabel", "Domain", "Description", "QualifiedTable", "Color"],
     "Renamed canonical headers in known sheet 'tables': Tabel"),
    (["Schema", "Schema", "Domain", "Description", "QualifiedTable", "Color"],
     "Missing required canonical headers in known sheet 'tables': Table"
     if False else "Duplicate canonical headers in known sheet 'tables': Schema"),
    (["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "Schema"],
     "Reserved header name collision in known sheet 'tables': Schema"),
    (["Schema", "Domain", "Description", "QualifiedTable"],
     "Missing required canonical headers in known sheet 'tables': Table"),
])
def test_header_problems_fail_and_keep_the_store(korvel, project, headers, message):
    init(korvel, project)
    seed_store(project)
    before = snapshot(project)
    tables_book(project / "book.xlsx", headers, [["s"] * len(headers)])
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == f"Error syncing data: {message}"
    assert snapshot(project) == before
    assert staging_dirs(project) == []


def columns_book(path, extra_columns):
    """A columns sheet with the canonical headers and values (no header) in `extra_columns`."""
    wb = Workbook()
    ws = wb.active
    ws.title = "columns"
    ws.append(COLUMNS_HEADERS)
    ws.append(["sales.t", "id", "BIGINT"] + [None] * 8 + ["sales.t.id", None])
    for col in extra_columns:
        ws.insert_cols(col)
        ws.cell(2, col, f"v{col}")
    wb.save(path)


def test_unnamed_column_key_position_and_reuse(korvel, project):
    init(korvel, project)
    columns_book(project / "book.xlsx", [8])
    sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    meta, rows = read_jsonl(data_dir(project) / "columns.jsonl")
    assert meta["layout"]["contract_version"] == "v2"
    assert meta["layout"]["preserved_columns"] == [
        {"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 8}]
    assert rows[0]["__unnamed_col_01"] == "v8"
    # Moved to J: a single unnamed column keeps its key.
    wb = Workbook()
    ws = wb.active
    ws.title = "columns"
    ws.append(COLUMNS_HEADERS)
    ws.append(["sales.t", "id", "BIGINT"] + [None] * 8 + ["sales.t.id", None])
    ws.insert_cols(10)
    ws.cell(2, 10, "moved")
    wb.save(project / "book.xlsx")
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert "Renumbered" not in r.stderr
    meta, rows = read_jsonl(data_dir(project) / "columns.jsonl")
    assert meta["layout"]["preserved_columns"][0]["position_hint"] == 10
    assert rows[0]["__unnamed_col_01"] == "moved"


def test_two_unnamed_columns_moved_are_renumbered_with_a_warning(korvel, project):
    init(korvel, project)
    columns_book(project / "book.xlsx", [8, 10])
    sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    columns_book(project / "book.xlsx", [8, 11])
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert ("Warning: Renumbered unnamed analytical columns in known sheet 'columns' after structural edits; "
            "recomputed synthetic keys by current order.") in r.stderr
    meta, _ = read_jsonl(data_dir(project) / "columns.jsonl")
    assert [d["storage_key"] for d in meta["layout"]["preserved_columns"]] == ["__unnamed_col_01", "__unnamed_col_02"]


def test_formula_only_rows_are_dropped(korvel, project):
    init(korvel, project)
    tables_book(project / "book.xlsx", TABLES_HEADERS,
                [["s", "t", "d", "", '=IF(AND(B2<>"",A2<>""),A2&"."&B2,"")', ""],
                 [None, None, None, None, '=IF(AND(B3<>"",A3<>""),A3&"."&B3,"")', "=1"]])
    sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    _, rows = read_jsonl(data_dir(project) / "tables.jsonl")
    assert [r["Table"] for r in rows] == ["t"]


# ---- reference and user sheets ---------------------------------------------------------------

def ref_project(korvel, project, tables):
    init(korvel, project)
    wb = Workbook()
    t = wb.active
    t.title = "tables"
    t.append(TABLES_HEADERS)
    c = wb.create_sheet("columns")
    c.append(COLUMNS_HEADERS)
    for schema in tables:
        t.append([schema, "orders", "core", None, f"{schema}.orders", None])
        c.append([f"{schema}.orders", "id", "BIGINT"] + [None] * 8 + [f"{schema}.orders.id", None])
    ref = wb.create_sheet("ref.orders")
    ref.append(["id", "note"])
    ref.append(["7", "a"])
    ref.append([7.0, "b"])
    ref.append(["x", "c"])
    ref.append([None, "d"])
    notes = wb.create_sheet("Notes")
    notes["A1"] = "a1"
    notes["C3"] = "c3"
    wb.save(project / "book.xlsx")


def test_ref_sheet_casts_by_the_column_type(korvel, project):
    ref_project(korvel, project, ["sales"])
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert "Warning: Failed to cast value for ref.orders.id at row 4: 'x' -> BIGINT" in r.stderr
    lines = (data_dir(project) / "ref.orders.jsonl").read_text(encoding="utf-8").splitlines()[1:]
    assert lines == ['{"id": 7, "note": "a"}', '{"id": 7, "note": "b"}', '{"id": "x", "note": "c"}',
                     '{"id": "", "note": "d"}']
    _, rows = read_jsonl(data_dir(project) / "Notes.jsonl")
    assert rows == [{"A": "a1"}, {"C": "c3"}]


def test_cast_warning_shows_the_value_as_python_repr_does(korvel, project):
    """Non-printable characters are escaped, printable letters kept, dates in datetime's repr."""
    ref_project(korvel, project, ["sales"])
    wb = load_workbook(project / "book.xlsx")
    ref = wb["ref.orders"]
    values = ["no\u00a0break", "line\u2028sep", "Заказ 😀", "it's", datetime.datetime(2024, 1, 2, 3, 4, 5),
              datetime.datetime(2024, 1, 2)]
    for value in values:
        ref.append([value, "n"])
    wb.save(project / "book.xlsx")
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    warnings = [line for line in r.stderr.splitlines() if line.startswith("Warning: Failed to cast")]
    failed = [(4, "x")] + list(enumerate(values, start=6))
    assert warnings == [f"Warning: Failed to cast value for ref.orders.id at row {row}: {value!r} -> BIGINT"
                        for row, value in failed], r.stderr


def test_ref_sheet_findings_come_from_the_synced_files(korvel, project):
    """The reference sheet files are checked after the switch: the new ones, never the old."""
    ref_project(korvel, project, ["sales"])
    missing = "REF_SHEET_COLUMN_MISSING: RefSheet 'ref.orders': Missing column 'id' in ref sheet"
    good = load_workbook(project / "book.xlsx")
    bad = load_workbook(project / "book.xlsx")
    bad["ref.orders"]["A1"] = "code"
    bad.save(project / "bad.xlsx")
    r = sync(korvel, project, "--xlsx-path", "bad.xlsx", ok=False)
    assert missing in r.stderr
    good.save(project / "good.xlsx")
    r = sync(korvel, project, "--xlsx-path", "good.xlsx", ok=False)
    assert "Data synced to" in r.stdout and "REF_SHEET" not in r.stderr
    r = sync(korvel, project, "--xlsx-path", "bad.xlsx", ok=False)
    assert missing in r.stderr


def test_ambiguous_ref_sheet_stays_text(korvel, project):
    ref_project(korvel, project, ["sales", "crm"])
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert ("Warning: Multiple tables found for ref sheet 'ref.orders': ['sales.orders', 'crm.orders']. "
            "Type casting is skipped.") in r.stderr
    assert r.stderr.count("Multiple tables found") == 1
    _, rows = read_jsonl(data_dir(project) / "ref.orders.jsonl")
    assert [row["id"] for row in rows] == ["7", "7", "x", ""]  # openpyxl stores 7.0 as "7"


def test_ref_sheet_tables_named_only_by_columns_count_in_row_order(korvel, project):
    """Column rows name tables too, in row order, even in a sheet long enough to be read in parts."""
    init(korvel, project)
    wb = Workbook(write_only=True)
    wb.create_sheet("tables").append(TABLES_HEADERS)
    c = wb.create_sheet("columns")
    c.append(COLUMNS_HEADERS)
    count = 34000
    for i in range(count):
        qt = "x.orders" if i == 10 else "y.orders" if i == count - 10 else f"s.t{i // 2}"
        c.append([qt, f"c{i}", "BIGINT"] + [None] * 8 + [f"{qt}.c{i}", None])
    ref = wb.create_sheet("ref.orders")
    ref.append(["id"])
    ref.append(["7"])
    wb.save(project / "book.xlsx")
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert ("Warning: Multiple tables found for ref sheet 'ref.orders': ['x.orders', 'y.orders']. "
            "Type casting is skipped.") in r.stderr, r.stderr[-2000:]


def test_exclude_tables_drops_rows_and_ref_sheet(korvel, project):
    ref_project(korvel, project, ["sales", "crm"])
    wb = load_workbook(project / "book.xlsx")
    idx = wb.create_sheet("tech.indexes")
    idx.append(["IndexName", "Columns", "Unique", "Where"])
    idx.append(["ix_sales", "sales.orders.id", None, None])
    idx.append(["ix_crm", "crm.orders.id", None, None])
    del wb["ref.orders"]
    ref = wb.create_sheet("ref.orders")
    ref.append(["id"])
    ref.append([1])
    wb.save(project / "book.xlsx")
    # With only sales.orders resolvable the ref sheet resolves to it.
    t = wb["tables"]
    t.delete_rows(3)
    c = wb["columns"]
    c.delete_rows(3)
    wb.save(project / "book.xlsx")
    sync(korvel, project, "--xlsx-path", "book.xlsx", "--exclude-tables", "sales.orders", ok=False)
    d = data_dir(project)
    assert read_jsonl(d / "tables.jsonl")[1] == []
    assert read_jsonl(d / "columns.jsonl")[1] == []
    assert [r["IndexName"] for r in read_jsonl(d / "tech.indexes.jsonl")[1]] == ["ix_crm"]
    assert not (d / "ref.orders.jsonl").exists()


def test_legacy_fields_sheet_and_bad_filters(korvel, project):
    init(korvel, project)
    wb = Workbook()
    wb.active.title = "fields"
    wb.save(project / "book.xlsx")
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", ok=False)
    assert r.returncode == 1
    assert "Error syncing data: Legacy sheet 'fields' is not supported. Rename it to 'columns'." in r.stderr
    tables_book(project / "book.xlsx", TABLES_HEADERS, [])
    r = sync(korvel, project, "--xlsx-path", "book.xlsx", "--include-tables", "a.b.c", ok=False)
    assert r.returncode == 1
    assert ("Error syncing data: invalid table filter entries: a.b.c (expected table or schema.table)"
            in r.stderr)


def test_missing_workbook(korvel, project):
    init(korvel, project)
    r = sync(korvel, project, ok=False)
    path = xlsx_path(project)
    assert r.returncode == 1
    assert r.stderr.strip() == (f"Error: XLSX not found at {path}. Run 'korvel xlsx --xlsx-path {path}' first "
                                "(or update .korvel/config.toml).")


def test_solid_border_workbook_syncs_in_recovery_mode(korvel, project):
    init(korvel, project)
    seed_store(project)
    path = xlsx(korvel, project)
    # Rewrite the stylesheet the way some tools do.
    tmp = path.with_suffix(".edit")
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "xl/styles.xml":
                data = data.replace(b'style="thin"', b'style="solid"', 1)
                assert b'style="solid"' in data
            dst.writestr(item, data)
    tmp.replace(path)
    before = path.read_bytes()
    leftovers = set(Path(tempfile.gettempdir()).glob("korvel-sync-sanitized-*"))
    r = sync(korvel, project)
    assert r.stderr.count(
        "Warning: Workbook stylesheet is invalid; sync continued in stylesheet recovery mode.") == 1
    assert path.read_bytes() == before
    assert set(Path(tempfile.gettempdir()).glob("korvel-sync-sanitized-*")) == leftovers


def test_ignored_sheet_has_no_file(korvel, project):
    init(korvel, project)
    xlsx(korvel, project)
    sync(korvel, project)
    assert not (data_dir(project) / "tech.schemaLegend.jsonl").exists()
    assert (data_dir(project) / "tech.ref.jsonl").exists()


# ---- faults ----------------------------------------------------------------------------------

def run_measured(args, cwd):
    """Runs korvel and returns (returncode, stdout, stderr, peak RSS in KiB)."""
    proc = subprocess.Popen([str(KORVEL), *args], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.stdout.read(), proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out.decode(), err.decode(), usage.ru_maxrss


def make_bomb(path, source, member="xl/worksheets/sheet1.xml", size=3 << 30):
    """Copies `source`, replacing `member` with one that inflates to `size` bytes of blanks."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            if item.filename == member:
                continue
            dst.writestr(item, src.read(item.filename))
        info = zipfile.ZipInfo(member)
        info.compress_type = zipfile.ZIP_DEFLATED
        with dst.open(info, "w", force_zip64=True) as f:
            f.write(b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
            chunk = b" " * (16 << 20)
            for _ in range(size // len(chunk)):
                f.write(chunk)


def corrupt_variants(tmp, good):
    data = good.read_bytes()
    out = {}
    out["truncated"] = tmp / "truncated.xlsx"
    out["truncated"].write_bytes(data[: len(data) // 2])

    def rewrite(name, member, content):
        path = tmp / name
        with zipfile.ZipFile(good) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as dst:
            for item in src.infolist():
                dst.writestr(item, content if item.filename == member else src.read(item.filename))
        return path

    out["not_xml"] = rewrite("notxml.xlsx", "xl/worksheets/sheet1.xml", b"this is not <xml")
    out["entities"] = rewrite("entities.xlsx", "xl/worksheets/sheet1.xml", (
        b'<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaaaaaaaa">'
        b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
        b'<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>'
        b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
        b'<row r="1"><c r="A1" t="inlineStr"><is><t>&c;</t></is></c></row></sheetData></worksheet>'))
    out["bomb"] = tmp / "bomb.xlsx"
    make_bomb(out["bomb"], good)
    return out


def test_texts_that_cannot_be_stored_fail_at_the_first_sheet_and_keep_the_store(korvel, project):
    init(korvel, project)
    seed_store(project)
    path = xlsx(korvel, project)
    sync(korvel, project)
    before = snapshot(project)
    # Invalid UTF-8 in a table's description and in the domain's: both sheets fail to be written,
    # and the first in workbook order is the one reported.
    bad = {"Таблица 1".encode(): b"\xd0\xa2\xff\xfe 1", b">Core<": b">Co\xffre<"}
    tmp = path.with_suffix(".edit")
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        found = set()
        for item in src.infolist():
            data = src.read(item.filename)
            for old, new in bad.items():
                if old in data:
                    found.add(old)
                    data = data.replace(old, new)
            dst.writestr(item, data)
        assert found == set(bad)
    tmp.replace(path)
    r = sync(korvel, project, ok=False)
    assert r.returncode == 1, r.stdout + r.stderr
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("Error syncing data: Invalid UTF-8 text for "), r.stderr
    assert "tables.jsonl at line 3; file not written" in last, last
    assert snapshot(project) == before
    assert staging_dirs(project) == []


def patch_part(path, member, old, new):
    """Rewrites the workbook at `path` with the first `old` in `member` replaced by `new`; returns the
    member's new content."""
    tmp = path.with_suffix(".edit")
    patched = None
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == member:
                assert old in data, (member, old)
                data = patched = data.replace(old, new, 1)
            dst.writestr(item, data)
    assert patched is not None, member
    tmp.replace(path)
    return patched


def store_checksums(project):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(data_dir(project).iterdir())}


NOT_ALLOWED = "to a character XML does not allow"
# (member, old, new, the text at fault, problem): text an XML reader must refuse rather than cut
# short or keep as written.
XML_TEXT_FAULTS = {
    "NUL reference": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>sa&#x0;les</t>", b"&#x0;",
                      f"character reference '&#x0;' {NOT_ALLOWED}"),
    "element in text": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>AB<b>x</b>CD</t>", b"<b>",
                        "element <b> inside the text of <t>"),
    "undefined entity": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&bogus;</t>", b"&bogus;",
                         "undefined entity '&bogus;'"),
    "no semicolon": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&amp Core</t>", b"&amp ",
                     "reference '&amp' without its ';'"),
    "bad hex digits": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&#xZZ;</t>", b"&#xZZ;",
                       "malformed character reference '&#xZZ;'"),
    "empty reference": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&#;</t>", b"&#;",
                        "malformed character reference '&#;'"),
    "surrogate": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&#xD800;</t>", b"&#xD800;",
                  f"character reference '&#xD800;' {NOT_ALLOWED}"),
    "U+FFFE": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&#xFFFE;</t>", b"&#xFFFE;",
               f"character reference '&#xFFFE;' {NOT_ALLOWED}"),
    "beyond U+10FFFF": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>&#x110000;</t>", b"&#x110000;",
                        f"character reference '&#x110000;' {NOT_ALLOWED}"),
    "raw control byte": ("xl/sharedStrings.xml", b"<t>Core</t>", b"<t>Co\x01re</t>", b"\x01",
                         "control character U+0001, which XML does not allow"),
    "sheet name": ("xl/workbook.xml", b'name="domains"', b'name="dom&#x1;ains"', b"&#x1;",
                   f"character reference '&#x1;' {NOT_ALLOWED}"),
    "cell value": ("xl/worksheets/sheet1.xml", b"<v>6</v>", b"<v>6&#x0;</v>", b"&#x0;",
                   f"character reference '&#x0;' {NOT_ALLOWED}"),
    "formula": ("xl/worksheets/sheet1.xml", b'&amp;"."', b'&amp"."', b'&amp"',
                "reference '&amp' without its ';'"),
}


@pytest.mark.parametrize("case", XML_TEXT_FAULTS)
def test_text_xml_refuses_fails_naming_the_part_and_keeps_the_store(korvel, project, case):
    member, old, new, at, problem = XML_TEXT_FAULTS[case]
    path = minimal_project(korvel, project)
    sync(korvel, project)
    before = store_checksums(project)
    patched = patch_part(path, member, old, new)
    r = sync(korvel, project, ok=False)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stderr.strip().splitlines()[-1] == (
        f"Error syncing data: Invalid XML in '{member}': {problem} at offset {patched.find(at)}"), r.stderr
    assert "Data synced to" not in r.stdout
    assert store_checksums(project) == before
    assert not (project / ".korvel" / "data.tmp").exists()


def test_rich_text_and_references_sync_as_their_text(korvel, project):
    path = minimal_project(korvel, project)
    patch_part(path, "xl/sharedStrings.xml", b"<si><t>Core</t></si>",
               b'<si><r><t>C&#233;</t></r><r><rPr><b/></rPr><t xml:space="preserve"> '
               b'&lt;&amp;&gt;&quot;&apos; &#x1F600;</t></r><rPh sb="0" eb="1"><t>ko</t></rPh></si>')
    sync(korvel, project)
    _, rows = read_jsonl(data_dir(project) / "domains.jsonl")
    assert [row["Description"] for row in rows] == ["C\u00e9 <&>\"' \U0001F600"]


def test_corrupt_workbooks_fail_cleanly_with_bounded_memory(korvel, project, tmp_path):
    good = minimal_project(korvel, project)
    sync(korvel, project)
    before = snapshot(project)
    for kind, path in corrupt_variants(tmp_path, good).items():
        code, out, err, peak_kib = run_measured(["sync", "--xlsx-path", str(path)], project)
        assert code == 1, (kind, out, err)
        assert err.strip().splitlines()[-1].startswith("Error syncing data: "), (kind, err)
        assert snapshot(project) == before, kind
        assert staging_dirs(project) == [], kind
        assert peak_kib < 700 * 1024, (kind, peak_kib)


def big_store_book(korvel, project, tables, suffix):
    seed_store(project, tables=tables)
    for f in data_dir(project).glob("*.jsonl"):
        f.write_text(f.read_text(encoding="utf-8").replace("Таблица", "Таблица" + suffix), encoding="utf-8")
    path = xlsx(korvel, project)
    target = project / f"book_{suffix}.xlsx"
    shutil.copy(path, target)
    return target


def test_sigkill_never_leaves_a_missing_or_mixed_store(korvel, project):
    init(korvel, project)
    books = [big_store_book(korvel, project, 300, s) for s in ("A", "B")]
    states = []
    for book in books:
        sync(korvel, project, "--xlsx-path", book.name)
        states.append(snapshot(project))
    assert states[0] != states[1]
    t0 = time.monotonic()
    sync(korvel, project, "--xlsx-path", books[0].name)
    duration = time.monotonic() - t0
    rng = random.Random(1234)
    for i in range(60):
        book = books[i % 2]
        proc = subprocess.Popen([str(KORVEL), "sync", "--xlsx-path", book.name], cwd=project,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration * 1.2))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        state = snapshot(project)
        assert state in states, f"run {i}: store is neither old nor new: {sorted(state or {})}"
    sync(korvel, project, "--xlsx-path", books[0].name)
    assert snapshot(project) == states[0]
