#!/usr/bin/env python3
"""Dovecot's side of pg_folder_bench, run by hand: its imap, pre-authenticated over a pipe on a
fresh Maildir in a temporary folder, APPENDs N messages of 4 KB and of 100 KB (the bench's own
message text, one synchronising-free literal each), then APPENDs N 4 KB messages with \\Deleted and
EXPUNGEs them. Each figure runs from the first command to the last tagged OK.
Usage: dovecot_append_expunge.py [N]
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "plugins",
                                "mailstorage", "imap", "testdata"))
from dovecot_compare import dovecot  # noqa: E402


def message(size, i):
    head = ("From: Ann <ann@bench.example>\r\nTo: bench@bench.example\r\nSubject: bench message %d\r\n"
            "Message-ID: <%d@bench.example>\r\nDate: Mon, 7 Feb 1994 21:52:25 -0800\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" % (i, i))
    body = ""
    while len(head) + len(body) < size:
        body += "The quick brown fox jumps over the lazy dog. 0123456789\r\n"
    return (head + body).encode()


class Session:
    def __init__(self, root):
        self.proc = dovecot(root, ["/usr/lib/dovecot/imap"], interactive=True)
        self.proc.stdout.readline()  # the greeting
        self.n = 0

    def send(self, data):
        self.proc.stdin.write(data)

    def wait(self, tag):
        self.proc.stdin.flush()
        while True:
            line = self.proc.stdout.readline()
            if not line:
                sys.exit("Dovecot's imap ended early")
            if line.startswith(tag.encode() + b" "):
                if not line.startswith(tag.encode() + b" OK"):
                    sys.exit(line.decode("latin-1"))
                return

    def appends(self, n, size, flags=""):
        """N APPENDs sent back to back (LITERAL+), then each tagged answer read."""
        tags = []
        for i in range(n):
            self.n += 1
            tag = "a%d" % self.n
            msg = message(size, i)
            self.send(b"%s APPEND INBOX (%s) {%d+}\r\n%s\r\n" % (tag.encode(), flags.encode(), len(msg), msg))
            tags.append(tag)
        for tag in tags:
            self.wait(tag)

    def command(self, text):
        self.n += 1
        tag = "c%d" % self.n
        self.send(("%s %s\r\n" % (tag, text)).encode())
        self.wait(tag)


def timed(f):
    start = time.monotonic()
    f()
    return time.monotonic() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    for what, size, flags, expunge in (("APPEND 4 KB", 4096, "", False), ("APPEND 100 KB", 102400, "", False),
                                       ("EXPUNGE of 4 KB \\Deleted", 4096, "\\Deleted", True)):
        root = tempfile.mkdtemp(prefix="vesk-dovecot-bench-")
        try:
            os.makedirs(os.path.join(root, "Maildir"))
            s = Session(root)
            s.command("SELECT INBOX")
            if expunge:
                s.appends(n, size, flags)
                secs = timed(lambda: s.command("EXPUNGE"))
            else:
                secs = timed(lambda: s.appends(n, size, flags))
            print("Dovecot %-48s %8.2f s %10.0f msg/s" % (what, secs, n / secs))
            s.command("LOGOUT")
        finally:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
