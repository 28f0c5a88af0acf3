#!/usr/bin/env bash
# `korvel gen models` on the synthetic 5,000-table project: median wall and CPU time and peak
# memory over a few runs.   Usage: bench/bench_gen_models.sh [KORVEL] [TABLES] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
korvel="${1:-$here/../build/korvel}"
tables="${2:-5000}"
runs="${3:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$korvel" init >/dev/null
python3 "$here/gen_synthetic_project.py" . --tables "$tables" >/dev/null
for _ in $(seq "$runs"); do
  /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$korvel" gen models --format plain >/dev/null 2>&1
  cat "$work/t"
done | python3 -c '
import statistics, sys
rows = [list(map(float, line.split())) for line in sys.stdin if line.strip()]
wall = statistics.median(r[0] for r in rows)
cpu = statistics.median(r[1] + r[2] for r in rows)
peak = max(r[3] for r in rows) / 1024
print(f"gen models, {len(rows)} runs: median wall {wall:.2f} s, median CPU {cpu:.2f} s, peak RSS {peak:.0f} MiB")
'
