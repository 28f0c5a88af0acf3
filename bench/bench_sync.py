"""Benchmark of `korvel sync` on a 5,000-table workbook next to openpyxl's load_workbook.

    .venv-test/bin/python bench/bench_sync.py --korvel build/korvel [--tables 5000] [--runs 5]

Builds a project with a synthetic store (5,000 tables, 10 columns each), writes the workbook with
`korvel xlsx`, then alternates timed runs of `korvel sync` and of openpyxl (normal mode) on the
same file. Prints both medians, their ratio and korvel's peak memory.

When the bench_sync_parse program is found beside korvel, each round also times the floor: a
fresh process that merely inflates every XML part and parses it with pugixml, timed like
`korvel sync` (wall time of the process). The in-process figure (warm, the median of repeated
passes in one process) is printed too.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def write_store(project, tables, columns_per_table):
    data = project / ".korvel" / "data"
    data.mkdir(parents=True, exist_ok=True)

    def dump(name, rows):
        with (data / name).open("w", encoding="utf-8") as f:
            for row in rows:
                f.write(json.dumps(row, ensure_ascii=False) + "\n")

    dump("domains.jsonl", [{"Domain": f"d{i}", "Description": "", "Color": "S01"} for i in range(20)])
    trows, crows = [], []
    for t in range(tables):
        qt = f"s{t % 10}.table_{t}"
        trows.append({"Schema": f"s{t % 10}", "Table": f"table_{t}", "Domain": f"d{t % 20}",
                      "Description": f"Таблица {t}", "QualifiedTable": qt, "Color": ""})
        for c in range(columns_per_table):
            crows.append({"QualifiedTable": qt, "Column": f"col_{c}", "Type": "BIGINT" if c == 0 else "VARCHAR(50)",
                          "TypeHint": "", "Not NULL": "1" if c == 0 else "", "PK": "1" if c == 0 else "",
                          "Unique": "", "FK": "", "Default": "", "CheckRule": "", "Description": f"c{c}",
                          "QualifiedColumn": f"{qt}.col_{c}", "Color": ""})
    dump("tables.jsonl", trows)
    dump("columns.jsonl", crows)


def timed_sync(korvel, cwd):
    with tempfile.TemporaryFile() as err_file:
        t0 = time.perf_counter()
        proc = subprocess.Popen([korvel, "sync"], cwd=cwd, stdout=subprocess.DEVNULL, stderr=err_file)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - t0
        err_file.seek(0)
        err = err_file.read().decode()
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1) or "Error syncing" in err:
        raise SystemExit(f"korvel sync failed ({code}): {err}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvel", default=str(HERE.parent / "build" / "korvel"))
    ap.add_argument("--tables", type=int, default=5000)
    ap.add_argument("--columns", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    korvel = str(Path(args.korvel).resolve())

    with tempfile.TemporaryDirectory() as tmp:
        project = Path(tmp)
        subprocess.run([korvel, "init"], cwd=project, check=True, capture_output=True)
        write_store(project, args.tables, args.columns)
        subprocess.run([korvel, "xlsx"], cwd=project, check=True, capture_output=True)
        book = project / ".korvel" / "output" / "schema.xlsx"
        print(f"workbook: {args.tables} tables, {args.tables * args.columns} columns, "
              f"{book.stat().st_size / 1e6:.1f} MB")

        parse = Path(korvel).parent / "bench" / "bench_sync_parse"
        sync_times, peaks, openpyxl_times, floor_times = [], [], [], []
        for _ in range(args.runs):
            elapsed, peak = timed_sync(korvel, project)
            sync_times.append(elapsed)
            peaks.append(peak)
            if parse.exists():
                t0 = time.perf_counter()
                subprocess.run([str(parse), str(book), "--once"], check=True, capture_output=True)
                floor_times.append(time.perf_counter() - t0)
            out = subprocess.run([sys.executable, str(HERE / "openpyxl_load.py"), str(book)],
                                 check=True, capture_output=True, text=True).stdout
            openpyxl_times.append(float(out.strip()))

        ks, op = statistics.median(sync_times), statistics.median(openpyxl_times)
        print(f"korvel sync median: {ks * 1000:.0f} ms")
        print(f"openpyxl load_workbook median: {op * 1000:.0f} ms")
        print(f"ratio openpyxl / korvel sync: {op / ks:.1f}x")
        print(f"korvel sync peak RSS: {max(peaks) / 1024:.0f} MiB")

        if parse.exists():
            floor = statistics.median(floor_times)
            print(f"unzip+parse floor, fresh process median: {floor * 1000:.0f} ms")
            print(f"korvel sync / unzip+parse floor (fresh process): {ks / floor:.1f}x")
            out = subprocess.run([str(parse), str(book), str(args.runs)], check=True, capture_output=True,
                                 text=True).stdout
            print("in one process, warm: " + " ".join(out.split()))
            warm = float(out.split("unzip_and_parse_xml_ms")[1].split()[0]) / 1000
            print(f"korvel sync / unzip+parse floor (in-process, warm): {ks / warm:.1f}x")


if __name__ == "__main__":
    main()
