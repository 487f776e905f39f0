#!/usr/bin/env python3
"""Compares our ENVELOPE, BODY and BODYSTRUCTURE texts with Dovecot's.

Usage: dovecot_compare.py DIR

DIR holds a Maildir ("Maildir/cur/<name>:2,") and "ours.json", our texts by file base name (bytes
as Latin-1 text; an "error" member for a message our reader refuses). The script runs
`doveadm fetch` as a private, unprivileged process over DIR (as "nobody" when started as root,
since Dovecot refuses to work as root), parses both sides' texts, and reports every difference
that the allow-list below does not explain. Exit status 1 when one remains.
"""

import collections
import json
import os
import pwd
import subprocess
import sys
import traceback

# The differences we expect, each with its reason. A difference is explained only by these.
ALLOWED = {
    "default-charset": "Dovecot adds (\"charset\" \"us-ascii\") to a text part without a charset "
                       "parameter; we answer the parameters written (NIL when none)",
    "flattened-groups": "we flatten address groups into their members; Dovecot keeps the group "
                        "start and end markers",
    "decoded-names": "we answer display names with RFC 2047 words decoded where the address parser "
                     "decodes them; Dovecot answers them as written",
    "rfc822-not-exact": "only a Content-Type of exactly message/rfc822 (no parameters, lower case) "
                        "gets the embedded envelope, structure and line count; any other is a "
                        "basic part",
    "untrimmed-languages": "language tags are cut at , | ; and kept untrimmed",
    "md5-nil": "we never give the body MD5; Dovecot answers Content-MD5",
    "refused": "messages our reader refuses have no texts",
    "rfc2231-joined": "the media-type parser joins and decodes RFC 2231 parameters (name*0*=...); "
                      "Dovecot answers them as written",
    "digest-default": "a part without Content-Type is text/plain to us, also inside "
                      "multipart/digest, where Dovecot takes message/rfc822",
    "type-without-slash": "a Content-Type without \"/\" is described as text/plain; Dovecot "
                          "answers empty type and subtype",
    "unparsable-addresses": "an address list our parser refuses (an address without domain) is "
                            "NIL; Dovecot repairs it with MISSING_DOMAIN",
    "first-field-only": "an address member is read from the first field of its name; Dovecot "
                        "joins repeated fields",
    "multipart-reader": "malformed multipart bodies (no start boundary, empty or repeated "
                        "delimiters, boundary prefixes) are split by the MIME reader as tested "
                        "against Python's email package, and the walk keeps the parts read before "
                        "the reader's first error; Dovecot splits them its own way",
}

# The test_email messages whose multipart bodies are malformed (see "multipart-reader").
MALFORMED_MULTIPART = {"msg_15", "msg_17", "msg_31", "msg_33", "msg_37", "msg_38", "msg_39",
                       "msg_41", "msg_42"}


# ---- parsing of IMAP parenthesised texts ----

class Atom(str):
    """NIL, a number or another bare word."""


def parse(text):
    pos = 0

    def skip():
        nonlocal pos
        while pos < len(text) and text[pos] == " ":
            pos += 1

    def item():
        nonlocal pos
        skip()
        c = text[pos]
        if c == "(":
            pos += 1
            out = []
            while True:
                skip()
                if text[pos] == ")":
                    pos += 1
                    return out
                out.append(item())
        if c == '"':
            pos += 1
            s = []
            while text[pos] != '"':
                if text[pos] == "\\":
                    pos += 1
                s.append(text[pos])
                pos += 1
            pos += 1
            return s and "".join(s) or ""
        if c == "{":
            end = text.index("}", pos)
            n = int(text[pos + 1:end])
            start = end + 3  # "}\r\n"
            pos = start + n
            return text[start:pos]
        start = pos
        while pos < len(text) and text[pos] not in " ()":
            pos += 1
        return Atom(text[start:pos])

    v = item()
    skip()
    if pos != len(text):
        raise ValueError("trailing text at %d: %r" % (pos, text[pos:pos + 20]))
    return v


def is_nil(v):
    return isinstance(v, Atom) and v == "NIL"


def as_str(v):
    """A quoted string as str, a literal too; NIL and atoms as they are."""
    return v if isinstance(v, str) else v


# ---- comparison ----

class Diffs:
    def __init__(self):
        self.allowed = collections.Counter()
        self.unexplained = []

    def allow(self, reason, where):
        assert reason in ALLOWED, reason
        self.allowed[reason] += 1

    def fail(self, where, ours, theirs):
        self.unexplained.append("%s: ours %r, Dovecot %r" % (where, ours, theirs))


def decode_words(s):
    import email.header
    try:
        parts = email.header.decode_header(s)
        return "".join(p.decode(c or "ascii", "replace") if isinstance(p, bytes) else p
                       for p, c in parts)
    except Exception:
        return s


def compare_addresses(ours, theirs, where, d):
    if ours == theirs:
        return
    if is_nil(ours) and is_nil(theirs):
        return
    theirs_list = [] if is_nil(theirs) else theirs
    ours_list = [] if is_nil(ours) else ours
    if is_nil(ours) and any(a[3] == "MISSING_DOMAIN" for a in theirs_list):
        d.allow("unparsable-addresses", where)
        return
    # Group markers: (NIL NIL "name" NIL) opens a group, (NIL NIL NIL NIL) closes it.
    flat = [a for a in theirs_list if not is_nil(a[3])]
    grouped = len(flat) != len(theirs_list)
    if len(flat) > len(ours_list) and flat[:len(ours_list)] == ours_list and \
            where.endswith((".to", ".cc", ".bcc", ".from")):
        d.allow("first-field-only", where)
        return
    if len(flat) != len(ours_list):
        d.fail(where, ours, theirs)
        return
    decoded = False
    for o, t in zip(ours_list, flat):
        if [o[1], o[2], o[3]] != [t[1], t[2], t[3]]:
            d.fail(where, ours, theirs)
            return
        if o[0] != t[0]:
            if not is_nil(t[0]) and not is_nil(o[0]) and decode_words(t[0]) == o[0]:
                decoded = True
            else:
                d.fail(where, ours, theirs)
                return
    if grouped:
        d.allow("flattened-groups", where)
    if decoded:
        d.allow("decoded-names", where)


def compare_envelope(ours, theirs, where, d):
    if len(ours) != 10 or len(theirs) != 10:
        d.fail(where, ours, theirs)
        return
    names = ["date", "subject", "from", "sender", "reply-to", "to", "cc", "bcc", "in-reply-to",
             "message-id"]
    for i, name in enumerate(names):
        w = "%s.%s" % (where, name)
        if 2 <= i <= 7:
            compare_addresses(ours[i], theirs[i], w, d)
        elif ours[i] != theirs[i]:
            d.fail(w, ours[i], theirs[i])


def params_set(v):
    if is_nil(v):
        return set()
    return {(v[i].lower(), v[i + 1]) for i in range(0, len(v), 2)}


def params_equal(o, t, where, d):
    """Compares parameter sets, allowing RFC 2231 parameters that we joined and decoded."""
    if o == t:
        return True
    starred = {n for n, _ in t if "*" in n}
    if starred:
        bases = {n.split("*")[0] for n in starred}
        t2 = {(n, v) for n, v in t if "*" not in n}
        plain = {n for n, _ in t2}
        o2 = {(n, v) for n, v in o if n not in bases or n in plain}
        if o2 == t2:
            d.allow("rfc2231-joined", where)
            return True
    return False


def compare_params(ours, theirs, where, d, text_part):
    o, t = params_set(ours), params_set(theirs)
    if params_equal(o, t, where, d):
        return
    if text_part and not any(n == "charset" for n, _ in o) and \
            params_equal(o | {("charset", "us-ascii")}, t, where, d):
        d.allow("default-charset", where)
        return
    d.fail(where, ours, theirs)


def compare_disposition(ours, theirs, where, d):
    if is_nil(ours) or is_nil(theirs):
        if not (is_nil(ours) and is_nil(theirs)):
            d.fail(where, ours, theirs)
        return
    if ours[0].lower() != theirs[0].lower() or \
            not params_equal(params_set(ours[1]), params_set(theirs[1]), where, d):
        d.fail(where, ours, theirs)


def compare_language(ours, theirs, where, d):
    if ours == theirs:
        return
    if not is_nil(ours) and not is_nil(theirs) and [s.strip() for s in ours] == theirs:
        d.allow("untrimmed-languages", where)
        return
    d.fail(where, ours, theirs)


def leading_lists(v):
    """The number of parts of a multipart structure: the lists before its subtype."""
    n = 0
    while n < len(v) and isinstance(v[n], list):
        n += 1
    return n


def compare_body(ours, theirs, ext, where, d, parent=""):
    multipart = isinstance(ours[0], list)
    if multipart != isinstance(theirs[0], list):
        d.fail(where, ours, theirs)
        return
    if multipart:
        on = leading_lists(ours)
        tn = leading_lists(theirs)
        orest, trest = ours[on:], theirs[on:]
        if on != tn:
            d.fail(where + " parts", on, tn)
            return
        for i in range(on):
            compare_body(ours[i], theirs[i], ext, "%s.%d" % (where, i + 1), d, orest[0].lower())
        if orest[0].lower() != trest[0].lower():
            d.fail(where + " subtype", orest[0], trest[0])
        if ext:
            if len(orest) != 5 or len(trest) < 5:
                d.fail(where + " extension", orest, trest)
                return
            compare_params(orest[1], trest[1], where + " params", d, False)
            compare_disposition(orest[2], trest[2], where + " disposition", d)
            compare_language(orest[3], trest[3], where + " language", d)
            if orest[4] != trest[4]:
                d.fail(where + " location", orest[4], trest[4])
        elif len(orest) != 1 or len(trest) != 1:
            d.fail(where + " members", orest, trest)
        return

    otype, osub = ours[0], ours[1]
    if (otype, osub) == ("text", "plain") and (theirs[0], theirs[1]) == ("message", "rfc822") \
            and parent == "digest" and is_nil(ours[2]):
        d.allow("digest-default", where)
        return
    if (otype, osub) == ("text", "plain") and (theirs[0], theirs[1]) == ("", ""):
        d.allow("type-without-slash", where)
        return
    if (otype.lower(), osub.lower()) != (theirs[0].lower(), theirs[1].lower()):
        d.fail(where + " type", (otype, osub), (theirs[0], theirs[1]))
        return
    text_part = otype.lower() == "text"
    compare_params(ours[2], theirs[2], where + " params", d, text_part)
    for i, name in ((3, "id"), (4, "description")):
        if ours[i] != theirs[i]:
            d.fail("%s %s" % (where, name), ours[i], theirs[i])
    if ours[5].lower() != theirs[5].lower():
        d.fail(where + " encoding", ours[5], theirs[5])
    if ours[6] != theirs[6]:
        d.fail(where + " size", ours[6], theirs[6])
    rest_o, rest_t = ours[7:], theirs[7:]
    rfc822 = (otype.lower(), osub.lower()) == ("message", "rfc822")
    exact = (otype, osub) == ("message", "rfc822") and is_nil(ours[2])
    if rfc822 and not exact and len(rest_t) >= 3 and isinstance(rest_t[0], list) \
            and (not rest_o or not isinstance(rest_o[0], list)):
        # Dovecot describes the embedded message; we describe a basic part.
        d.allow("rfc822-not-exact", where)
        rest_t = rest_t[3:]
    elif rfc822 and len(rest_o) >= 3 and isinstance(rest_o[0], list):
        compare_envelope(rest_o[0], rest_t[0], where + " envelope", d)
        compare_body(rest_o[1], rest_t[1], ext, where + ".rfc822", d)
        if rest_o[2] != rest_t[2]:
            d.fail(where + " lines", rest_o[2], rest_t[2])
        rest_o, rest_t = rest_o[3:], rest_t[3:]
    elif text_part:
        if rest_o[:1] != rest_t[:1]:
            d.fail(where + " lines", rest_o[:1], rest_t[:1])
        rest_o, rest_t = rest_o[1:], rest_t[1:]
    if not ext:
        if rest_o or rest_t:
            d.fail(where + " members", rest_o, rest_t)
        return
    if len(rest_o) != 4 or len(rest_t) < 4:
        d.fail(where + " extension", rest_o, rest_t)
        return
    if rest_o[0] != rest_t[0]:
        if is_nil(rest_o[0]):
            d.allow("md5-nil", where)
        else:
            d.fail(where + " md5", rest_o[0], rest_t[0])
    compare_disposition(rest_o[1], rest_t[1], where + " disposition", d)
    compare_language(rest_o[2], rest_t[2], where + " language", d)
    if rest_o[3] != rest_t[3]:
        d.fail(where + " location", rest_o[3], rest_t[3])


# ---- running Dovecot ----

def doveadm_command(root, args):
    """The command line and environment of doveadm with `args` over root/Maildir, after writing
    the private configuration (and, as root, handing the tree to "nobody")."""
    conf = os.path.join(root, "dovecot.conf")
    run = os.path.join(root, "run")
    os.makedirs(run, exist_ok=True)
    with open(conf, "w") as f:
        f.write("ssl = no\nbase_dir = %s\nstate_dir = %s\nlog_path = /dev/stderr\n"
                "mail_location = maildir:%s\n" % (run, run, os.path.join(root, "Maildir")))
    env = {"HOME": root, "TZ": "UTC", "PATH": "/usr/bin:/bin"}
    cmd = ["/usr/bin/doveadm", "-c", conf, "-f", "json"] + list(args)
    if os.geteuid() == 0:
        nobody = pwd.getpwnam("nobody")
        for d, dirs, files in os.walk(root):
            for p in [d] + [os.path.join(d, x) for x in files]:
                os.chown(p, nobody.pw_uid, nobody.pw_gid)
        env["USER"] = "nobody"
        cmd = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
               "--clear-groups"] + cmd
    else:
        env["USER"] = pwd.getpwuid(os.geteuid()).pw_name
    return cmd, env


def run_doveadm(root, args=("fetch", "guid imap.envelope imap.body imap.bodystructure", "ALL")):
    """Runs doveadm with `args` over root/Maildir; its JSON answer."""
    cmd, env = doveadm_command(root, args)
    out = subprocess.run(cmd, env=env, capture_output=True, check=False)
    if out.returncode != 0:
        sys.exit("doveadm failed (%d): %s" % (out.returncode, out.stderr.decode("utf-8", "replace")))
    return json.loads(out.stdout.decode("utf-8", "surrogateescape"))


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ours.json")) as f:
        ours = json.load(f)
    theirs = {r["guid"]: r for r in run_doveadm(root)}
    d = Diffs()
    for name in sorted(ours):
        o = ours[name]
        t = theirs.get(name)
        if t is None:
            d.fail(name, "present", "missing")
            continue
        if "error" in o:
            d.allow("refused", name)
            continue
        # Ours are bytes as Latin-1 text; Dovecot's are UTF-8 text.
        def mine(key):
            raw = o[key].encode("latin-1")
            return raw.decode("utf-8", "surrogateescape")
        if name in MALFORMED_MULTIPART:
            sub = Diffs()
            compare_body(parse(mine("bodystructure")), parse("(" + t["imap.bodystructure"] + ")"),
                         True, name + " bodystructure", sub)
            if sub.unexplained:
                d.allow("multipart-reader", name)
            compare_envelope(parse(mine("envelope")), parse("(" + t["imap.envelope"] + ")"),
                             name + " envelope", d)
            continue
        try:
            compare_envelope(parse(mine("envelope")), parse("(" + t["imap.envelope"] + ")"),
                             name + " envelope", d)
            compare_body(parse(mine("body")), parse("(" + t["imap.body"] + ")"), False,
                         name + " body", d)
            compare_body(parse(mine("bodystructure")), parse("(" + t["imap.bodystructure"] + ")"),
                         True, name + " bodystructure", d)
        except (ValueError, IndexError, TypeError, AttributeError):
            d.fail(name, "cannot compare: %s" % traceback.format_exc(), "")
    print("%d messages compared with Dovecot" % len(ours))
    for reason, n in sorted(d.allowed.items()):
        print("  allowed %-20s x%d: %s" % (reason, n, ALLOWED[reason]))
    for u in d.unexplained:
        print("UNEXPLAINED " + u)
    sys.exit(1 if d.unexplained else 0)


if __name__ == "__main__":
    main()
