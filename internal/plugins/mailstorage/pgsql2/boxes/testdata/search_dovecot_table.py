#!/usr/bin/env python3
"""Runs the PostgreSQL storage's SEARCH and STORE table against Dovecot.

Usage: search_dovecot_table.py DIR

DIR holds "ours.json", written by search_compare_test.cpp after it ran the table on the storage:
  "messages": [{"file", "flags", "date"}]  the appended messages in UID order (files in DIR)
  "queries":  [{"query", "num", "uid"}]     numbers and UIDs we answered, or "error"
  "stores":   [{"command", "answers"}]      each STORE (in order) and our FETCH answers as
                                            [num, response text], or "error"
  "after":    [{"query", "uid"}]            searches once the STOREs ran
  "fetch":    [[num, response text]]     our answers to FETCH 1:* (UID FLAGS) after them
  "unseen", "first_unseen"                  the unseen figures after them

A private, unprivileged Dovecot (the setup of imap/testdata/dovecot_compare.py) APPENDs the same
messages with the same flags and internal dates to a fresh Maildir, and its imap, pre-authenticated
over a pipe, answers the same commands in the same order. Every difference the allow-list below
does not explain is reported; exit status 1 when one remains.
"""

import email
import email.policy
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "imap", "testdata"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "maildir", "mbox", "testdata"))
import dovecot_compare  # noqa: E402
import search_dovecot_compare as criteria  # noqa: E402

# The differences we expect, each with its reason. A difference is explained only by these.
ALLOWED = {
    "full-text": "FROM, TO, CC, BCC, SUBJECT, HEADER, BODY and TEXT are full-text searches in the "
                 "PostgreSQL storage (words and their stems); Dovecot without a full-text plug-in "
                 "searches substrings",
    "new-old": "NEW is the same test as UNSEEN and OLD the same as SEEN in the storage (as in the "
               "Maildir storage); Dovecot reads them as RECENT UNSEEN and NOT RECENT",
    "no-date-field": "a message without a readable Date field matches no SENT criterion; Dovecot "
                     "takes another date for it",
}

class Session:
    """Dovecot's imap over a pipe: each command's untagged lines and its tagged status."""

    def __init__(self, root):
        self.proc = dovecot_compare.dovecot(root, ["/usr/lib/dovecot/imap"], interactive=True)
        self.proc.stdout.readline()  # the greeting
        self.n = 0

    def run(self, command, literal=None):
        self.n += 1
        tag = "t%d" % self.n
        data = ("%s %s" % (tag, command)).encode("latin-1")
        if literal is not None:
            data += b" {%d+}\r\n" % len(literal) + literal
        self.proc.stdin.write(data + b"\r\n")
        self.proc.stdin.flush()
        lines = []
        while True:
            line = self.proc.stdout.readline()
            if not line:
                self.proc.log.seek(0)
                sys.exit("Dovecot's imap ended early after %r: %s" % (
                    command, self.proc.log.read().decode("utf-8", "replace")))
            line = line.decode("latin-1").rstrip("\r\n")
            if line.startswith(tag + " "):
                return line.split(" ")[1], lines
            lines.append(line)

    def close(self):
        self.run("LOGOUT")
        self.proc.stdin.close()
        self.proc.stdout.read()
        self.proc.wait()


def search(session, command):
    """The numbers a SEARCH answers, or "error" when refused."""
    status, lines = session.run(command)
    if status != "OK":
        return "error"
    found = []
    for line in lines:
        if line.startswith("* SEARCH"):
            found += [int(x) for x in line[len("* SEARCH"):].split()]
    return found


def fetch_answer(num, text):
    """(num, uid or None, sorted flag names) of a FETCH answer's items."""
    uid = re.search(r"\bUID (\d+)", text)
    flags = re.search(r"FLAGS \(([^)]*)\)", text)
    return (int(num), int(uid.group(1)) if uid else None,
            tuple(sorted(flags.group(1).split())) if flags else None)


def fetched(lines):
    """fetch_answer of every untagged FETCH line."""
    return [fetch_answer(m.group(1), m.group(2))
            for m in (re.match(r"\* (\d+) FETCH \((.*)\)$", line) for line in lines) if m]


def store(session, command):
    """The FETCH answers of a STORE, sorted, or "error" when refused."""
    status, lines = session.run(command)
    return sorted(fetched(lines)) if status == "OK" else "error"


def reasons(query, differing, messages):
    """The allow-list reasons the query gives for the messages found by one side only."""
    found = set()
    for key, args in criteria.leaves(criteria.parse_query(query)):
        if key in criteria.TEXT_KEYS or key == "HEADER":
            found.add("full-text")
        if key in ("NEW", "OLD"):
            found.add("new-old")
        if key in criteria.SENT_KEYS and all(criteria.sent_date(messages[u - 1]) is None for u in differing):
            found.add("no-date-field")
    return found


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ours.json")) as f:
        ours = json.load(f)
    os.makedirs(os.path.join(root, "Maildir"), exist_ok=True)
    raw = []
    for m in ours["messages"]:
        with open(os.path.join(root, m["file"]), "rb") as f:
            raw.append(f.read())
    messages = [email.message_from_bytes(r, policy=email.policy.compat32) for r in raw]
    # The appends, in a session of their own that also takes \Recent away.
    s = Session(root)
    for m, r in zip(ours["messages"], raw):
        status, lines = s.run('APPEND INBOX (%s) "%s"' % (" ".join(m["flags"]), m["date"]), r)
        if status != "OK":
            sys.exit("Dovecot refused the APPEND of %s: %s" % (m["file"], lines))
    s.run("SELECT INBOX")
    s.close()

    allowed, unexplained, compared = {}, [], 0

    def compare(where, mine, theirs, query=None):
        nonlocal compared
        compared += 1
        if mine == theirs:
            return
        why = set()
        if query is not None and mine != "error" and theirs != "error":
            # Numbers and UIDs are alike (1 to N, nothing expunged): either names the message.
            why = reasons(query, set(mine) ^ set(theirs), messages)
        text = "%s: ours %s, Dovecot %s" % (where, mine, theirs)
        if why:
            allowed.setdefault(min(why), []).append(text)
        else:
            unexplained.append(text)

    s = Session(root)
    s.run("SELECT INBOX")
    for q in ours["queries"]:
        compare("SEARCH " + q["query"], q["num"], search(s, "SEARCH " + q["query"]), q["query"])
        compare("UID SEARCH " + q["query"], q["uid"], search(s, "UID SEARCH " + q["query"]), q["query"])
    for st in ours["stores"]:
        mine = st["answers"] if st["answers"] == "error" else sorted(fetch_answer(n, t) for n, t in st["answers"])
        compare(st["command"], mine, store(s, st["command"]))
    for q in ours["after"]:
        compare("UID SEARCH %s after the STOREs" % q["query"], q["uid"], search(s, "UID SEARCH " + q["query"]),
                q["query"])
    _, lines = s.run("FETCH 1:* (UID FLAGS)")
    theirs = {str(uid): list(names) for _, uid, names in fetched(lines)}
    mine = {str(uid): list(names) for _, uid, names in (fetch_answer(n, t) for n, t in ours["fetch"])}
    compare("FETCH 1:* FLAGS", mine, theirs)
    s.close()

    s = Session(root)
    _, lines = s.run("STATUS INBOX (UNSEEN)")
    unseen = [int(x) for line in lines for x in re.findall(r"UNSEEN (\d+)", line)]
    _, lines = s.run("EXAMINE INBOX")
    first = [int(x) for line in lines for x in re.findall(r"\[UNSEEN (\d+)\]", line)] or [0]
    s.close()
    compare("unseen count and first unseen number", [ours["unseen"], ours["first_unseen"]], unseen + first)

    print("%d answers over %d messages compared with Dovecot" % (compared, len(raw)))
    for reason, where in sorted(allowed.items()):
        print("  allowed %-14s x%d: %s" % (reason, len(where), ALLOWED[reason]))
        for w in where:
            print("      " + w)
    for u in unexplained:
        print("UNEXPLAINED " + u)
    sys.exit(1 if unexplained else 0)


if __name__ == "__main__":
    main()
