#!/usr/bin/python3
"""Prints every entity of a message, depth-first, one JSON object a line, as Python's email
package (BytesParser with policy compat32) reads it. Byte strings are given as Latin-1 text so
that every byte survives JSON.

usage: email_dump.py FILE [--crlf]   (--crlf: every bare LF of the file becomes CRLF first)
"""
import json
import re
import sys
from email import policy
from email.parser import BytesParser
from email.utils import collapse_rfc2231_value


def b(s):
    """The bytes of a str the parser made from bytes (non-ASCII bytes as surrogates)."""
    return s.encode("utf-8", "surrogateescape")


def latin(bs):
    return bs.decode("latin-1")


def canonical(key):
    out, upper = [], True
    for c in key:
        out.append(c.upper() if upper else c.lower())
        upper = c == "-"
    return "".join(out)


def unfold(value):
    """Each physical line loses CR and surrounding blanks; non-empty pieces joined by a space."""
    pieces = [p.rstrip("\r").strip(" \t") for p in value.split("\n")]
    return " ".join(p for p in pieces if p)


def dump(msg, path, out):
    d = {
        "path": path,
        "fields": [[canonical(latin(b(k))), latin(b(unfold(v)))] for k, v in msg.raw_items()],
        "type": msg.get_content_type(),
    }
    params = {}
    for k, v in (msg.get_params() or [])[1:]:
        params[latin(b(k))] = latin(b(collapse_rfc2231_value(v)))
    d["params"] = params
    boundary = msg.get_boundary()
    d["boundary"] = latin(b(boundary)) if boundary is not None else ""
    kind = msg.get_content_type()
    if kind == "message/rfc822":
        out.append(d)
        return
    if msg.is_multipart():
        parts = msg.get_payload()
        d["parts"] = len(parts)
        out.append(d)
        for i, p in enumerate(parts):
            dump(p, path + "." + str(i + 1) if path else str(i + 1), out)
        return
    payload = msg.get_payload()
    d["raw"] = latin(b(payload))
    d["decoded"] = latin(msg.get_payload(decode=True))
    out.append(d)


def main():
    data = open(sys.argv[1], "rb").read()
    if "--crlf" in sys.argv[2:]:
        data = re.sub(rb"(?<!\r)\n", b"\r\n", data)
    msg = BytesParser(policy=policy.compat32).parsebytes(data)
    out = []
    dump(msg, "", out)
    for d in out:
        print(json.dumps(d, sort_keys=True))


if __name__ == "__main__":
    main()
