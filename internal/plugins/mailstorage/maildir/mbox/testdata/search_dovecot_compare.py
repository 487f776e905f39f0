#!/usr/bin/env python3
"""Compares the messages our SEARCH selects with those Dovecot selects.

Usage: search_dovecot_compare.py DIR

DIR holds a Maildir ("Maildir/cur/<mid>:2,<signs>") and "ours.json": "messages" maps each mid to
its source name, "queries" each criteria text to the mids we selected. For every query the script
runs `doveadm fetch guid <query>` through the private, unprivileged Dovecot setup of
imap/testdata/dovecot_compare.py (the guid of a Maildir message is its mid), and reports every
message selected by one side only that the allow-list below does not explain. Exit status 1 when
one remains.
"""

import codecs
import datetime
import email
import email.policy
import email.utils
import json
import os
import re
import shlex
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "imap",
                                "testdata"))
import dovecot_compare  # noqa: E402

# The differences we expect, each with its reason. A difference is explained only by these.
ALLOWED = {
    "sent-date-zone": "SENTBEFORE, SENTON and SENTSINCE compare the Date field's instant in UTC; "
                      "Dovecot takes the date as written in the field's own zone, so dates near "
                      "midnight in other zones fall on different days",
    "unicode-casemap": "we fold case by the Unicode simple lower-case mapping; Dovecot compares "
                       "with its Unicode case map (titlecase, decomposition)",
    "text-header-names": "TEXT searches header values only; Dovecot also finds field names",
    "non-text-parts": "BODY and TEXT search the decoded text/* parts only (embedded messages "
                      "included); Dovecot also searches other parts",
    "lenient-base64": "a Base64 body is decoded leniently, skipping characters outside the "
                      "alphabet (RFC 2045 6.8); Dovecot stops at the first",
    "blank-runs": "a quoted search text keeps its runs of blanks and matches them as written; "
                  "Dovecot folds runs of blanks in header values",
    "unknown-charset-words": "an encoded word in a character set we do not know stays as written "
                             "(RFC 2047 6.2) and its text is searched; Dovecot does not find it",
    # Beyond the above:
    "no-date-field": "a message without a readable Date field matches no SENT criterion; Dovecot "
                     "takes its sent date as 1970 and finds it SENTBEFORE any day",
    "multipart-reader": "malformed multipart bodies (see dovecot_compare.py) are split by our MIME "
                        "reader, which keeps the parts read before its first error; Dovecot "
                        "splits them its own way",
}

TEXT_KEYS = {"FROM", "TO", "CC", "BCC", "SUBJECT", "BODY", "TEXT"}
SENT_KEYS = {"SENTBEFORE", "SENTON", "SENTSINCE"}


def arguments(query):
    """The query as doveadm's arguments: quoted texts one argument, parentheses of their own."""
    lex = shlex.shlex(query, posix=True, punctuation_chars="()")
    lex.whitespace_split = True
    return list(lex)


ARG_COUNTS = {"HEADER": 2, "LARGER": 1, "SMALLER": 1, "BEFORE": 1, "ON": 1, "SINCE": 1,
              "KEYWORD": 1, "UNKEYWORD": 1, "UID": 1}


def read_criterion(tokens, pos):
    """One criterion from tokens[pos]: (tree, next position). A tree is ("and", [trees]),
    ("or", [a, b]), ("not", [a]) or ("key", KEYWORD, [arguments])."""
    t = tokens[pos]
    if t == "(":
        kids = []
        pos += 1
        while tokens[pos] != ")":
            kid, pos = read_criterion(tokens, pos)
            kids.append(kid)
        return ("and", kids), pos + 1
    up = t.upper()
    if up in ("OR", "NOT"):
        kids = []
        pos += 1
        for _ in range(2 if up == "OR" else 1):
            kid, pos = read_criterion(tokens, pos)
            kids.append(kid)
        return (up.lower(), kids), pos
    n = ARG_COUNTS.get(up, 1 if up in TEXT_KEYS or up in SENT_KEYS else 0)
    return ("key", up, tokens[pos + 1:pos + 1 + n]), pos + 1 + n


def parse_query(query):
    tokens = arguments(query)
    kids, pos = [], 0
    while pos < len(tokens):
        kid, pos = read_criterion(tokens, pos)
        kids.append(kid)
    return ("and", kids)


def doveadm_args(tree):
    """The tree in doveadm's query syntax, where OR stands between its operands."""
    if tree[0] == "key":
        return [tree[1]] + list(tree[2])
    if tree[0] == "not":
        return ["NOT"] + doveadm_args(tree[1][0])
    if tree[0] == "or":
        return ["("] + doveadm_args(tree[1][0]) + ["OR"] + doveadm_args(tree[1][1]) + [")"]
    out = ["("]
    for kid in tree[1]:
        out += doveadm_args(kid)
    return out + [")"]


def leaves(tree):
    """(keyword, arguments) of each criterion of the tree."""
    if tree[0] == "key":
        return [(tree[1], tree[2])]
    return [leaf for kid in tree[1] for leaf in leaves(kid)]


def fold(s):
    return unicodedata.normalize("NFKD", s).casefold()


def fields(msg, key, args):
    """The raw values of the top-level fields a criterion reads: every field for TEXT, the
    named one for HEADER, the keyword's own (From, To, ...) otherwise."""
    name = args[0].lower() if key == "HEADER" else key.lower()
    return [str(v) for k, v in msg.items() if key == "TEXT" or k.lower() == name]


def sent_date(msg):
    """The Date field as an aware datetime; None when missing or unreadable."""
    d = msg.get("Date")
    try:
        t = email.utils.parsedate_to_datetime(str(d)) if d is not None else None
    except (TypeError, ValueError):
        return None
    return t if t is not None and t.tzinfo is not None else None


def our_media_type(part):
    """The media type as our header view reads it: text/plain without a field, else the value
    before its parameters (no repair of a type without "/")."""
    raw = part.get("Content-Type")
    return "text/plain" if raw is None else str(raw).split(";")[0].strip().lower()


def non_text_hit(msg, needle):
    """Whether the needle lies in a part that is neither multipart nor text/* to us, or in an
    embedded message."""
    for part in msg.walk():
        mtype = our_media_type(part)
        if mtype == "message/rfc822":
            continue  # its parts are walked and searched like any others
        if mtype.startswith("message/"):
            # Python holds the embedded message as the part's only child.
            body = part.get_payload()
            body = body[0].as_string() if isinstance(body, list) and body else str(body)
            if needle in fold(body):
                return True
        elif not part.is_multipart() and not mtype.startswith("text/"):
            payload = part.get_payload(decode=True) or b""
            if needle in fold(payload.decode("utf-8", "replace")):
                return True
    return False


def reasons(raw, msg, mid_name, query):
    """The allow-list reasons that the message gives for the query's criteria."""
    found = set()
    for key, args in leaves(parse_query(query)):
        if key in SENT_KEYS:
            t = sent_date(msg)
            if t is None:
                found.add("no-date-field")
            elif t.date() != t.astimezone(datetime.timezone.utc).date():
                found.add("sent-date-zone")
        if key not in TEXT_KEYS and key != "HEADER":
            continue
        needle = args[-1]
        for value in fields(msg, key, args):
            text = dovecot_compare.decode_words(value.replace("\r", "").replace("\n", " "))
            if (fold(needle) in fold(text)) != (needle.lower() in text.lower()):
                found.add("unicode-casemap")
            if "  " in needle or "  " in value:
                found.add("blank-runs")
            for charset in re.findall(r"=\?([^?*]+)(?:\*[^?]*)?\?[bBqQ]\?", value):
                try:
                    codecs.lookup(charset)
                except LookupError:
                    found.add("unknown-charset-words")
        if key in ("BODY", "TEXT") and any(
                str(p.get("Content-Transfer-Encoding", "")).strip().lower() == "base64" and
                re.search(r"[^A-Za-z0-9+/=\s]", str(p.get_payload()))
                for p in msg.walk() if not p.is_multipart()):
            found.add("lenient-base64")
        if key == "TEXT" and any(fold(needle) in fold(k) for k in msg.keys()):
            found.add("text-header-names")
        if key in ("BODY", "TEXT") and non_text_hit(msg, fold(needle)):
            found.add("non-text-parts")
        if key in ("BODY", "TEXT") and mid_name in dovecot_compare.MALFORMED_MULTIPART:
            found.add("multipart-reader")
    return found


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ours.json")) as f:
        ours = json.load(f)
    files = {}
    cur = os.path.join(root, "Maildir", "cur")
    for name in os.listdir(cur):
        with open(os.path.join(cur, name), "rb") as f:
            files[name.split(":")[0]] = f.read()
    parsed = {mid: email.message_from_bytes(raw, policy=email.policy.compat32)
              for mid, raw in files.items()}
    allowed = {}
    unexplained = []
    empty = []
    for query, mine in ours["queries"].items():
        theirs = {r["guid"] for r in dovecot_compare.run_doveadm(
            root, ["fetch", "guid"] + doveadm_args(parse_query(query)))}
        mine = set(mine)
        if not mine and not theirs:
            empty.append(query)
        for mid in sorted(mine ^ theirs):
            side = "ours only" if mid in mine else "Dovecot only"
            why = reasons(files[mid], parsed[mid], ours["messages"][mid], query)
            where = "%s: %s (%s)" % (query, ours["messages"][mid], side)
            if why:
                allowed.setdefault(min(why), []).append(where)
            else:
                unexplained.append(where)
    print("%d queries over %d messages compared with Dovecot" % (len(ours["queries"]), len(files)))
    print("  selecting nothing on either side: %s" % ", ".join(empty))
    for reason, where in sorted(allowed.items()):
        print("  allowed %-22s x%d: %s" % (reason, len(where), ALLOWED[reason]))
        for w in where:
            print("      " + w)
    for u in unexplained:
        print("UNEXPLAINED " + u)
    sys.exit(1 if unexplained else 0)


if __name__ == "__main__":
    main()
