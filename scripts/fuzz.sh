#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/ and fuzzes each one for
# the given seconds on its corpus, after replaying the inputs that once made it fail.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]   fuzz every target (or the named ones); default 30 s
#   scripts/fuzz.sh --merge [TARGET...]     minimise what the runs found into fuzz/corpus/
#
# New inputs go to build-fuzz/corpus/<target>/ (kept between runs); fuzz/corpus/<target>/ and
# fuzz/regressions/<target>/ are read only. A finding is written to
# build-fuzz/findings/<target>/ and makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

ALL_TARGETS=(xlsx_reader sheet_rows json config template cli_args)
BUILD_DIR="${KORVEL_FUZZ_BUILD_DIR:-build-fuzz}"

merge=0
seconds=30
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then targets=("${ALL_TARGETS[@]}"); fi

scripts/sanitized_build.sh fuzz_targets

# A leak is a finding; a slow input (10 s) or one that needs more than 2.5 GB is one too.
FUZZ_FLAGS=(-timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=2560 -print_final_stats=1)
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for target in "${targets[@]}"; do
  fuzzer="$BUILD_DIR/fuzz/fuzz_$target"
  seeds="fuzz/corpus/$target"
  regressions="fuzz/regressions/$target"
  work="$BUILD_DIR/corpus/$target"
  findings="$BUILD_DIR/findings/$target"
  log="$BUILD_DIR/logs/$target.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")" "$seeds"

  if [ "$merge" -eq 1 ]; then
    merged="$(mktemp -d)"
    "$fuzzer" -merge=1 "${FUZZ_FLAGS[@]}" "$merged" "$seeds" "$work" >"$log" 2>&1
    rm -f "$seeds"/*
    cp "$merged"/* "$seeds"/ 2>/dev/null || true
    rm -rf "$merged"
    echo "$target: $(ls "$seeds" | wc -l) seeds, $(du -sh "$seeds" | cut -f1)"
    continue
  fi

  # Every input that once failed must pass before anything new is looked for.
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$fuzzer" "${FUZZ_FLAGS[@]}" "$regressions"/* >"$log.regressions" 2>&1; then
      echo "$target: a regression input fails again (see $log.regressions)"
      status=1
      continue
    fi
  fi

  dictionary=()
  if [ -f "fuzz/$target.dict" ]; then dictionary=(-dict="fuzz/$target.dict"); fi
  dirs=("$work" "$seeds")
  if [ -d "$regressions" ]; then dirs+=("$regressions"); fi
  rc=0
  nice -n 10 "$fuzzer" "${FUZZ_FLAGS[@]}" "${dictionary[@]}" -max_total_time="$seconds" -artifact_prefix="$findings/" \
    "${dirs[@]}" >"$log" 2>&1 || rc=$?
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  coverage="$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  echo "$target: ${executions:-?} executions, ${coverage:-no coverage line} (${seconds} s)"
  if [ "$rc" -ne 0 ]; then
    status=1
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
    echo "  FINDING: $(grep -m1 -E 'ERROR: |runtime error|deadly signal|uncaught' "$log" || echo "exit status $rc")"
    echo "  input: ${artifact:-none written}; log: $log"
  fi
done
exit $status
