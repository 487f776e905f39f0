#!/usr/bin/env python3
"""Runs a script of APPENDs and EXPUNGEs on INBOX of a private, unprivileged Dovecot (the setup of
imap/testdata/dovecot_compare.py: its imap, pre-authenticated over a pipe, on a fresh Maildir under
DIR) and prints, as JSON on standard output, what the folder shows after each step.

Usage: append_expunge_dovecot.py SCRIPT DIR

SCRIPT is a JSON list of steps, each {"append": message text (bytes as Latin-1), "flags": [names]}
or {"expunge": true}. Each printed step holds "uid" (the APPENDUID of an append) or "expunged"
(the sequence numbers that an EXPUNGE removed, as they were before it, ascending), and the folder
after it: "uids" (in sequence order), "uidnext", "messages", "unseen" and "first_unseen" (the lowest
sequence number without \\Seen, 0 for none).
"""

import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "imap", "testdata"))
import dovecot_compare  # noqa: E402


class Session:
    def __init__(self, root):
        self.proc = dovecot_compare.dovecot(root, ["/usr/lib/dovecot/imap"], interactive=True)
        self.proc.stdout.readline()  # the greeting
        self.n = 0

    def command(self, text, literal=None):
        """Sends one command (with a non-synchronising literal when given); its untagged lines
        and its tagged OK line, as Latin-1 text."""
        self.n += 1
        tag = "t%d" % self.n
        if literal is None:
            self.proc.stdin.write(("%s %s\r\n" % (tag, text)).encode("latin-1"))
        else:
            self.proc.stdin.write(("%s %s {%d+}\r\n" % (tag, text, len(literal))).encode("latin-1") + literal + b"\r\n")
        self.proc.stdin.flush()
        untagged = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.proc.log.seek(0)
                sys.exit("Dovecot's imap ended early: %s" % self.proc.log.read().decode("utf-8", "replace"))
            line = line.decode("latin-1").rstrip("\r\n")
            if line.startswith(tag + " "):
                if not line.startswith(tag + " OK"):
                    sys.exit("Dovecot refused %r: %s" % (text, line))
                return untagged, line
            untagged.append(line)

    def state(self):
        """The folder as the step's result shows it."""
        lines, _ = self.command("UID SEARCH ALL")
        uids = [int(x) for line in lines if line.startswith("* SEARCH") for x in line.split()[2:]]
        lines, _ = self.command("SEARCH UNSEEN")
        unseen = [int(x) for line in lines if line.startswith("* SEARCH") for x in line.split()[2:]]
        lines, _ = self.command("STATUS INBOX (MESSAGES UIDNEXT UNSEEN)")
        status = next(line for line in lines if line.startswith("* STATUS"))
        figures = dict(re.findall(r"(MESSAGES|UIDNEXT|UNSEEN) (\d+)", status))
        if int(figures["UNSEEN"]) != len(unseen):
            sys.exit("STATUS UNSEEN %s against SEARCH UNSEEN %r" % (figures["UNSEEN"], unseen))
        return {"uids": sorted(uids), "uidnext": int(figures["UIDNEXT"]), "messages": int(figures["MESSAGES"]),
                "unseen": len(unseen), "first_unseen": min(unseen) if unseen else 0}


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        script = json.load(f)
    root = sys.argv[2]
    os.makedirs(os.path.join(root, "Maildir"), exist_ok=True)
    s = Session(root)
    s.command("SELECT INBOX")
    out = []
    for step in script:
        if "append" in step:
            _, ok = s.command("APPEND INBOX (%s)" % " ".join(step["flags"]), step["append"].encode("latin-1"))
            m = re.search(r"\[APPENDUID \d+ (\d+)\]", ok)
            if not m:
                sys.exit("no APPENDUID: " + ok)
            result = {"uid": int(m.group(1))}
            # The session learns of its own append before the next command.
            s.command("NOOP")
        else:
            before = list(range(1, len(s.state()["uids"]) + 1))
            lines, _ = s.command("EXPUNGE")
            gone = []
            for line in lines:
                m = re.match(r"\* (\d+) EXPUNGE$", line)
                if m:
                    gone.append(before.pop(int(m.group(1)) - 1))
            result = {"expunged": sorted(gone)}
        result.update(s.state())
        out.append(result)
    s.command("LOGOUT")
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
