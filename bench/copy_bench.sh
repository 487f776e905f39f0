#!/usr/bin/env bash
# COPY benchmark, run by hand: ImapCopyMessageSet of N messages (default 10,000) of each size
# (default 4 KiB and 100 KiB) within one database and across two, beside psql's insert ... select
# and copy ... to stdout | copy ... from stdin over the same rows, in messages per second.
#   bench/copy_bench.sh [MESSAGES [SIZE...]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/bench/copy_bench" "$@"
