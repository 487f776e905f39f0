#!/usr/bin/env bash
# FETCH of the PostgreSQL storage beside the Maildir storage and Dovecot (warm), run by hand:
# UID FETCH 1:* of (FLAGS UID RFC822.SIZE), (ENVELOPE BODYSTRUCTURE) and BODY.PEEK[] over the
# same MESSAGES messages (default 10,000), and psql's \copy of the same columns.
#   bench/pgsql_fetch_bench.sh [DIR [MESSAGES]]
# DIR (default: a new folder below $VESK_BENCH_DIR or the working directory) keeps the Maildir
# messages between runs; the PostgreSQL side is filled from them on each run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
DIR=${1:-${VESK_BENCH_DIR:-.}/pgsql_fetch_bench.$$}
MESSAGES=${2:-10000}
for ITEMS in "(FLAGS UID RFC822.SIZE)" "(ENVELOPE BODYSTRUCTURE)" "BODY.PEEK[]"; do
  bench/maildir_fetch_bench.sh "$DIR" "$MESSAGES" "$ITEMS"
done
"$BUILD_DIR/bench/pgsql_fetch_bench" "$DIR" "$MESSAGES"
