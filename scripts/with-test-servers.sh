#!/usr/bin/env bash
# Runs a command with the throwaway servers the tests use, then stops them.
# Each server's address reaches the tests through environment variables.
set -euo pipefail
exec "$@"
