#!/usr/bin/env bash
# Configures build-fuzz/ (clang-15, every library with ASan and UBSan and libFuzzer's coverage
# instrumentation, unit tests included) and builds the given targets, or everything.
# One build serves both scripts/sanitize.sh (the unit tests) and scripts/fuzz.sh (the targets).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KORVEL_FUZZ_BUILD_DIR:-build-fuzz}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${KORVEL_FUZZ_CC:-clang-15}" -DCMAKE_CXX_COMPILER="${KORVEL_FUZZ_CXX:-clang++-15}" \
  -DKORVEL_FUZZ=ON -DKORVEL_BUILD_TESTS=ON ${KORVEL_FUZZ_CMAKE_ARGS:-} >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"
