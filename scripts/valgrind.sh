#!/usr/bin/env bash
# Runs every command of korvel on a fresh demo project under valgrind and fails when any of them
# loses memory ("definitely lost" or "indirectly lost"); memory still reachable at exit is fine
# (a command may leave large structures to the end of the process on purpose).
#
#   scripts/valgrind.sh            # uses build/korvel, building it first when it is missing
#   KORVEL_BIN=path scripts/valgrind.sh
#
# `import`, `validate --target db` and `migrations` run against a throw-away PostgreSQL server
# (tests/support/pg_server.sh), stopped at the end; `migrations` needs an interpreter with Alembic
# (KORVEL_PYTHON, else .venv-test/bin/python) and is skipped without one. valgrind logs are kept in a temporary
# directory, printed at the end when something failed. Takes a few minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
REPO="$PWD"

command -v valgrind >/dev/null || { echo "valgrind.sh: valgrind is not installed (apt-get install -y valgrind)" >&2; exit 2; }
KORVEL="${KORVEL_BIN:-$REPO/build/korvel}"
if [ ! -x "$KORVEL" ]; then
  scripts/build.sh || exit 2
fi
KORVEL="$(cd "$(dirname "$KORVEL")" && pwd)/$(basename "$KORVEL")"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/korvel-valgrind.XXXXXX")"
PROJECT="$WORK/demo"
LOGS="$WORK/logs"
mkdir -p "$PROJECT" "$LOGS"
PG_STARTED=0
cleanup() {
  if [ "$PG_STARTED" = 1 ]; then "$REPO/tests/support/pg_server.sh" stop >/dev/null 2>&1 || true; fi
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "logs kept in $LOGS"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

failed=0
# check NAME EXPECTED_STATUS ARGS...: runs korvel ARGS in the project under valgrind.
check() {
  local name="$1" expected="$2"
  shift 2
  local log="$LOGS/$name.log"
  (cd "$PROJECT" && valgrind --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --log-file="$log" \
    "$KORVEL" "$@" >"$LOGS/$name.out" 2>&1 </dev/null)
  local status=$?
  local definite indirect
  definite="$(sed -n 's/.*definitely lost: \([0-9,]* bytes in [0-9,]* blocks\).*/\1/p' "$log" | tail -1)"
  indirect="$(sed -n 's/.*indirectly lost: \([0-9,]* bytes in [0-9,]* blocks\).*/\1/p' "$log" | tail -1)"
  if grep -q "All heap blocks were freed" "$log"; then
    definite="0 bytes in 0 blocks"
    indirect="0 bytes in 0 blocks"
  fi
  local verdict=ok
  if [ "$status" = 99 ] || [ -z "$definite" ] || [ "${definite%% *}" != 0 ] || [ "${indirect%% *}" != 0 ]; then
    verdict=LEAK
  elif [ "$status" != "$expected" ]; then
    verdict="FAIL"
    echo "korvel $* exited with $status, not $expected" >&2
  fi
  printf '%-4s definitely lost: %-20s indirectly lost: %-20s korvel %s\n' "$verdict" "${definite:-?}" \
    "${indirect:-?}" "$*"
  if [ "$verdict" != ok ]; then
    failed=1
    echo "---- output of korvel $*"
    cat "$LOGS/$name.out"
    echo "---- valgrind log"
    cat "$log"
    echo "----"
  fi
}

check version-flag 0 --version
check help-flag 0 --help
check version 0 version
check init 0 init
python3 "$REPO/examples/make_demo_data.py" "$PROJECT" || exit 2
check validate 0 validate
check xlsx 0 xlsx
check sync 0 sync
check gen-models 0 gen models

# A database shaped like the demo project for import and the database validation.
eval "$("$REPO/tests/support/pg_server.sh" start)" || exit 2
PG_STARTED=1
PGPASSWORD="$KORVEL_TEST_PG_PASSWORD" psql -X -q -v ON_ERROR_STOP=1 -h "$KORVEL_TEST_PG_HOST" \
  -p "$KORVEL_TEST_PG_PORT" -U "$KORVEL_TEST_PG_USER" -d "$KORVEL_TEST_PG_DB" >/dev/null <<'SQL' || exit 2
CREATE SCHEMA sales;
CREATE SCHEMA catalog;
CREATE TYPE sales.order_state AS ENUM ('new', 'paid', 'shipped', 'cancelled');
CREATE TABLE sales.customer (
  id bigserial PRIMARY KEY,
  email varchar(255) NOT NULL UNIQUE,
  full_name text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
COMMENT ON TABLE sales.customer IS 'Customers of the shop';
CREATE TABLE catalog.product (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  sku varchar(40) NOT NULL,
  price numeric(12, 2) NOT NULL CONSTRAINT ck_product_price CHECK (price >= 0)
);
CREATE UNIQUE INDEX uq_product_sku ON catalog.product (sku);
CREATE TABLE catalog.order_status (code varchar(20) PRIMARY KEY, name text NOT NULL);
INSERT INTO catalog.order_status VALUES ('new', 'New'), ('paid', 'Paid');
CREATE TABLE sales.orders (
  id bigserial PRIMARY KEY,
  customer_id bigint NOT NULL REFERENCES sales.customer (id),
  billing_customer_id bigint REFERENCES sales.customer (id),
  status sales.order_state NOT NULL,
  total numeric(12, 2) NOT NULL CONSTRAINT ck_orders_total CHECK (total >= 0),
  meta jsonb
);
CREATE INDEX ix_orders_customer ON sales.orders (customer_id);
CREATE INDEX ix_orders_open ON sales.orders (status) WHERE status <> 'cancelled';
CREATE TABLE sales.order_item (
  order_id bigint REFERENCES sales.orders (id),
  product_id uuid REFERENCES catalog.product (id),
  qty integer NOT NULL CONSTRAINT ck_order_item_qty CHECK (qty > 0),
  PRIMARY KEY (order_id, product_id)
);
CREATE TABLE public.tref_code (code_cd varchar(20) PRIMARY KEY, code_type_cd varchar(20), code_nm text);
INSERT INTO public.tref_code VALUES ('ORD', 'document', 'Order'), ('INV', 'document', 'Invoice');
SQL
python3 - "$PROJECT/.korvel/config.toml" <<'PY' || exit 2
import os, sys
path = sys.argv[1]
e = os.environ
lines = [
    f'host = "{e["KORVEL_TEST_PG_HOST"]}"', f'port = {e["KORVEL_TEST_PG_PORT"]}',
    f'database = "{e["KORVEL_TEST_PG_DB"]}"', f'user = "{e["KORVEL_TEST_PG_USER"]}"',
    f'password = "{e["KORVEL_TEST_PG_PASSWORD"]}"',
]
text = open(path, encoding="utf-8").read().replace("[database]\n", "[database]\n" + "\n".join(lines) + "\n", 1)
open(path, "w", encoding="utf-8").write(text)
PY
check validate-db 0 validate --target db
check import 0 import --schemas sales,catalog,public --ref-tables catalog.order_status,public.tref_code \
  --confirm-overwrite

# Migrations need an interpreter with Alembic, SQLAlchemy and psycopg (KORVEL_PYTHON, else the
# test environment's .venv-test): two revisions made by Alembic, each creating a table.
MIG_PYTHON="${KORVEL_PYTHON:-$REPO/.venv-test/bin/python}"
if [ -x "$MIG_PYTHON" ] && "$MIG_PYTHON" -c "import alembic, sqlalchemy, psycopg" 2>/dev/null; then
  export KORVEL_PYTHON="$MIG_PYTHON"
  for rev in r1 r2; do
    (cd "$PROJECT" && "$MIG_PYTHON" -m alembic -c alembic/alembic.ini revision -m "demo $rev" --rev-id "$rev" \
      >/dev/null) || exit 2
    python3 - "$(ls "$PROJECT"/alembic/versions/"$rev"_*.py)" "$rev" <<'PY' || exit 2
import sys
path, rev = sys.argv[1:]
text = open(path, encoding="utf-8").read()
up = f'    op.create_table("demo_{rev}", sa.Column("id", sa.Integer, primary_key=True))\n'
down = f'    op.drop_table("demo_{rev}")\n'
text = text.replace("def upgrade() -> None:\n", "def upgrade() -> None:\n" + up, 1)
text = text.replace("def downgrade() -> None:\n", "def downgrade() -> None:\n" + down, 1)
open(path, "w", encoding="utf-8").write(text)
PY
  done
  check migrations-pending 0 migrations pending
  check migrations-upgrade 0 migrations upgrade
  check migrations-status 0 migrations status
  check migrations-history 0 migrations history
  check migrations-current 0 migrations current
  check migrations-verify 0 migrations verify
  check migrations-downgrade 0 migrations downgrade --to r1
else
  echo "skip migrations: $MIG_PYTHON cannot import alembic, sqlalchemy and psycopg (set KORVEL_PYTHON)"
fi

# The sync and the template engine as a long-lived process runs them (nothing left to the end of
# the process): their leak tests run each job again and again in one process. Those programs
# count blocks through operator new and delete of their own, which valgrind's stand in for.
TESTS="$(dirname "$KORVEL")/tests/unit"
for program in korvel_cli_sync_leak_test korvel_generators_template_leak_test; do
  if [ ! -x "$TESTS/$program" ]; then
    echo "skip $program: not built beside $KORVEL"
    continue
  fi
  log="$LOGS/$program.log"
  valgrind --leak-check=full --show-mismatched-frees=no --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --log-file="$log" \
    "$TESTS/$program" >"$LOGS/$program.out" 2>&1 </dev/null
  status=$?
  if grep -q "All heap blocks were freed" "$log"; then
    summary="nothing left at exit"
  else
    summary="$(sed -n 's/.*\(definitely lost: .*\)/\1/p' "$log" | tail -1), $(sed -n 's/.*\(indirectly lost: .*\)/\1/p' "$log" | tail -1)"
  fi
  if [ "$status" = 0 ]; then verdict=ok; else verdict=LEAK; failed=1; fi
  printf '%-4s %s: %s\n' "$verdict" "$program" "$summary"
  if [ "$verdict" != ok ]; then cat "$LOGS/$program.out" "$log"; fi
done

if [ "$failed" != 0 ]; then
  echo "valgrind.sh: some command lost memory or failed" >&2
  exit 1
fi
echo "valgrind.sh: no command lost memory"
