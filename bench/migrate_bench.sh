#!/usr/bin/env bash
# Migration benchmark, run by hand: a source with 10,000 greylist entries per greylist list,
# 1,000 mail domains and 1,000 user-directory sources, migrated into a throwaway PostgreSQL; then,
# in the same run, the time psql needs to write as many rows, one transaction each.
#   bench/migrate_bench.sh [GREYLIST_ENTRIES MAIL_DOMAINS USERDB_SOURCES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
GREY=${1:-10000} DOMAINS=${2:-1000} SOURCES=${3:-1000}
WORK=$(mktemp -d /tmp/vesk-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home" "$WORK/data"
printf '[global]\ndataDir = %s\n\n[Log]\ntargetType = 2\n\n[WEB]\n' "$WORK/data" >"$WORK/home/vesk.conf"
export PGPASSWORD=$VESK_TEST_PG_PASSWORD
PSQL=(psql -X -q -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER")
"${PSQL[@]}" -d postgres -c "create database vesk_bench" -c "create database vesk_bench_psql"

"$BUILD_DIR/internal/testsupport/seed/vesk-seed" "$WORK/data" "$GREY" "$DOMAINS" "$SOURCES"

start=$(date +%s.%N)
HOME="$WORK/home" "$BUILD_DIR/cmd/vesk-migrate" -s "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" \
  -d vesk_bench -u "$VESK_TEST_PG_USER" -w "$VESK_TEST_PG_PASSWORD" >/dev/null
end=$(date +%s.%N)
migrate=$(echo "$end - $start" | bc)
rows=$("${PSQL[@]}" -d vesk_bench -tA -c "select count(*) from settings")

# The same number of rows, each in its own transaction (psql's autocommit), through one session.
"${PSQL[@]}" -d vesk_bench_psql -c "create table settings (name text primary key, int_value bigint[],
  float_value float8[], str_value text[], bool_value boolean)"
seq 1 "$rows" | awk '{printf "insert into settings (name, str_value) values ('\''k%d'\'', array['\''v%d'\'']);\n", $1, $1}' \
  >"$WORK/inserts.sql"
start=$(date +%s.%N)
"${PSQL[@]}" -d vesk_bench_psql -f "$WORK/inserts.sql" >/dev/null
end=$(date +%s.%N)
plain=$(echo "$end - $start" | bc)

printf 'rows in target: %s\n' "$rows"
printf 'vesk-migrate:            %8.2f s\n' "$migrate"
printf 'psql, one tx per row:    %8.2f s\n' "$plain"
printf 'ratio (migrate / psql):  %8.2f\n' "$(echo "$migrate / $plain" | bc -l)"
