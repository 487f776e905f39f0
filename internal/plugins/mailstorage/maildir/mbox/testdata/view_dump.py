#!/usr/bin/python3
"""Prints every entity of a message, depth-first, one JSON object a line, as Python's email
package (BytesParser with policy compat32) reads it: its IMAP section path, its media type and,
for a text part, its body decoded by its transfer encoding and then its charset ("us-ascii" when
none) into UTF-8, undecodable bytes as U+FFFD. Parts of message/rfc822 are not entered.

usage: view_dump.py FILE
"""
import codecs
import json
import sys
from email import policy
from email.parser import BytesParser


def dump(msg, path, out):
    d = {"path": path, "type": msg.get_content_type()}
    out.append(d)
    if msg.get_content_type() == "message/rfc822":
        return
    if msg.is_multipart():
        for i, p in enumerate(msg.get_payload()):
            dump(p, path + [i + 1], out)
        return
    if d["type"].startswith("text/"):
        charset = msg.get_param("charset", "us-ascii")
        if isinstance(charset, tuple):  # RFC 2231 form
            charset = charset[2]
        try:
            codecs.lookup(charset)
        except LookupError:
            d["charset_unknown"] = charset
            return
        d["text"] = msg.get_payload(decode=True).decode(charset, errors="replace")


def main():
    msg = BytesParser(policy=policy.compat32).parsebytes(open(sys.argv[1], "rb").read())
    out = []
    dump(msg, [], out)
    for d in out:
        print(json.dumps(d, sort_keys=True))


if __name__ == "__main__":
    main()
