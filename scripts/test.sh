#!/usr/bin/env bash
# The test command: installs what is missing, builds the tree with AddressSanitizer and
# UndefinedBehaviorSanitizer (and the fuzz targets' coverage) into build-asan, starts the throwaway
# servers and runs every test there through CTest (the fuzz corpora replayed among them), then runs
# each fuzz target for a bounded time (scripts/fuzz.sh).
# VESK_SANITIZERS=0 builds and tests the plain tree in build instead (no fuzzing); VESK_PLAIN=1
# builds and tests the plain tree first and then does the above.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

if [ "${VESK_SANITIZERS:-1}" = 0 ] || [ "${VESK_PLAIN:-0}" != 0 ]; then
  PLAIN_DIR=${BUILD_DIR:-build}
  BUILD_DIR=$PLAIN_DIR scripts/build.sh
  scripts/with-test-servers.sh ctest --test-dir "$PLAIN_DIR" --output-on-failure -j "$(nproc)" "$@"
fi

if [ "${VESK_SANITIZERS:-1}" != 0 ]; then
  ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
  BUILD_DIR=$ASAN_DIR scripts/build.sh -DVESK_ASAN=ON -DVESK_FUZZ=ON
  # Undefined behaviour fails the test that shows it.
  # Leaks inside third-party libraries that our code cannot free are listed in scripts/lsan.supp.
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp} \
    scripts/with-test-servers.sh ctest --test-dir "$ASAN_DIR" --output-on-failure -j "$(nproc)" "$@"
  BUILD_DIR=$ASAN_DIR scripts/fuzz.sh
fi
