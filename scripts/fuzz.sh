#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its corpus in fuzz/corpus, FUZZ_JOBS at a time
# (default: one per core), FUZZ_SECONDS each (default 30, or 15 on a machine of fewer than four
# cores, so that the whole test command keeps within its time there), from a build made
# with -DVESK_ASAN=ON -DVESK_FUZZ=ON
# in $BUILD_DIR (default build-asan). A finding prints the target's log, with the input, and the
# script fails. One input running past FUZZ_TIMEOUT seconds is a finding (default 10: the
# largest legitimate inputs, 64 MiB results, take a second under the sanitizers on a busy
# two-core machine, and a hang still shows). Targets may be named: scripts/fuzz.sh base64_fuzz qp_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
CORES=$(nproc)
if [ "$CORES" -ge 4 ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-30}
else
  FUZZ_SECONDS=${FUZZ_SECONDS:-15}
fi
FUZZ_JOBS=${FUZZ_JOBS:-$CORES}
FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/corpus)
fi
OUT=$(mktemp -d /tmp/vesk-fuzz.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

run_one() {
  local t=$1
  if "$BUILD_DIR/fuzz/$t" -time="$FUZZ_SECONDS" -timeout="$FUZZ_TIMEOUT" -artifact_prefix="$OUT/$t-" "fuzz/corpus/$t" \
      >"$OUT/$t.log" 2>&1; then
    echo "ok $t: $(tail -n 1 "$OUT/$t.log")"
  else
    echo "FAILED $t" >"$OUT/$t.failed"
    echo "FAILED $t"
  fi
}
export -f run_one
export BUILD_DIR FUZZ_SECONDS FUZZ_TIMEOUT OUT

printf '%s\n' "${targets[@]}" | xargs -P "$FUZZ_JOBS" -I{} bash -c 'run_one {}'

failed=0
for t in "${targets[@]}"; do
  if [ -f "$OUT/$t.failed" ]; then
    failed=1
    echo "==== $t log:"
    cat "$OUT/$t.log"
    for f in "$OUT/$t-"finding-*; do
      [ -f "$f" ] && echo "==== $t finding, base64: $(base64 -w0 "$f")"
    done
  fi
done
exit $failed
