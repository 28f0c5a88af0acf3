#!/usr/bin/env bash
# Runs the unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (the clang build
# in build-fuzz/ that the fuzz targets use too): any report, a leak included, fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/sanitized_build.sh
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "${KORVEL_FUZZ_BUILD_DIR:-build-fuzz}" --output-on-failure -j "$(nproc)"
