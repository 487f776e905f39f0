#!/usr/bin/env bash
# Demonstration on a fresh machine: installs what is missing, builds, writes a sample SQLite
# settings store, starts a throwaway PostgreSQL, migrates the settings into it and shows what
# landed. Everything it makes is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec scripts/with-test-servers.sh scripts/lib/demo-run.sh "${BUILD_DIR:-build}"
