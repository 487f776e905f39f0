#!/usr/bin/python3
"""Prints, as one JSON object, the texts that Python's email package (policy compat32) gives for
the top-level parts of a message (or for the message itself when it is not multipart): for each,
its content type, its Content-Transfer-Encoding, and get_payload(decode=True) decoded by the
part's charset ("us-ascii" when none) with NUL characters removed, or null when that charset is
unknown to Python or the bytes do not decode cleanly.

usage: text_parts.py FILE
"""
import json
import sys
from email import policy
from email.parser import BytesParser


def text(part):
    payload = part.get_payload(decode=True)
    if payload is None:
        return None
    try:
        return payload.decode(part.get_content_charset() or "us-ascii").replace("\0", "")
    except (LookupError, UnicodeDecodeError):
        return None


def entry(part):
    return {"type": part.get_content_type(),
            "cte": (part.get("Content-Transfer-Encoding") or "").strip().lower(),
            "text": text(part)}


def main():
    msg = BytesParser(policy=policy.compat32).parsebytes(open(sys.argv[1], "rb").read())
    if msg.is_multipart():
        parts = [entry(p) for p in msg.get_payload()]
    else:
        parts = [entry(msg)]
    print(json.dumps({"multipart": msg.is_multipart(), "parts": parts}))


if __name__ == "__main__":
    main()
