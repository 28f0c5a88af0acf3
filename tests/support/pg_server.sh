#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: initdb in a temporary directory, password
# authentication (scram-sha-256), listening on 127.0.0.1 on a free port.
#
#   eval "$(tests/support/pg_server.sh start)"   # starts a server, exports KORVEL_TEST_PG_*
#   tests/support/pg_server.sh env [DIR]         # prints the export lines of a running server
#   tests/support/pg_server.sh stop [DIR]        # stops the server and removes its directory
#
# DIR defaults to $KORVEL_TEST_PG_DIR (exported by start). Running as root (CI), the server runs
# as the "postgres" system user, because initdb and postgres refuse to run as root.
set -euo pipefail

PG_BIN="${KORVEL_PG_BIN:-/usr/lib/postgresql/15/bin}"
PG_USER_NAME="korvel_test"
PG_DB_NAME="korvel_test"

as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

print_env() {
  local dir="$1"
  [ -f "$dir/port" ] || { echo "pg_server.sh: no server in $dir" >&2; exit 1; }
  printf 'export KORVEL_TEST_PG_HOST=127.0.0.1\n'
  printf 'export KORVEL_TEST_PG_PORT=%s\n' "$(cat "$dir/port")"
  printf 'export KORVEL_TEST_PG_USER=%s\n' "$PG_USER_NAME"
  printf 'export KORVEL_TEST_PG_PASSWORD=%s\n' "$(cat "$dir/password")"
  printf 'export KORVEL_TEST_PG_DB=%s\n' "$PG_DB_NAME"
  printf 'export KORVEL_TEST_PG_DIR=%s\n' "$dir"
}

start() {
  local dir="${1:-}"
  if [ -z "$dir" ]; then dir="$(mktemp -d "${TMPDIR:-/tmp}/korvel-pg.XXXXXX")"; fi
  mkdir -p "$dir"
  chmod 700 "$dir"
  # Hex only: the password is printed into shell export lines.
  local password
  password="$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
  ( umask 077; printf '%s\n' "$password" >"$dir/password"; printf '%s' "$password" >"$dir/pwfile" )
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$dir"; fi

  as_server_user "$PG_BIN/initdb" -D "$dir/data" -U "$PG_USER_NAME" --pwfile="$dir/pwfile" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$dir/pwfile"

  local port attempt
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    if as_server_user "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$dir -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
        start >/dev/null 2>&1; then
      printf '%s\n' "$port" >"$dir/port"
      break
    fi
    if [ "$attempt" -eq 5 ]; then cat "$dir/server.log" >&2; exit 1; fi
  done

  PGPASSWORD="$password" "$PG_BIN/psql" -X -q -h 127.0.0.1 -p "$port" -U "$PG_USER_NAME" -d postgres \
    -c "CREATE DATABASE $PG_DB_NAME" >/dev/null
  print_env "$dir"
}

stop() {
  local dir="${1:-${KORVEL_TEST_PG_DIR:-}}"
  [ -n "$dir" ] || { echo "pg_server.sh: no server directory given" >&2; exit 1; }
  if [ -d "$dir/data" ]; then
    as_server_user "$PG_BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  env) print_env "${2:-${KORVEL_TEST_PG_DIR:-}}" ;;
  stop) stop "${2:-}" ;;
  *) echo "usage: $0 start [DIR] | env [DIR] | stop [DIR]" >&2; exit 2 ;;
esac
