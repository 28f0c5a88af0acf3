#!/usr/bin/env python3
"""Reference for the workbook benchmark: writes the workbook content of `korvel xlsx` for a
project with openpyxl (template sheets, headers, panes, hidden columns and sheet, widths,
header and data styles, list validations, conditional formats, known sheets filled in their
configured order plus custom columns, formulas over the data rows, user sheets with the
template styles).

Usage: openpyxl_write_xlsx.py PROJECT_DIR OUTPUT.xlsx [--target google|yandex]
"""
import argparse
import json
from pathlib import Path

from openpyxl import Workbook
from openpyxl.formatting.rule import FormulaRule
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
from openpyxl.worksheet.datavalidation import DataValidation


def load(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def read_rows(path):
    rows = []
    for i, line in enumerate(Path(path).read_text(encoding="utf-8").splitlines()):
        line = line.strip()
        if not line:
            continue
        obj = json.loads(line)
        if i == 0 and "_meta" in obj:
            continue
        rows.append(obj)
    return rows


def letter(n):
    s = ""
    while n:
        n, r = divmod(n - 1, 26)
        s = chr(65 + r) + s
    return s


def quote(name):
    return f"'{name}'" if any(c in name for c in " .-_") else name


def font(cfg):
    color = cfg.get("color", "FF000000")
    kw = {"theme": int(color[5:])} if str(color).startswith("theme") else {"rgb": color}
    from openpyxl.styles.colors import Color
    return Font(name=cfg.get("name", "Arial"), sz=cfg.get("sz", 10), bold=cfg.get("bold", False), color=Color(**kw))


def fill(cfg):
    if cfg.get("patternType", "none") == "none":
        return PatternFill()
    c = cfg.get("fgColor", "00000000")
    return PatternFill(patternType=cfg["patternType"], fgColor=c, bgColor=c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("project")
    ap.add_argument("output")
    ap.add_argument("--target", default="google")
    a = ap.parse_args()
    root = Path(a.project)
    cfg = root / ".korvel" / "template-config"
    meta = load(cfg / "sheet_meta.json")
    styles = load(cfg / "styles.json")
    rules = load(cfg / "validation_rules.json")["rules"]
    formulas = load(cfg / "cell_formulas.json")["formulas"]
    cond = load(cfg / "conditional_formatting.json")["rules"]
    data_dir = root / ".korvel" / "data"

    fonts = {f["id"]: font(f) for f in styles["fonts"]}
    fills = {f["id"]: fill(f) for f in styles["fills"]}
    grid = Side(style="thin", color="FFD9D9D9")
    border = Border(left=grid, right=grid, top=grid, bottom=grid)
    centred = Alignment(horizontal="center", vertical="center")
    red = Font(name=fonts[1].name, sz=fonts[1].sz, bold=True, color="FFC00000")

    wb = Workbook()
    wb.remove(wb.active)
    sheets, headers_of, counts = {}, {}, {}
    for entry in meta["sheets"]:
        ws = wb.create_sheet(entry["name"])
        sheets[entry["id"]] = ws
        headers = list(entry["headers"])
        path = data_dir / f"{entry['id']}.jsonl"
        rows = read_rows(path) if path.exists() else []
        for r in rows:
            for k in r:
                if k not in headers:
                    headers.append(k)
        headers_of[entry["id"]] = headers
        counts[entry["id"]] = len(rows)
        for c, h in enumerate(headers, 1):
            cell = ws.cell(1, c, h)
            required = h in entry["headers"] and entry.get("column_classes", {}).get(h, "required") == "required"
            cell.font = red if required else fonts[1]
            cell.fill = fills[2]
            cell.alignment = centred
            cell.border = border
        if entry.get("freeze_panes"):
            ws.freeze_panes = entry["freeze_panes"]
        for h in entry.get("hidden_columns", []):
            ws.column_dimensions[letter(headers.index(h) + 1)].hidden = True
        if entry.get("hidden"):
            ws.sheet_state = "hidden"
        ws.sheet_format.defaultColWidth = styles.get("defaultColWidth", 12.63)
        for col, width in styles["column_widths"].get(entry["id"], {}).items():
            ws.column_dimensions[col].width = width
        for i, r in enumerate(rows, 2):
            for c, h in enumerate(headers, 1):
                v = r.get(h)
                if v not in (None, ""):
                    ws.cell(i, c, v)

    for rule in rules:
        ws = sheets[rule["sheet_id"]]
        col = letter(headers_of[rule["sheet_id"]].index(rule["column_header"]) + 1)
        src = rule["source"]
        scol = letter(headers_of[src["sheet_id"]].index(src["column_header"]) + 1)
        name = quote(src["sheet_id"]) if a.target == "yandex" else src["sheet_id"]
        dv = DataValidation(type="list", formula1=f"{name}!${scol}${src['from_row']}:${scol}${src['to_row']}",
                            allow_blank=True)
        dv.add(f"{col}{rule['from_row']}:{col}{rule['to_row']}")
        ws.add_data_validation(dv)

    for f in formulas:
        sid = f["sheet_id"]
        hs = headers_of[sid]
        col = hs.index(f["column_header"]) + 1
        last = min(f["to_row"], 1 + counts[sid]) if counts[sid] else f["to_row"]
        tmpl = f.get(f"formula_template_{a.target}", f.get("formula_template"))
        for k, h in f.get("column_ref_headers", {}).items():
            tmpl = tmpl.replace("${" + k + "}{row}", "$" + letter(hs.index(h) + 1) + "{row}")
        if "lookup_sheet" in f:
            lh = headers_of[f["lookup_sheet"]]
            start = lh.index(f["lookup_range_header_start"]) + 1
            tmpl = (tmpl.replace("{lookup_sheet}", quote(f["lookup_sheet"]))
                    .replace("{lookup_col}", letter(hs.index(f["lookup_col_header"]) + 1))
                    .replace("{lookup_range_col_start}", letter(start))
                    .replace("{lookup_range_col_end}", letter(lh.index(f["lookup_range_header_end"]) + 1))
                    .replace("{result_col_index}", str(lh.index(f["lookup_result_header"]) + 2 - start)))
        ws = sheets[sid]
        for r in range(f["from_row"], last + 1):
            ws.cell(r, col, tmpl.replace("{row}", str(r)))

    for rule in cond:
        fill_ = PatternFill(start_color=rule["fill_color"], end_color=rule["fill_color"], fill_type="solid")
        sheets[rule["sheet_id"]].conditional_formatting.add(
            rule["range"], FormulaRule(formula=[rule["formula"]], fill=fill_, border=border))

    known = {e["id"] for e in meta["sheets"]}
    for path in sorted(data_dir.glob("*.jsonl")):
        if path.stem in known:
            continue
        rows = read_rows(path)
        if not rows:
            continue
        ws = wb.create_sheet(path.stem)
        hs = list(rows[0])
        for c, h in enumerate(hs, 1):
            cell = ws.cell(1, c, h)
            cell.font, cell.fill, cell.alignment, cell.border = fonts[1], fills[2], centred, border
        for i, r in enumerate(rows, 2):
            for c, h in enumerate(hs, 1):
                cell = ws.cell(i, c, r.get(h) if r.get(h) != "" else None)
                cell.font = fonts[2]
    wb.save(a.output)


if __name__ == "__main__":
    main()
