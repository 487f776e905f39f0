#!/usr/bin/env python3
"""Parses fragments of the element builder with Python's html.parser and checks that the tags,
the attribute values and the text read back equal the inputs, for values holding " ' < > & and
non-ASCII text.

Usage: html_parser_test.py FRAGMENTS_BINARY
"""
import subprocess
import sys
from html.parser import HTMLParser

TRICKY = ["plain", "a\"b", "it's", "<script>x</script>", "a & b &amp; c", "Grüße, 日本, 🙂",
          "'\"<>&", "&#34;", "x=1&y=2"]


class Events(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.events = []

    def handle_starttag(self, tag, attrs):
        self.events.append(("start", tag, dict(attrs)))

    def handle_startendtag(self, tag, attrs):
        self.events.append(("startend", tag, dict(attrs)))

    def handle_endtag(self, tag):
        self.events.append(("end", tag))

    def handle_data(self, data):
        if self.events and self.events[-1][0] == "data":
            self.events[-1] = ("data", self.events[-1][1] + data)
        else:
            self.events.append(("data", data))

    def handle_comment(self, data):
        self.events.append(("comment", data))

    def handle_decl(self, decl):
        self.events.append(("decl", decl))


def parse(html):
    p = Events()
    p.feed(html)
    p.close()
    # Indentation and line breaks between tags are layout, not content.
    out = []
    for e in p.events:
        if e[0] == "data":
            if not e[1].strip():
                continue
            e = ("data", e[1].strip("\n "))
        out.append(e)
    return out


def render(binary, *args):
    return subprocess.run([binary, *args], check=True, stdout=subprocess.PIPE).stdout.decode()


def cases(binary):
    for text in TRICKY:
        name = "f-" + text
        yield ("bsfile", render(binary, "bsfile", name, text), [
            ("start", "div", {"class": "input-group mb-3"}),
            ("start", "div", {"class": "input-group-prepend"}),
            ("start", "span", {"class": "input-group-text", "id": "basic-" + name}),
            ("data", text),
            ("end", "span"),
            ("end", "div"),
            ("startend", "input", {"type": "file", "class": "form-control", "name": name,
                                   "id": name, "aria-describedby": "basic-" + name}),
            ("end", "div"),
        ])

    uri = "/admin?x=" + TRICKY[6]
    yield ("item without parameters", render(binary, "item", uri, "go", "Go", "btn"), [
        ("start", "form", {"method": "post", "accept-charset": "utf-8", "action": uri}),
        ("startend", "input", {"type": "hidden", "name": "action", "value": "go"}),
        ("startend", "input", {"type": "submit", "class": "btn", "value": "Go"}),
        ("end", "form"),
    ])
    params = {"p" + str(i): v for i, v in enumerate(TRICKY)}
    flat = [s for kv in params.items() for s in kv]
    yield ("item with parameters",
           render(binary, "item", uri, TRICKY[3], TRICKY[5], TRICKY[1], *flat), [
               ("start", "form", {"method": "post", "accept-charset": "utf-8", "action": uri}),
               ("startend", "input", {"type": "hidden", "name": "action", "value": TRICKY[3]}),
               *[("startend", "input", {"type": "hidden", "name": k, "value": params[k]})
                 for k in sorted(params)],
               ("startend", "input", {"type": "submit", "class": TRICKY[1], "value": TRICKY[5]}),
               ("end", "form"),
           ])

    attrs = {"title": TRICKY[1], "data-x": TRICKY[2], "value": TRICKY[3], "alt": TRICKY[5],
             "href": TRICKY[8]}
    flat = [s for kv in attrs.items() for s in kv]
    for text in TRICKY:
        yield ("tag", render(binary, "tag", "section", text, *flat), [
            ("start", "section", attrs),
            ("start", "span", attrs),
            ("data", text),
            ("end", "span"),
            ("startend", "input", attrs),
            ("end", "section"),
        ])


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failures = 0
    count = 0
    for name, html, want in cases(sys.argv[1]):
        count += 1
        got = parse(html)
        if got != want:
            failures += 1
            print(f"FAIL {name}:\n{html}\n got:  {got}\n want: {want}\n")
    print(f"{count - failures} of {count} fragments read back as built")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
