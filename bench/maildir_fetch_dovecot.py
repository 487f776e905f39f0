#!/usr/bin/env python3
"""Times Dovecot's imap, pre-authenticated over a pipe, answering the FETCH of
maildir_fetch_bench over DIR/Maildir: from SELECT to the FETCH's tagged OK, without its index
(first), with its index but the files evicted from the page cache (cold), and right after
another run (warm, median of 5). Usage: maildir_fetch_dovecot.py DIR ITEMS
"""
import glob
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "plugins",
                                "mailstorage", "imap", "testdata"))
from dovecot_compare import dovecot  # noqa: E402


def evict(root):
    for d, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(d, name), os.O_RDONLY)
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)


def run(root, items):
    proc = dovecot(root, ["/usr/lib/dovecot/imap"], interactive=True)
    proc.stdout.readline()  # the greeting
    start = time.monotonic()
    proc.stdin.write(("a SELECT INBOX\r\nb UID FETCH 1:* %s\r\n" % items).encode())
    proc.stdin.flush()
    count = size = 0
    while True:
        line = proc.stdout.readline()
        if not line:
            sys.exit("Dovecot's imap ended early")
        if line.startswith(b"* ") and b" FETCH (" in line:
            count += 1
            size += len(line)
        if line.startswith(b"b "):
            break
    ms = (time.monotonic() - start) * 1000
    if not line.startswith(b"b OK"):
        sys.exit("Dovecot refused the FETCH: %r" % line)
    proc.stdin.write(b"z LOGOUT\r\n")
    proc.stdin.close()
    proc.stdout.read()
    proc.wait()
    return ms, count, size


def main():
    root, items = sys.argv[1], sys.argv[2]
    for p in glob.glob(os.path.join(root, "Maildir", "dovecot*")):
        os.remove(p)
    evict(root)
    first, count, size = run(root, items)
    evict(root)
    cold, _, _ = run(root, items)
    warm = statistics.median(run(root, items)[0] for _ in range(5))
    print("Dovecot FETCH 1:* %s, %d messages, %d bytes: first (no index) %.1f ms, cold %.1f ms, "
          "warm %.1f ms (median of 5)" % (items, count, size, first, cold, warm))


if __name__ == "__main__":
    main()
