#!/usr/bin/python3
"""Prints the header items of every entity of a message as Python's email package reads it, one
JSON object a line: the section path, then each field's name as written, its value unfolded and
given as Latin-1 text, and for Subject, From, To, Cc and Bcc the text of
str(make_header(decode_header(value))) with white-space runs collapsed, or null where the value
holds 8-bit bytes or an encoded word in a character set other than UTF-8, US-ASCII or ISO-8859-1.
An entity's items come before its parts; a message/* entity (an enclosed message, a delivery
status) is not entered.

usage: header_items.py FILE   (every bare LF of the file becomes CRLF first)
"""
import json
import re
import sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser

DECODED = {"subject", "from", "to", "cc", "bcc"}


def latin(s):
    return s.encode("utf-8", "surrogateescape").decode("latin-1")


def unfold(value):
    """Each physical line loses CR and surrounding blanks; non-empty pieces joined by a space."""
    pieces = [p.rstrip("\r").strip(" \t") for p in value.split("\n")]
    return " ".join(p for p in pieces if p)


def decoded(value):
    if any(ord(c) > 0x7F for c in value):
        return None
    try:
        chunks = decode_header(value)
        if any((cs or "").lower() not in {"", "utf-8", "us-ascii", "iso-8859-1"} for _, cs in chunks):
            return None
        return " ".join(str(make_header(chunks)).split())
    except Exception:
        return None


def dump(msg, path, out):
    items = []
    for k, v in msg.raw_items():
        items.append([latin(k), latin(unfold(v)), decoded(v) if k.strip().lower() in DECODED else None])
    out.append({"path": path, "items": items})
    # Only multipart entities have parts: Python also splits message/delivery-status into blocks.
    if msg.get_content_maintype() == "message" or not msg.is_multipart():
        return
    for i, p in enumerate(msg.get_payload()):
        dump(p, path + [i + 1], out)


def main():
    data = re.sub(rb"(?<!\r)\n", b"\r\n", open(sys.argv[1], "rb").read())
    out = []
    dump(BytesParser(policy=policy.compat32).parsebytes(data), [], out)
    for d in out:
        print(json.dumps(d, sort_keys=True))


if __name__ == "__main__":
    main()
