#!/usr/bin/env python3
"""Compares our IMAP answers with Dovecot's over the same messages.

Usage: dovecot_compare.py DIR
       dovecot_compare.py --sections DIR
       dovecot_compare.py --fetch DIR [--pgsql]

DIR holds a Maildir ("Maildir/cur/<name>:2,<flags>") and "ours.json". Dovecot runs as a private,
unprivileged process over DIR (as "nobody" when started as root, since Dovecot refuses to work as
root), with a configuration of its own, no service and TZ=UTC. Both sides' texts are parsed and
every difference that the allow-list below does not explain is reported; exit status 1 when one
remains.

Without --fetch, "ours.json" holds our ENVELOPE, BODY and BODYSTRUCTURE texts by file base name
(bytes as Latin-1 text; an "error" member for a message our reader refuses), compared with what
`doveadm fetch` answers.

With --sections, the script prints, as JSON by Maildir guid (our mid), the FETCH items that check
every section Dovecot's BODYSTRUCTURE of the message shows (HEADER, TEXT, n, n.MIME, and n.HEADER,
n.TEXT and the embedded parts of message/rfc822 parts) together with ENVELOPE, BODY, BODYSTRUCTURE
and RFC822.SIZE.

With --fetch, "ours.json" holds two FETCH item lists ("commands": "fetch", "seen") and, by file
base name, our response texts to both in UID mode ("messages"). Dovecot's `imap` answers the same
two commands pre-authenticated over a pipe, after a first session that takes \Recent away.
When it also holds "sections" (by mid: the item list of --sections and our response to it for
that message alone), Dovecot answers each list for its message, and every section must be the
same bytes (a difference is reported by length and MD5 digest), literal lengths read in octets.

With --pgsql the answers are the PostgreSQL storage's, held to the same rules.
"""

import collections
import hashlib
import json
import os
import pwd
import re
import subprocess
import sys
import tempfile
import traceback

# The differences we expect, each with its reason. A difference is explained only by these.
ALLOWED = {
    "default-charset": "Dovecot adds (\"charset\" \"us-ascii\") to a text part without a charset "
                       "parameter; we answer the parameters written (NIL when none)",
    "flattened-groups": "we flatten address groups into their members; Dovecot keeps the group "
                        "start and end markers",
    "decoded-names": "we answer display names with RFC 2047 words decoded where the address parser "
                     "decodes them; Dovecot answers them as written",
    "md5-nil": "we never give the body MD5; Dovecot answers Content-MD5",
    "refused": "messages our reader refuses have no texts",
    "rfc2231-joined": "the media-type parser joins and decodes RFC 2231 parameters (name*0*=...); "
                      "Dovecot answers them as written",
    "type-without-slash": "a Content-Type without \"/\" is described as text/plain; Dovecot "
                          "answers empty type and subtype",
    "unparsable-addresses": "an address list our parser refuses (an address without domain) is "
                            "NIL; Dovecot repairs it with MISSING_DOMAIN",
    "first-field-only": "an address member is read from the first field of its name; Dovecot "
                        "joins repeated fields",
    "header-fields-none": "BODY[HEADER.FIELDS (...)] of a message without those fields is the "
                          "empty literal {0}; Dovecot answers the blank line alone",
    "subject-blanks": "the ENVELOPE subject is answered as written; Dovecot folds its runs of "
                      "blanks into one",
    "address-repair": "an address list with a malformed entry: we read every entry on its own "
                      "(MISSING_DOMAIN for a mailbox without domain); Dovecot marks the first "
                      "bad one SYNTAX_ERROR and drops the rest",
    "null-address": "the null address <> (a bounce's From): we answer its mailbox as the empty "
                    "string; Dovecot answers MISSING_MAILBOX",
    "unparsable-params": "a Content-Type whose parameter list the media-type parser refuses (a "
                         "parameter name without a value) has no parameters; Dovecot keeps those "
                         "it can read",
    "empty-params": "a parameter with an empty value (boundary=\"\") is left out of BODYSTRUCTURE; "
                    "Dovecot answers it with \"\"",
    "comment-names": "comments around an address are dropped; Dovecot takes a trailing comment "
                     "as the display name",
    "header-into-delimiter": "a part header followed by the next delimiter line (straight or "
                             "after its blank line): our MIME header ends with a blank line; "
                             "Dovecot leaves the last line end to the delimiter",
    "multipart-part-end": "a part that is itself multipart ends, as every part does, before the "
                          "CRLF that precedes the next boundary (RFC 2046 5.1.1); Dovecot "
                          "keeps that CRLF after the part's closing delimiter",
    "multipart-reader": "malformed multipart bodies (no start boundary, empty or repeated "
                        "delimiters, boundary prefixes) are split by the MIME reader as tested "
                        "against Python's email package, and the walk keeps the parts read before "
                        "the reader's first error; Dovecot splits them its own way",
}

# The test_email messages whose Content-Type parameter list is refused (see "unparsable-params").
UNPARSABLE_PARAMS = {"msg_25"}

# The test_email messages whose multipart bodies are malformed (see "multipart-reader").
MALFORMED_MULTIPART = {"msg_15", "msg_17", "msg_31", "msg_33", "msg_37", "msg_38", "msg_39",
                       "msg_41", "msg_42"}


# ---- parsing of IMAP parenthesised texts ----

class Atom(str):
    """NIL, a number or another bare word."""


class Parser:
    """Reads IMAP data items from a text whose characters are the bytes (Latin-1)."""

    def __init__(self, text):
        self.text = text
        self.pos = 0

    def skip(self):
        while self.pos < len(self.text) and self.text[self.pos] == " ":
            self.pos += 1

    def item(self):
        text = self.text
        self.skip()
        c = text[self.pos]
        if c == "(":
            self.pos += 1
            out = []
            while True:
                self.skip()
                if text[self.pos] == ")":
                    self.pos += 1
                    return out
                out.append(self.item())
        if c == '"':
            self.pos += 1
            s = []
            while text[self.pos] != '"':
                if text[self.pos] == "\\":
                    self.pos += 1
                s.append(text[self.pos])
                self.pos += 1
            self.pos += 1
            return s and "".join(s) or ""
        if c == "{":
            end = text.index("}", self.pos)
            n = int(text[self.pos + 1:end])
            start = end + 3  # "}\r\n"
            self.pos = start + n
            return text[start:self.pos]
        start = self.pos
        while self.pos < len(text) and text[self.pos] not in " ()":
            self.pos += 1
        return Atom(text[start:self.pos])

    def name(self):
        """A FETCH item name: BODY[HEADER.FIELDS (A B)]<0> is one name."""
        text = self.text
        self.skip()
        start = self.pos
        while self.pos < len(text) and text[self.pos] not in " (":
            if text[self.pos] == "[":
                self.pos = text.index("]", self.pos)
            self.pos += 1
        return text[start:self.pos]

    def end(self):
        self.skip()
        if self.pos != len(self.text):
            raise ValueError("trailing text at %d: %r" % (self.pos, self.text[self.pos:self.pos + 20]))


def utf8_strings(v):
    """A parsed value whose strings hold bytes (Latin-1 text) with each string read as UTF-8
    (undecodable bytes kept as surrogates); atoms unchanged."""
    if isinstance(v, list):
        return [utf8_strings(x) for x in v]
    if isinstance(v, Atom):
        return v
    return v.encode("latin-1").decode("utf-8", "surrogateescape")


def parse(text):
    """One parenthesised text whose characters are its bytes (Latin-1), so that literal lengths
    count octets; its strings are then read as UTF-8."""
    p = Parser(text)
    v = p.item()
    p.end()
    return utf8_strings(v)


def octets(text):
    """Dovecot's UTF-8 text as its bytes, one character per byte (Latin-1)."""
    return text.encode("utf-8", "surrogateescape").decode("latin-1")


def parse_fetch(text):
    """The items of a FETCH response's parenthesised list (without the parentheses), by name."""
    p = Parser(text)
    out = {}
    while True:
        p.skip()
        if p.pos == len(text):
            return out
        name = p.name()
        out[name] = p.item()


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
    if any(a[3] == "SYNTAX_ERROR" for a in theirs_list) and \
            [a[2:] for a in ours_list[:len(flat) - 1]] == [a[2:] for a in flat[:-1]]:
        d.allow("address-repair", where)
        return
    if len(flat) != len(ours_list):
        d.fail(where, ours, theirs)
        return
    decoded = False
    for o, t in zip(ours_list, flat):
        if o[2] == "" and t[2] == "MISSING_MAILBOX" and [o[1], o[3]] == [t[1], t[3]]:
            d.allow("null-address", where)
            t = [t[0], t[1], "", t[3]]
        if [o[1], o[2], o[3]] != [t[1], t[2], t[3]]:
            d.fail(where, ours, theirs)
            return
        if o[0] != t[0]:
            if not is_nil(t[0]) and not is_nil(o[0]) and decode_words(t[0]) == o[0]:
                decoded = True
            elif is_nil(o[0]):
                d.allow("comment-names", where)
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
        elif i == 1 and isinstance(ours[i], str) and isinstance(theirs[i], str) and \
                ours[i] != theirs[i] and re.sub(r"[ \t]+", " ", ours[i]) == theirs[i]:
            d.allow("subject-blanks", w)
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
    if t and o == {(n, v) for n, v in t if v != ""}:
        d.allow("empty-params", where)
        return
    if is_nil(ours) and where.split(" ")[0] in UNPARSABLE_PARAMS:
        d.allow("unparsable-params", where)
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
    if ours != theirs:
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
    rest_o, rest_t = ours[7:], theirs[7:]
    rfc822 = (otype.lower(), osub.lower()) == ("message", "rfc822")
    # An embedded multipart message: Dovecot keeps the CRLF after its closing delimiter.
    part_end = rfc822 and len(rest_o) >= 3 and isinstance(rest_o[1], list) and \
        isinstance(rest_o[1][0], list) and int(theirs[6]) == int(ours[6]) + 2 and \
        int(rest_t[2]) == int(rest_o[2]) + 1
    if part_end:
        d.allow("multipart-part-end", where)
        rest_t = rest_t[:2] + [rest_o[2]] + rest_t[3:]
    elif ours[6] != theirs[6]:
        d.fail(where + " size", ours[6], theirs[6])
    if rfc822 and len(rest_o) >= 3 and isinstance(rest_o[0], list):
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

def dovecot_command(root, argv):
    """The command line and environment that run a Dovecot program with a private configuration
    over root/Maildir, as "nobody" when started as root (Dovecot refuses to work as root), in
    UTC; the configuration is written and, as root, the tree handed to "nobody" here."""
    conf = os.path.join(root, "dovecot.conf")
    run = os.path.join(root, "run")
    os.makedirs(run, exist_ok=True)
    with open(conf, "w") as f:
        f.write("ssl = no\nbase_dir = %s\nstate_dir = %s\nlog_path = /dev/stderr\n"
                "mail_location = maildir:%s\n" % (run, run, os.path.join(root, "Maildir")))
    env = {"HOME": root, "TZ": "UTC", "PATH": "/usr/bin:/bin"}
    cmd = [argv[0], "-c", conf] + argv[1:]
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


def doveadm_command(root, args):
    """The command line and environment of doveadm with `args` over root/Maildir, answering in
    JSON: for callers that run it themselves (the SEARCH bench times it)."""
    return dovecot_command(root, ["/usr/bin/doveadm", "-f", "json"] + list(args))


def dovecot(root, argv, interactive=False):
    """Runs a Dovecot program as dovecot_command sets it up; its standard output, or the running
    process with pipes when interactive."""
    cmd, env = dovecot_command(root, argv)
    if interactive:
        # Its log (a line per session) kept aside for the error messages.
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=log)
        proc.log = log
        return proc
    out = subprocess.run(cmd, env=env, capture_output=True, check=False)
    if out.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], out.returncode,
                                         out.stderr.decode("utf-8", "replace")))
    return out.stdout


def run_doveadm(root, args):
    """Runs doveadm with `args` over root/Maildir; its JSON answer."""
    out = dovecot(root, ["/usr/bin/doveadm", "-f", "json"] + list(args))
    return json.loads(out.decode("utf-8", "surrogateescape"))


# ---- FETCH over IMAP ----

def imap_session(root, commands):
    """Runs Dovecot's imap pre-authenticated over a pipe, one command after the other (the next
    sent when the last is complete); the FETCH responses each command drew, by tag:
    {tag: {uid: {item: value}}}."""
    proc = dovecot(root, ["/usr/lib/dovecot/imap"], interactive=True)

    def response():
        """One response: its line and the literals it carries, bytes as Latin-1 text."""
        parts = []
        while True:
            line = proc.stdout.readline()
            if not line:
                proc.log.seek(0)
                sys.exit("Dovecot's imap ended early: %r\n%s" % (
                    b"".join(parts)[-500:], proc.log.read().decode("utf-8", "replace")))
            parts.append(line)
            m = re.search(rb"\{(\d+)\}\r\n$", line)
            if not m:
                return b"".join(parts)[:-2].decode("latin-1")
            parts.append(proc.stdout.read(int(m.group(1))))

    out = {}
    for tag, command in commands + [("z", "LOGOUT")]:
        proc.stdin.write(("%s %s\r\n" % (tag, command)).encode("latin-1"))
        proc.stdin.flush()
        pending = {}
        while True:
            line = response()
            m = re.match(r"\* (\d+) FETCH \((.*)\)$", line, re.S)
            if m:
                pending.setdefault(m.group(1), {}).update(parse_fetch(m.group(2)))
            elif line.startswith(tag + " "):
                if not line.startswith(tag + " OK"):
                    sys.exit("Dovecot refused %r: %s" % (command, line))
                out[tag] = {items["UID"]: items for items in pending.values()}
                break
    proc.stdin.close()
    proc.stdout.read()
    proc.wait()
    return out


def compare_fetch(ours, theirs, where, source, d):
    if set(ours) != set(theirs):
        d.fail(where + " items", sorted(ours), sorted(theirs))
    for name in sorted(set(ours) & set(theirs)):
        o, t, w = ours[name], theirs[name], "%s %s" % (where, name)
        if name == "UID":
            continue  # each side numbers its own copy
        if name == "FLAGS":
            if set(o) != set(t):
                d.fail(w, o, t)
        elif o == t:
            continue
        elif name.startswith("BODY[HEADER.FIELDS") and o == "" and t == "\r\n":
            d.allow("header-fields-none", w)
        elif name == "BODY[1]" and t == o + "\r\n" and o.endswith("--"):
            d.allow("multipart-part-end", w)
        elif source in MALFORMED_MULTIPART and name == "BODY[1]":
            d.allow("multipart-reader", w)
        else:
            d.fail(w, o, t)


# ---- per-section comparison ----

def is_multipart(v):
    return isinstance(v, list) and v and isinstance(v[0], list)


def part_sections(part, num, out):
    """The sections of one part numbered `num`, and those of the parts inside it."""
    out += [num, num + ".MIME"]
    if is_multipart(part):
        for i in range(leading_lists(part)):
            part_sections(part[i], "%s.%d" % (num, i + 1), out)
    elif (part[0].lower(), part[1].lower()) == ("message", "rfc822") and len(part) > 8 \
            and isinstance(part[8], list):
        out += [num + ".HEADER", num + ".TEXT"]
        inner = part[8]
        if is_multipart(inner):
            for i in range(leading_lists(inner)):
                part_sections(inner[i], "%s.%d" % (num, i + 1), out)
        else:
            out.append(num + ".1")


def sections_of(bodystructure):
    """Every section a BODYSTRUCTURE shows, as BODY.PEEK items, with the structure items."""
    out = ["HEADER", "TEXT"]
    if is_multipart(bodystructure):
        for i in range(leading_lists(bodystructure)):
            part_sections(bodystructure[i], str(i + 1), out)
    else:
        out.append("1")
    return "(%s ENVELOPE BODY BODYSTRUCTURE RFC822.SIZE)" % " ".join(
        "BODY.PEEK[%s]" % s for s in out)


def main_sections(root):
    got = run_doveadm(root, ["fetch", "guid imap.bodystructure", "ALL"])
    out = {}
    for r in got:
        try:
            out[r["guid"]] = sections_of(parse("(" + octets(r["imap.bodystructure"]) + ")"))
        except (ValueError, IndexError):
            out[r["guid"]] = "(ENVELOPE BODY BODYSTRUCTURE RFC822.SIZE)"
    print(json.dumps(out))
    return 0


def digest(v):
    b = v.encode("latin-1") if isinstance(v, str) else b""
    return "%d octets, md5 %s" % (len(b), hashlib.md5(b).hexdigest())


def compare_sections(ours, theirs, where, source, d):
    for name in sorted((set(ours) | set(theirs)) - {"UID"}):
        w = "%s %s" % (where, name)
        if name not in ours or name not in theirs:
            d.fail(w, name in ours, name in theirs)
            continue
        o, t = ours[name], theirs[name]
        if name in ("BODY", "BODYSTRUCTURE") and source in MALFORMED_MULTIPART:
            sub = Diffs()
            compare_body(utf8_strings(o), utf8_strings(t), name == "BODYSTRUCTURE", w, sub)
            if sub.unexplained:
                d.allow("multipart-reader", w)
        elif name == "ENVELOPE":
            compare_envelope(utf8_strings(o), utf8_strings(t), w, d)
        elif name in ("BODY", "BODYSTRUCTURE"):
            compare_body(utf8_strings(o), utf8_strings(t), name == "BODYSTRUCTURE", w, d)
        elif o != t:
            if name.startswith("BODY[") and isinstance(t, str) and isinstance(o, str) and \
                    t == o + "\r\n" and o.endswith("--"):
                d.allow("multipart-part-end", w)
            elif name.endswith(".MIME]") and o.endswith("\r\n\r\n") and \
                    o in (t + "\r\n", t + "\r\n\r\n") and not t.endswith("\r\n\r\n"):
                d.allow("header-into-delimiter", w)
            elif source in MALFORMED_MULTIPART:
                d.allow("multipart-reader", w)
            else:
                d.fail(w, digest(o), digest(t))


def main_fetch(root):
    """Our FETCH answers ("fetch": the items read without marking; "seen": an item that marks
    \\Seen) against Dovecot's over the copy of our folder in root/Maildir, joined on file base
    name."""
    with open(os.path.join(root, "ours.json")) as f:
        ours = json.load(f)
    commands = ours["commands"]
    guids = {r["uid"]: r["guid"] for r in run_doveadm(root, ["fetch", "uid guid", "ALL"])}
    # A first session takes \\Recent, which no storage of ours has, off the messages.
    imap_session(root, [("a", "SELECT INBOX")])
    got = imap_session(root, [("a", "SELECT INBOX"),
                              ("b", "UID FETCH 1:* " + commands["fetch"]),
                              ("c", "UID FETCH 1:* " + commands["seen"])])
    theirs = {"fetch": {guids[u]: v for u, v in got["b"].items()},
              "seen": {guids[u]: v for u, v in got["c"].items()}}
    d = Diffs()
    sections = ours.get("sections", {})
    if sections:
        uids = {g: u for u, g in guids.items()}
        tagged = [("s%d" % i, "UID FETCH %s %s" % (uids[mid], sections[mid]["items"]))
                  for i, mid in enumerate(sorted(sections))]
        answers = imap_session(root, [("a", "SELECT INBOX")] + tagged)
        for (tag, _), mid in zip(tagged, sorted(sections)):
            where = "%s sections" % ours["messages"][mid]["source"]
            t = list(answers[tag].values())
            if len(t) != 1:
                d.fail(where, "one answer", len(t))
                continue
            try:
                compare_sections(parse_fetch(sections[mid]["answer"]), t[0], where,
                                 ours["messages"][mid]["source"], d)
            except (ValueError, IndexError, TypeError, AttributeError):
                d.fail(where, "cannot compare: %s" % traceback.format_exc(), "")
    for mid, o in sorted(ours["messages"].items()):
        where = o["source"]
        if "error" in o:
            d.allow("refused", where)
            continue
        for step in ("fetch", "seen"):
            t = theirs[step].get(mid)
            if t is None:
                d.fail("%s %s" % (where, step), "answered", "missing")
                continue
            try:
                compare_fetch(parse_fetch(o[step]), t, "%s %s" % (where, step), o["source"], d)
            except (ValueError, IndexError):
                d.fail(where, "cannot compare: %s" % traceback.format_exc(), "")
    return report(d, "%d messages fetched beside Dovecot" % len(ours["messages"]))


def report(d, title):
    print(title)
    for reason, n in sorted(d.allowed.items()):
        print("  allowed %-20s x%d: %s" % (reason, n, ALLOWED[reason]))
    for u in d.unexplained:
        print("UNEXPLAINED " + u)
    return 1 if d.unexplained else 0


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ours.json")) as f:
        ours = json.load(f)
    theirs = {r["guid"]: r for r in run_doveadm(root, ["fetch", "guid imap.envelope imap.body imap.bodystructure", "ALL"])}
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
        # Ours are bytes as Latin-1 text; Dovecot's are UTF-8 text, made bytes the same way.
        def mine(key):
            return o[key]
        if name in MALFORMED_MULTIPART:
            sub = Diffs()
            compare_body(parse(mine("bodystructure")), parse("(" + octets(t["imap.bodystructure"]) + ")"),
                         True, name + " bodystructure", sub)
            if sub.unexplained:
                d.allow("multipart-reader", name)
            compare_envelope(parse(mine("envelope")), parse("(" + octets(t["imap.envelope"]) + ")"),
                             name + " envelope", d)
            continue
        try:
            compare_envelope(parse(mine("envelope")), parse("(" + octets(t["imap.envelope"]) + ")"),
                             name + " envelope", d)
            compare_body(parse(mine("body")), parse("(" + octets(t["imap.body"]) + ")"), False,
                         name + " body", d)
            compare_body(parse(mine("bodystructure")), parse("(" + octets(t["imap.bodystructure"]) + ")"),
                         True, name + " bodystructure", d)
        except (ValueError, IndexError, TypeError, AttributeError):
            d.fail(name, "cannot compare: %s" % traceback.format_exc(), "")
    return report(d, "%d messages compared with Dovecot" % len(ours))


if __name__ == "__main__":
    if sys.argv[1] == "--fetch":
        sys.exit(main_fetch(sys.argv[2]))
    if sys.argv[1] == "--sections":
        sys.exit(main_sections(sys.argv[2]))
    sys.exit(main())
