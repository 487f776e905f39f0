#!/usr/bin/python3
"""Decodes test inputs with Python's own codecs, as the oracle of the codec tests.

Reads a JSON list of {"codec": "base64" | "qp", "data": TEXT} from standard input, TEXT being
the input bytes as Latin-1, and prints a JSON list of {"ok": BOOL, "out": TEXT}: base64 by
base64.b64decode(validate=True), qp by quopri.decodestring.
"""
import base64
import binascii
import json
import quopri
import sys

results = []
for case in json.load(sys.stdin):
    data = case["data"].encode("latin-1")
    try:
        if case["codec"] == "base64":
            out = base64.b64decode(data, validate=True)
        else:
            out = quopri.decodestring(data)
        results.append({"ok": True, "out": out.decode("latin-1")})
    except (binascii.Error, ValueError):
        results.append({"ok": False, "out": ""})
print(json.dumps(results))
