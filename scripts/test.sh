#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the throwaway servers and runs every
# test through CTest; then builds the same tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (and the fuzz targets' coverage) into build-asan, runs every test there once more, and runs
# each fuzz target for a bounded time (scripts/fuzz.sh). VESK_SANITIZERS=0 skips the second half.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
scripts/with-test-servers.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"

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
