#!/usr/bin/env bash
# Mailbox transfer benchmark, run by hand: a mailbox of N messages (default 10,000, about 200 MB)
# moved between two databases by the storage's transfer, beside psql piping "copy ... to stdout"
# into "copy ... from stdin" for the same 13 tables.
#   bench/mbox_transfer_bench.sh [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/bench/mbox_transfer_bench" "${1:-10000}"
