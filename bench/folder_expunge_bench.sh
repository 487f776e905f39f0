#!/usr/bin/env bash
# Expunge and truncation benchmark, run by hand: ExpungeFolder of a tenth of N messages and
# TruncateFolder of N (default 100,000), in both modes, beside one bare statement over the same
# rows, with the ratio.
#   bench/folder_expunge_bench.sh [MESSAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/bench/folder_expunge_bench" "${1:-100000}"
