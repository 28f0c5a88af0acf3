#!/usr/bin/env bash
# Installs everything the tests need, builds korvel and runs the unit and end-to-end suites
# against a throw-away local PostgreSQL, the unit tests again under ASan and UBSan, a short
# fuzzing run of every fuzz target, and every command under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
echo "== source format"
status=0
scripts/check_format.sh || status=1
scripts/build.sh -DKORVEL_WERROR=ON

# One server for the unit tests that need a database; the end-to-end suite starts its own.
eval "$(tests/support/pg_server.sh start)"
trap 'tests/support/pg_server.sh stop >/dev/null 2>&1 || true' EXIT

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)" || status=1
echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/sanitize.sh || status=1
echo "== fuzzing, ${KORVEL_FUZZ_SECONDS:-20} s a target"
scripts/fuzz.sh "${KORVEL_FUZZ_SECONDS:-20}" || status=1
echo "== end-to-end tests"
KORVEL_BIN="$PWD/build/korvel" .venv-test/bin/python -m pytest -q -p no:cacheprovider tests/e2e || status=1
echo "== every command under valgrind"
KORVEL_BIN="$PWD/build/korvel" scripts/valgrind.sh || status=1
exit $status
