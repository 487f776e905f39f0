#!/usr/bin/env bash
# Permanent deletion and Maildir export benchmark, run by hand: MailPermDelete of a tenth of N
# messages (default 100,000) beside one bare delete statement, and the export of M messages of
# 20 KiB (default 10,000, about 200 MB) beside psql's copy of the same payloads and the Maildir
# storage's export of the same messages; medians of R rounds (default 5), with the load average.
#   bench/perm_delete_export_bench.sh [N [M [R]]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/bench/perm_delete_export_bench" "${1:-100000}" "${2:-10000}" "${3:-5}"
