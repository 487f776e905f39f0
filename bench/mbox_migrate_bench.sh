#!/usr/bin/env bash
# Per-mailbox schema benchmark, run by hand: MboxMigrate of N new mailboxes (default 1,000), then
# psql running the same rendered files for as many prefixes through one session, each file in
# its own transaction.
#   bench/mbox_migrate_bench.sh [MAILBOXES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
N=${1:-1000}
FILES=internal/plugins/mailstorage/pgsql2/migrate/migrations
export PGPASSWORD=$VESK_TEST_PG_PASSWORD
PSQL=(psql -X -q -v ON_ERROR_STOP=1 -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER")

"$BUILD_DIR/bench/mbox_migrate_bench" "$N"

"${PSQL[@]}" -d postgres -c "create database vesk_bench_mbox_psql"
trap '"${PSQL[@]}" -d postgres -c "drop database if exists vesk_bench_mbox_psql" >/dev/null' EXIT
cat $FILES/general/*.up.sql | "${PSQL[@]}" -d vesk_bench_mbox_psql >/dev/null 2>&1
WORK=$(mktemp /tmp/vesk-mbox-bench.XXXXXX.sql)
for i in $(seq 1 "$N"); do
  prefix=$(printf '%040x' "$i")
  for f in $FILES/per_user/*.up.sql; do
    sed "s/{{.prefix}}/$prefix/g" "$f"
  done
done >"$WORK"
start=$(date +%s.%N)
"${PSQL[@]}" -d vesk_bench_mbox_psql -f "$WORK" >/dev/null 2>&1
end=$(date +%s.%N)
rm -f "$WORK"
secs=$(echo "$end - $start" | bc)
echo "psql: $N mailboxes in $secs s, $(echo "scale=1; $secs * 1000 / $N" | bc) ms per mailbox"
