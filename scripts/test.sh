#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the throwaway servers and runs every
# test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
scripts/with-test-servers.sh ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"
