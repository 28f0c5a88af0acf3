"""Times openpyxl's load_workbook (normal mode) of one workbook; prints the seconds.

    python openpyxl_load.py <workbook.xlsx>
"""
import sys
import time

from openpyxl import load_workbook

t0 = time.perf_counter()
wb = load_workbook(sys.argv[1])
elapsed = time.perf_counter() - t0
print(f"{elapsed:.4f}")
