#!/usr/bin/env python3
"""Reads a Maildir export with a private, unprivileged Dovecot (the setup of
imap/testdata/dovecot_compare.py): its folder list and, for every message, its folder, its flags
and the SHA-256 of its text, as JSON on standard output.

Usage: export_dovecot_read.py DIR     (DIR/Maildir is a copy of the export's ".maildir")
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "imap", "testdata"))
import dovecot_compare  # noqa: E402


def main():
    root = sys.argv[1]
    folders = sorted(r["mailbox"] for r in dovecot_compare.run_doveadm(root, ["mailbox", "list"]))
    messages = []
    for mailbox in folders:
        for r in dovecot_compare.run_doveadm(root, ["fetch", "flags text", "mailbox", mailbox, "ALL"]):
            text = r["text"].encode("utf-8", "surrogateescape")
            messages.append({"mailbox": mailbox, "flags": r["flags"], "sha256": hashlib.sha256(text).hexdigest()})
    json.dump({"folders": folders, "messages": messages}, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
