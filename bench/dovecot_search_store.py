#!/usr/bin/env python3
"""Dovecot's side of pgsql_search_store_bench, run by hand (bench/pgsql_search_store_bench.sh):
its imap, pre-authenticated over a pipe on hard links of DIR/Maildir's files (the private setup of
the IMAP comparison tests, no full-text plug-in), answers UID SEARCH UNSEEN, SUBJECT quarterly,
BODY zanzibar and SENTSINCE 4-Jan-2024 and STORE 1:* +FLAGS (\\Seen), warm: one run first (the
first SELECT builds Dovecot's index, untimed), then the median of five; before each STORE the
messages unseen at the start lose \\Seen again, untimed. Each figure runs from sending the command
to its tagged OK.
Usage: dovecot_search_store.py DIR
"""
import os
import shutil
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "internal/plugins/mailstorage/pgsql2/boxes/testdata"))
from search_dovecot_table import Session  # noqa: E402

QUERIES = ["UNSEEN", "SUBJECT quarterly", "BODY zanzibar", "SENTSINCE 4-Jan-2024"]
RUNS = 5


def timed(fn, reset=None):
    """Median in milliseconds of RUNS runs after one, reset (untimed) before each; fn's last
    answer."""
    times, out = [], None
    for i in range(RUNS + 1):
        if reset:
            reset()
        start = time.perf_counter()
        out = fn()
        if i > 0:
            times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), out


def ranges(uids):
    """The UIDs as an IMAP set of ranges."""
    out, start = [], None
    for i, u in enumerate(uids):
        if start is None:
            start = u
        if i + 1 == len(uids) or uids[i + 1] != u + 1:
            out.append("%d:%d" % (start, u) if u != start else "%d" % u)
            start = None
    return ",".join(out)


def main():
    base = os.path.abspath(sys.argv[1])
    peer = os.path.join(base, "dovecot")
    shutil.rmtree(peer, ignore_errors=True)
    for sub in ("new", "tmp"):
        os.makedirs(os.path.join(peer, "Maildir", sub))
    shutil.copytree(os.path.join(base, "Maildir", "cur"), os.path.join(peer, "Maildir", "cur"),
                    copy_function=os.link)
    s = Session(peer)
    status, _ = s.run("SELECT INBOX")
    if status != "OK":
        sys.exit("Dovecot refused SELECT INBOX")

    def search(query):
        status, lines = s.run("UID SEARCH " + query)
        if status != "OK":
            sys.exit("Dovecot refused UID SEARCH %s" % query)
        return [int(x) for line in lines if line.startswith("* SEARCH") for x in line.split()[2:]]

    unseen = ranges(search("UNSEEN"))
    print("Dovecot %-22s %12s %9s" % ("query", "ms", "matched"))
    for q in QUERIES:
        ms, found = timed(lambda: search(q))
        print("Dovecot %-22s %12.1f %9d" % (q, ms, len(found)))

    def store():
        status, lines = s.run("STORE 1:* +FLAGS (\\Seen)")
        if status != "OK":
            sys.exit("Dovecot refused the STORE")
        return sum(1 for line in lines if " FETCH " in line)

    ms, answered = timed(store, lambda: s.run("UID STORE %s -FLAGS.SILENT (\\Seen)" % unseen))
    print("Dovecot STORE 1:* +FLAGS (\\Seen) %.1f ms (%d answered)" % (ms, answered))
    s.close()
    shutil.rmtree(peer, ignore_errors=True)


if __name__ == "__main__":
    main()
