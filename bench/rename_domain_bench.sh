#!/usr/bin/env bash
# Domain rename benchmark, run by hand: RenameDomain of a domain of N mailboxes (default 200)
# beside psql applying the same ALTER statements and registry updates in one transaction.
#   bench/rename_domain_bench.sh [MAILBOXES]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  exec scripts/with-test-servers.sh "$0" "$@"
fi
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/bench/rename_domain_bench" "${1:-200}"
