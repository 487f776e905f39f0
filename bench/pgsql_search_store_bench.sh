#!/usr/bin/env bash
# SEARCH and STORE of the PostgreSQL storage beside the Maildir storage and Dovecot over the same
# MESSAGES messages (default 100,000), run by hand:
#   bench/pgsql_search_store_bench.sh [DIR [MESSAGES]]
# DIR (default: a new folder below $VESK_BENCH_DIR or the working directory) keeps the messages
# between runs; the PostgreSQL side is filled from them on each run, Dovecot reads hard links of
# the Maildir files.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
DIR=${1:-${VESK_BENCH_DIR:-.}/pgsql_search_store_bench.$$}
MESSAGES=${2:-100000}
"$BUILD_DIR/bench/pgsql_search_store_bench" "$DIR" "$MESSAGES"
python3 bench/dovecot_search_store.py "$DIR"
