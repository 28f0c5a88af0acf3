"""`korvel xlsx` end to end: the real binary in a temporary project, the workbook read back
with openpyxl (an independent reader) and opened by LibreOffice headless."""
import json
import shutil
import subprocess
from pathlib import Path

import openpyxl
import pytest
from conftest import write_sheet

KNOWN_ORDER = ["tables", "columns", "domains", "ref.tref_code", "tech.ref", "tech.enums",
               "tech.indexes", "tech.checks", "tech.schemaLegend"]
WORKBOOK = Path(".korvel/output/schema.xlsx")


def jsonl(rows, meta=None):
    lines = []
    if meta is not None:
        lines.append(json.dumps({"_meta": meta}, ensure_ascii=False))
    lines += [json.dumps(r, ensure_ascii=False) for r in rows]
    return "".join(line + "\n" for line in lines)


@pytest.fixture
def proj(korvel, project):
    r = korvel("init", cwd=project)
    assert r.returncode == 0, r.stderr
    (project / ".korvel" / "data").mkdir(exist_ok=True)
    return project


def table_row(schema, table, **extra):
    row = {"Schema": schema, "Table": table, "Domain": "core", "Description": "", "QualifiedTable": "", "Color": ""}
    row.update(extra)
    return row


def load(proj, data_only=False):
    return openpyxl.load_workbook(proj / WORKBOOK, data_only=data_only)


def header(ws, row=1):
    return [c.value for c in ws[row]]


# ---- template ----------------------------------------------------------------------------

@pytest.mark.parametrize("target", ["google", "yandex"])
def test_template_reads_back_with_every_part(korvel, proj, target):
    r = korvel("xlsx", "--template", f"target={target}", cwd=proj)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"Template generated: {proj / WORKBOOK} (target: {target})"
    wb = load(proj)
    assert wb.sheetnames == KNOWN_ORDER
    assert wb["tech.schemaLegend"].sheet_state == "hidden"
    assert [wb[n].sheet_state for n in KNOWN_ORDER[:-1]] == ["visible"] * 8

    tables, columns = wb["tables"], wb["columns"]
    assert header(tables) == ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"]
    assert tables.freeze_panes == "C2" and columns.freeze_panes == "C2"
    assert wb["tech.indexes"].freeze_panes == "B2"
    assert tables.column_dimensions["F"].hidden and columns.column_dimensions["M"].hidden
    assert tables.sheet_format.defaultColWidth == 12.63
    assert {k: tables.column_dimensions[k].width for k in "BCDE"} == {"B": 38, "C": 28, "D": 100, "E": 45}
    assert columns.column_dimensions["K"].width == 70

    red = {c.value for c in tables[1] if c.font.color.rgb == "FFC00000"}
    assert red == {"Schema", "Table", "Domain", "QualifiedTable"}
    desc = tables["D1"]
    assert desc.font.color.theme == 1 and desc.font.b and desc.font.name == "Calibri"
    assert desc.fill.fgColor.rgb == "FFEFEFEF" and desc.border.left.style == "thin"
    assert desc.border.left.color.rgb == "FFD9D9D9"

    validations = [(ws.title, str(dv.sqref), dv.formula1) for ws in wb.worksheets
                   for dv in ws.data_validations.dataValidation]
    assert len(validations) == 13
    type_list = "'tech.ref'!$C$2:$C$5000" if target == "yandex" else "tech.ref!$C$2:$C$5000"
    assert ("columns", "C2:C300", type_list) in validations
    assert ("tables", "C2:C100", "domains!$A$2:$A$50") in validations

    assert tables["E2"].value == '=IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,"")'
    assert tables["E100"].value == '=IF(AND($B100<>"",$A100<>""),$A100&"."&$B100,"")'
    assert tables["E101"].value is None
    assert columns["D2"].value == '=IF(C2="", "", IFERROR(VLOOKUP(C2, \'tech.ref\'!$C$2:$D$5000, 2, 0), ""))'
    formula_columns = {(ws.title, c.column_letter) for ws in wb.worksheets for row in ws.iter_rows()
                       for c in row if isinstance(c.value, str) and c.value.startswith("=")}
    assert formula_columns == {("tables", "E"), ("tables", "F"), ("columns", "D"), ("columns", "L"),
                               ("columns", "M"), ("tech.enums", "D")}

    rules = sum(len(rng.rules) for ws in wb.worksheets for rng in ws.conditional_formatting)
    assert rules == 42
    legend = wb["tech.schemaLegend"]
    assert legend["A2"].value == "S01" and legend["A2"].fill.fgColor.rgb == "FFFFB6C1"
    assert legend["A15"].value == "S14" and legend["A15"].fill.fgColor.rgb == "FFDDA0DD"
    # Formulas carry no stale cached number.
    cached = load(proj, data_only=True)
    assert cached["tables"]["E2"].value in (None, "")


# ---- filled workbooks --------------------------------------------------------------------

def test_empty_store_writes_template_and_data_populates(korvel, proj):
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 0 and r.stdout.startswith("Template generated: ")
    write_sheet(proj, "tables", [table_row("sales", "orders")])
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"Template generated and populated: {proj / WORKBOOK} (target: google)"


def test_three_tables_get_formulas_on_their_rows_only(korvel, proj):
    write_sheet(proj, "tables", [table_row("sales", "orders"), table_row("sales", "items"), table_row("hr", "staff")])
    assert korvel("xlsx", cwd=proj).returncode == 0
    wb = load(proj)
    ws = wb["tables"]
    assert [ws[f"E{r}"].value for r in (2, 4)] == ['=IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,"")',
                                                    '=IF(AND($B4<>"",$A4<>""),$A4&"."&$B4,"")']
    assert all(ws[f"E{r}"].value is None for r in range(5, 101))
    assert ws["B4"].value == "staff"
    # A known sheet without a file keeps its formulas over the full range.
    assert wb["columns"]["L600"].value == '=IF(AND($B600<>"",$A600<>""),$A600&"."&$B600,"")'


def test_yandex_cached_values_and_google_none(korvel, proj):
    write_sheet(proj, "tables", [table_row("sales", "orders")])
    write_sheet(proj, "columns", [{"QualifiedTable": "sales.orders", "Column": "id", "Type": "BIGINT"}])
    assert korvel("xlsx", "target=yandex", cwd=proj).returncode == 0
    cached = load(proj, data_only=True)
    assert cached["tables"]["E2"].value == "sales.orders"
    assert cached["columns"]["L2"].value == "sales.orders.id"
    assert load(proj)["tables"]["E2"].value.startswith("=IF(")
    assert korvel("xlsx", "--target", "google", "target=yandex", cwd=proj).returncode == 0
    assert load(proj, data_only=True)["tables"]["E2"].value in (None, "")


def test_custom_column_lands_after_canonical_headers(korvel, proj):
    write_sheet(proj, "tables", [table_row("sales", "orders", Owner="ann")])
    assert korvel("xlsx", cwd=proj).returncode == 0
    ws = load(proj)["tables"]
    assert header(ws)[:7] == ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "Owner"]
    assert ws["G2"].value == "ann"


def test_synced_layout_moves_description_and_drops_color(korvel, proj):
    layout = {"visible_column_order": ["Description", "Schema", "Table", "Domain", "QualifiedTable"],
              "custom_columns": [], "missing_optional_system_columns": ["Color"], "contract_version": "v1"}
    row = {"Description": "Orders", "Schema": "sales", "Table": "orders", "Domain": "core", "QualifiedTable": ""}
    write_sheet(proj, "tables", [row], meta={"layout": layout})
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 0 and "Warning" not in r.stdout
    ws = load(proj)["tables"]
    assert header(ws) == ["Description", "Schema", "Table", "Domain", "QualifiedTable"]
    assert ws.max_column == 5
    assert ws["A2"].value == "Orders"
    assert ws["E2"].value == '=IF(AND($C2<>"",$B2<>""),$B2&"."&$C2,"")'


def test_unnamed_analytical_column_keeps_position_one(korvel, proj):
    canonical = ["QualifiedTable", "Column", "Type", "TypeHint", "Not NULL", "PK", "Unique", "FK", "Default",
                 "CheckRule", "Description", "QualifiedColumn", "Color"]
    layout = {"visible_column_order": ["__unnamed_col_01"] + canonical, "custom_columns": [],
              "missing_optional_system_columns": [], "contract_version": "v2",
              "preserved_columns": [{"storage_key": "__unnamed_col_01", "display_header": "",
                                     "kind": "unnamed-analytical", "position_hint": 1}]}
    row = {"__unnamed_col_01": "note", **{h: "" for h in canonical}}
    row.update({"QualifiedTable": "sales.orders", "Column": "id", "Type": "BIGINT"})
    write_sheet(proj, "columns", [row], meta={"layout": layout})
    assert korvel("xlsx", cwd=proj).returncode == 0
    ws = load(proj)["columns"]
    assert header(ws)[:3] == [None, "QualifiedTable", "Column"]
    assert ws["A2"].value == "note" and ws["B2"].value == "sales.orders"
    assert ws["M2"].value == '=IF(AND($C2<>"",$B2<>""),$B2&"."&$C2,"")'  # QualifiedColumn under its header
    assert ws["E2"].value.startswith('=IF(D2="", "", IFERROR(VLOOKUP(D2,')  # TypeHint


def test_layout_with_formula_header_is_rejected(korvel, proj):
    layout = {"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "=X"],
              "custom_columns": ["=X"], "missing_optional_system_columns": [], "contract_version": "v1"}
    write_sheet(proj, "tables", [table_row("sales", "orders", **{"=X": "1"})], meta={"layout": layout})
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 0
    path = proj / ".korvel" / "data" / "tables.jsonl"
    assert (f"Warning: Failed to restore saved layout metadata; using canonical layout instead. "
            f"(operation=xlsx.populate_sheet.restore_layout, entity={path}, "
            f"reason=ValueError: invalid known-sheet layout metadata)") in r.stdout
    ws = load(proj)["tables"]
    assert header(ws) == ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"]


def test_user_sheets_order_and_legend_position(korvel, proj):
    write_sheet(proj, "tables", [table_row("sales", "orders")], meta={"sheet_index": 1})
    write_sheet(proj, "columns", [{"QualifiedTable": "sales.orders", "Column": "id"}], meta={"sheet_index": 0})
    write_sheet(proj, "My_Notes", [{"A": "todo", "C": "x"}, {"B": "later"}], meta={"sheet_index": 9})
    write_sheet(proj, "ref.status", [{"Name": "open", "Qty": 1}, {"Name": "closed", "Qty": ""}])
    assert korvel("xlsx", cwd=proj).returncode == 0
    wb = load(proj)
    # Saved indexes win; the legend (ignored by sync, no index) keeps its template place.
    assert wb.sheetnames == ["columns", "tables"] + KNOWN_ORDER[2:] + ["My_Notes", "ref.status"]
    notes = wb["My_Notes"]
    assert notes["A1"].value == "todo" and notes["C1"].value == "x" and notes["B2"].value == "later"
    ref = wb["ref.status"]
    assert header(ref) == ["Name", "Qty"]
    assert [ref["A2"].value, ref["B2"].value, ref["A3"].value, ref["B3"].value] == ["open", 1, "closed", None]
    assert ref["A1"].font.b and ref["A2"].font.name == "Arial"


def test_legacy_index_rows_and_fields_file(korvel, proj):
    write_sheet(proj, "tech.indexes", [{"IndexName": "ix", "Schema": "s", "Table": "t", "Columns": "a,b"}])
    assert korvel("xlsx", cwd=proj).returncode == 0
    ws = load(proj)["tech.indexes"]
    assert header(ws) == ["IndexName", "Columns", "Unique", "Where"]
    assert ws["B2"].value == "s.t.a, s.t.b"

    write_sheet(proj, "fields", [{"x": "1"}])
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 1
    assert r.stderr.strip() == ("Error generating XLSX: Legacy data file 'fields.jsonl' is not supported. "
                                "Rename it to 'columns.jsonl'.")


def test_formula_like_text_stays_text(korvel, proj):
    write_sheet(proj, "tables", [table_row("sales", "orders", Description="=1+2")])
    assert korvel("xlsx", cwd=proj).returncode == 0
    cell = load(proj)["tables"]["D2"]
    assert cell.value == "=1+2" and cell.data_type == "s"


def test_awkward_texts_and_numbers_survive_xlsx_then_sync(korvel, proj):
    # Control characters XML cannot carry, text that looks like an escape sequence, edge
    # whitespace, formula-like text, and floats that are whole numbers or tiny.
    rows = [{"Name": "bell\x07here", "Value": 7.0},
            {"Name": "literal _x0041_ text", "Value": 1e-05},
            {"Name": "  spaced  ", "Value": 0.30000000000000004},
            {"Name": "line\r\nbreak", "Value": 12},
            {"Name": "=1+2", "Value": "-5"},
            {"Name": "@sum", "Value": "Ünïcödé 表"}]
    write_sheet(proj, "Awkward", rows)
    assert korvel("xlsx", cwd=proj).returncode == 0
    ws = load(proj)["Awkward"]
    assert ws["A6"].value == "=1+2" and ws["A6"].data_type == "s"
    assert ws["A4"].value == "  spaced  " and ws["B2"].value == 7.0 and isinstance(ws["B2"].value, float)
    assert ws["B5"].value == 12 and ws["B6"].value == "-5"

    r = korvel("sync", cwd=proj)
    assert "Data synced to" in r.stdout, r.stderr  # the template's own findings do not matter here
    lines = (proj / ".korvel" / "data" / "Awkward.jsonl").read_text(encoding="utf-8").splitlines()
    back = [json.loads(line) for line in lines if "_meta" not in json.loads(line)]
    # Sync keeps a user sheet by cell letters, each value in its text form: floats as Python
    # writes them ("7.0", "1e-05").
    expected = [{"A": "Name", "B": "Value"}] + [{"A": row["Name"], "B": str(row["Value"])} for row in rows]
    assert back == expected


@pytest.mark.parametrize("words, expected", [
    (["target=yandex", "x=1", "nokey"], "yandex"),
    (["target="], "google"),
])
def test_key_value_words_choose_the_target(korvel, proj, words, expected):
    r = korvel("xlsx", "--template", *words, cwd=proj)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith(f"(target: {expected})")


def test_command_failures(korvel, proj, tmp_path):
    bare = tmp_path / "bare"
    bare.mkdir()
    r = korvel("xlsx", cwd=bare)
    assert r.returncode == 1 and r.stderr.strip() == "Error: Project not initialized. Run 'korvel init' first."
    r = korvel("xlsx", "target=excel", cwd=proj)
    assert r.returncode == 1
    assert r.stderr.strip() == "Error: Invalid target 'excel'. Valid targets: google, yandex"
    (proj / ".korvel" / "template-config" / "styles.json").unlink()
    r = korvel("xlsx", cwd=proj)
    assert r.returncode == 1 and r.stderr.strip() == "Error: Missing required config files: styles.json"


def test_xlsx_path_precedence(korvel, proj):
    r = korvel("xlsx", "--template", "xlsx_path=out/a.xlsx", cwd=proj)
    assert r.returncode == 0 and (proj / "out" / "a.xlsx").exists()
    r = korvel("xlsx", "--template", "--xlsx-path", "b.xlsx", "xlsx_path=out/c.xlsx", cwd=proj)
    assert r.returncode == 0 and (proj / "b.xlsx").exists() and not (proj / "out" / "c.xlsx").exists()


@pytest.mark.skipif(shutil.which("soffice") is None, reason="LibreOffice not installed")
def test_libreoffice_opens_the_yandex_workbook(korvel, proj, tmp_path):
    write_sheet(proj, "tables", [table_row("sales", "orders")])
    assert korvel("xlsx", "target=yandex", cwd=proj).returncode == 0
    out = tmp_path / "lo"
    profile = tmp_path / "profile"
    for fmt in ("xlsx", "csv"):
        r = subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless",
                            "--convert-to", fmt, "--outdir", str(out), str(proj / WORKBOOK)],
                           capture_output=True, text=True, timeout=180)
        assert r.returncode == 0, r.stderr
    assert openpyxl.load_workbook(out / "schema.xlsx").sheetnames == KNOWN_ORDER
    first_row = (out / "schema.csv").read_text(encoding="utf-8").splitlines()[1]
    assert first_row.startswith("sales,orders,core,,sales.orders")
