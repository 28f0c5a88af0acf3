#!/usr/bin/env bash
# Installs everything the tests need, builds korvel and runs the unit and end-to-end suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/build.sh
echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"
echo "== end-to-end tests"
KORVEL_BIN="$PWD/build/korvel" .venv-test/bin/python -m pytest -q tests/e2e -p no:cacheprovider
