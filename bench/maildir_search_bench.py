#!/usr/bin/env python3
"""SEARCH over a Maildir folder of 10,000 messages: ours beside doveadm search, with grep as the
floor for BODY.

Usage: bench/maildir_search_bench.py [BUILD_DIR]   (run from the repository root)

Runs build/bench/maildir_search_bench (which makes the folder below $VESK_BENCH_DIR, default the
working directory, and keeps it), then times `doveadm search` over a hard-linked copy of the same
files through the private Dovecot setup of the IMAP comparison tests (no full-text plug-in),
warm: one run first to build Dovecot's index, then the median of five. doveadm's figure includes
starting its process; `doveadm search ALL` over an empty folder is printed as that cost.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "internal/plugins/mailstorage/imap/testdata"))
import dovecot_compare  # noqa: E402

QUERIES = {"ALL": ["ALL"], "UNSEEN": ["UNSEEN"], "SUBJECT": ["SUBJECT", "quarterly"],
           "BODY": ["BODY", "zanzibar"]}
RUNS = 5


def timed(cmd, env=None):
    """Median wall time in milliseconds of RUNS runs after one warm-up; the last output."""
    out = subprocess.run(cmd, env=env, capture_output=True, check=True).stdout
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        out = subprocess.run(cmd, env=env, capture_output=True, check=True).stdout
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), out


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    base = os.path.abspath(os.environ.get("VESK_BENCH_DIR", "."))
    env = dict(os.environ, VESK_BENCH_DIR=base)
    report = json.loads(subprocess.run(
        [os.path.join(build, "bench/maildir_search_bench"), "--benchmark_format=json"],
        env=env, capture_output=True, check=True, text=True).stdout)
    ours = {b["run_name"].split("/")[2]: (b["real_time"], int(b["matched"]))
            for b in report["benchmarks"]}

    folder = os.path.join(base, "maildir_search_bench", "Maildir")
    peer = os.path.join(base, "maildir_search_bench", "dovecot")
    shutil.rmtree(peer, ignore_errors=True)
    for sub in ("new", "tmp"):
        os.makedirs(os.path.join(peer, "Maildir", sub))
    shutil.copytree(os.path.join(folder, "cur"), os.path.join(peer, "Maildir", "cur"),
                    copy_function=os.link)
    empty = os.path.join(base, "maildir_search_bench", "empty")
    shutil.rmtree(empty, ignore_errors=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(empty, "Maildir", sub))

    start_cost, _ = timed(*dovecot_compare.doveadm_command(empty, ["search", "ALL"]))
    print("%-8s %12s %14s %7s %9s %12s" % ("query", "vesk ms", "doveadm ms", "ratio", "matched",
                                             "grep -rlF ms"))
    for name, args in QUERIES.items():
        cmd, denv = dovecot_compare.doveadm_command(peer, ["search"] + args)
        ms, out = timed(cmd, denv)
        theirs = len(json.loads(out))
        mine_ms, mine_n = ours[name]
        floor = ""
        if name == "BODY":
            grep_ms, grep_out = timed(["grep", "-rlF", args[1], os.path.join(folder, "cur")])
            floor = "%.1f (%d files)" % (grep_ms, len(grep_out.splitlines()))
        print("%-8s %12.1f %14.1f %6.2fx %4d/%-4d %s" % (name, mine_ms, ms, mine_ms / ms, mine_n,
                                                        theirs, floor))
    print("doveadm start-up (search ALL over an empty folder): %.1f ms" % start_cost)
    print("ratio: vesk time / doveadm time; matched: ours/Dovecot's message counts")


if __name__ == "__main__":
    main()
