#!/usr/bin/env bash
# FETCH 1:* (FLAGS UID ENVELOPE BODYSTRUCTURE) in UID mode over 10,000 messages, ours beside
# Dovecot's imap on a copy of the same files, cold (files evicted from the page cache) and warm.
#   bench/maildir_fetch_bench.sh [DIR [MESSAGES [ITEMS]]]
# DIR (default: a new folder below $VESK_BENCH_DIR or the working directory) keeps the messages
# between runs; it should be on the disk the mail lives on. Dovecot runs as "nobody" when started
# as root.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DIR=${1:-${VESK_BENCH_DIR:-.}/maildir_fetch_bench.$$}
MESSAGES=${2:-10000}
ITEMS=${3:-(FLAGS UID ENVELOPE BODYSTRUCTURE)}
"$BUILD_DIR/bench/maildir_fetch_bench" "$DIR" "$MESSAGES" "$ITEMS"
python3 bench/maildir_fetch_dovecot.py "$DIR" "$ITEMS"
