#!/usr/bin/env bash
# Migration benchmark, run by hand: a source with 10,000 greylist entries per greylist list,
# 1,000 mail domains and 1,000 user-directory sources, migrated into a throwaway PostgreSQL; then
# the time psql needs to write the same rows one transaction each (psql's autocommit), through
# one session, against two targets:
#   - "store schema": the rows the command landed in "settings" (dumped as one INSERT each),
#     written into a database with the store's whole schema and indexes, as the command writes;
#   - "bare table": as many rows into a table of the same columns without the GIN indexes (the
#     figure this benchmark printed first, kept so that older figures stay comparable).
# And the floor: the same rows in one COPY (pg_dump's own data form) into the store's schema.
# The four runs take turns ROUNDS times (default 3), each into a fresh database, so that a
# change in the machine's load hits them alike; each round's figures and their medians are
# printed.
#   [ROUNDS=N] bench/migrate_bench.sh [GREYLIST_ENTRIES MAIL_DOMAINS USERDB_SOURCES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
GREY=${1:-10000} DOMAINS=${2:-1000} SOURCES=${3:-1000}
ROUNDS=${ROUNDS:-3}
WORK=$(mktemp -d /tmp/vesk-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export PGPASSWORD=$VESK_TEST_PG_PASSWORD
PSQL=(psql -X -q -v ON_ERROR_STOP=1 -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER")
PG_DUMP=(pg_dump -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER")

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

mkdir -p "$WORK/seed"
start=$(now)
"$BUILD_DIR/internal/testsupport/seed/vesk-seed" "$WORK/seed" "$GREY" "$DOMAINS" "$SOURCES"
printf 'source seeded in %.2f s\n' "$(echo "$(now) - $start" | bc)"

migrates=() peers=() bares=() copies=() ratios=() bareRatios=() copyRatios=()
for round in $(seq 1 "$ROUNDS"); do
  run="$WORK/run$round"
  mkdir -p "$run/home"
  cp -a "$WORK/seed" "$run/data"
  printf '[global]\ndataDir = %s\n\n[Log]\ntargetType = 2\n\n[WEB]\n' "$run/data" >"$run/home/vesk.conf"
  "${PSQL[@]}" -d postgres -c "create database vesk_bench_$round" -c "create database vesk_bench_peer_$round" \
    -c "create database vesk_bench_bare_$round" -c "create database vesk_bench_copy_$round"

  start=$(now)
  HOME="$run/home" "$BUILD_DIR/cmd/vesk-migrate" -s "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" \
    -d "vesk_bench_$round" -u "$VESK_TEST_PG_USER" -w "$VESK_TEST_PG_PASSWORD" >/dev/null
  migrate=$(echo "$(now) - $start" | bc)

  if [ "$round" -eq 1 ]; then
    rows=$("${PSQL[@]}" -d vesk_bench_1 -tA -c "select count(*) from settings")
    # The store's schema as the command made it, and the rows it landed, one INSERT each.
    "${PG_DUMP[@]}" --schema-only -d vesk_bench_1 >"$WORK/schema.sql"
    "${PG_DUMP[@]}" --data-only --inserts --table=settings -d vesk_bench_1 | grep '^INSERT ' >"$WORK/rows.sql"
    "${PG_DUMP[@]}" --data-only --table=settings -d vesk_bench_1 >"$WORK/copy.sql"
    seq 1 "$rows" |
      awk '{printf "insert into settings (name, str_value) values ('\''k%d'\'', array['\''v%d'\'']);\n", $1, $1}' \
        >"$WORK/bare.sql"
  fi

  "${PSQL[@]}" -d "vesk_bench_peer_$round" -f "$WORK/schema.sql" >/dev/null
  start=$(now)
  "${PSQL[@]}" -d "vesk_bench_peer_$round" -f "$WORK/rows.sql" >/dev/null
  peer=$(echo "$(now) - $start" | bc)

  "${PSQL[@]}" -d "vesk_bench_bare_$round" -c "create table settings (name text primary key, int_value bigint[],
    float_value float8[], str_value text[], bool_value boolean)"
  start=$(now)
  "${PSQL[@]}" -d "vesk_bench_bare_$round" -f "$WORK/bare.sql" >/dev/null
  bare=$(echo "$(now) - $start" | bc)

  "${PSQL[@]}" -d "vesk_bench_copy_$round" -f "$WORK/schema.sql" >/dev/null
  start=$(now)
  "${PSQL[@]}" -d "vesk_bench_copy_$round" -f "$WORK/copy.sql" >/dev/null
  copy=$(echo "$(now) - $start" | bc)

  migrates+=("$migrate") peers+=("$peer") bares+=("$bare") copies+=("$copy")
  ratios+=("$(echo "$migrate / $peer" | bc -l)") bareRatios+=("$(echo "$migrate / $bare" | bc -l)")
  copyRatios+=("$(echo "$migrate / $copy" | bc -l)")
  printf 'round %d: vesk-migrate %.2f s, psql store schema %.2f s, psql bare table %.2f s, one COPY %.2f s; ratios %.2f, %.2f, %.2f (load %s)\n' \
    "$round" "$migrate" "$peer" "$bare" "$copy" "${ratios[-1]}" "${bareRatios[-1]}" "${copyRatios[-1]}" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
done

printf 'rows in target: %s\n' "$rows"
printf 'medians of %d rounds:\n' "$ROUNDS"
printf 'vesk-migrate:                          %8.2f s\n' "$(median "${migrates[@]}")"
printf 'psql, one tx per row, store schema:    %8.2f s\n' "$(median "${peers[@]}")"
printf 'psql, one tx per row, bare table:      %8.2f s\n' "$(median "${bares[@]}")"
printf 'psql, one COPY, store schema:          %8.2f s\n' "$(median "${copies[@]}")"
printf 'ratio (migrate / psql, store schema):  %8.2f\n' "$(median "${ratios[@]}")"
printf 'ratio (migrate / psql, bare table):    %8.2f\n' "$(median "${bareRatios[@]}")"
printf 'ratio (migrate / one COPY):            %8.2f\n' "$(median "${copyRatios[@]}")"
