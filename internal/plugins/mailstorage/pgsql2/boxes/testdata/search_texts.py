#!/usr/bin/python3
"""The messages and the independent reading of the full-text search comparison.

usage: search_texts.py gen DIR      writes the generated messages DIR/m01.eml ... (CRLF lines)
       search_texts.py read FILE... prints, as one JSON list in argument order, for each message
                                    its text parts decoded by Python's email package
                                    (policy.default, get_content()) and its top-level header
                                    fields with their decoded values

The generated messages carry English and Russian words in text parts written in UTF-8, KOI8-R and
windows-1251, as 8bit, quoted-printable and base64, some with a second text part or an attachment.
"""
import base64
import json
import os
import quopri
import sys
from email import policy
from email.parser import BytesParser

# (subject, parts): each part (charset, transfer encoding, text), or ("attach", text) for a
# non-text part.
MESSAGES = [
    ("first", [("utf-8", "8bit", "The cat drinks milk. Кошка пьёт молоко.")]),
    ("second", [("koi8-r", "quoted-printable", "Кошки бегали по двору, running dogs")]),
    ("third", [("windows-1251", "base64", "Собака видела кошку и молоко")]),
    ("fourth", [("utf-8", "base64", "Apples and oranges"),
                ("koi8-r", "8bit", "Молоком пахнет в доме")]),
    ("fifth", [("windows-1251", "quoted-printable", "Он бежит, а собаки лают"),
               ("attach", "кошка milk running")]),
    ("sixth", [("us-ascii", "7bit", "Nothing but the and of")]),
    ("=?koi8-r?b?" + base64.b64encode("Кошачий молочный".encode("koi8-r")).decode() + "?=",
     [("utf-8", "quoted-printable", "Дом и двор; the dogs were running home")]),
]


def encode(charset, cte, text):
    data = text.encode(charset)
    if cte == "base64":
        return base64.encodebytes(data)
    if cte == "quoted-printable":
        return quopri.encodestring(data)
    return data + b"\n"


def part(desc):
    if desc[0] == "attach":
        return (b"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                base64.encodebytes(desc[1].encode("utf-8")))
    charset, cte, text = desc
    return (f"Content-Type: text/plain; charset={charset}\nContent-Transfer-Encoding: {cte}\n\n".encode() +
            encode(charset, cte, text))


def generate(folder):
    for i, (subject, parts) in enumerate(MESSAGES, 1):
        head = (f"From: Ann Smith <ann@example.org>\nTo: bob@example.org\nSubject: {subject}\n"
                f"Message-ID: <fts{i}@example.org>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n"
                "MIME-Version: 1.0\n").encode()
        if len(parts) == 1:
            body = head + part(parts[0])
        else:
            body = head + b"Content-Type: multipart/mixed; boundary=\"b\"\n\n"
            for p in parts:
                body += b"--b\n" + part(p) + b"\n"
            body += b"--b--\n"
        with open(os.path.join(folder, f"m{i:02d}.eml"), "wb") as f:
            f.write(body.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))


def read(path):
    msg = BytesParser(policy=policy.default).parsebytes(open(path, "rb").read())
    texts = [p.get_content() for p in msg.walk() if p.get_content_maintype() == "text"]
    headers = [[name, str(value)] for name, value in msg.items()]
    return {"texts": texts, "headers": headers}


def main():
    if sys.argv[1] == "gen":
        generate(sys.argv[2])
    else:
        print(json.dumps([read(p) for p in sys.argv[2:]], ensure_ascii=False))


if __name__ == "__main__":
    main()
