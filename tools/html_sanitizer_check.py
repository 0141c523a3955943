#!/usr/bin/python3
"""Checks sanitised HTML fragments the way a browser would read them: each fragment (a JSON list
of strings on standard input) is parsed with Debian's python3-html5lib, and the parsed tree must
hold no script, style, iframe, svg or math element (in any namespace), no attribute whose name
begins with "on", href values only of http(s), mailto or "#", and src values only of http(s) or
data:image/(png|jpeg|gif|webp). Prints {"checked": N, "violations": [...], "texts": [...]} (the
text each fragment's tree holds) and exits 0.

With --cf-html each string is a whole CF_HTML document (the "HTML Format" clipboard bytes): its
header is read as a pasting program reads it (Version and the four byte offsets, in order and
within the document) and the fragment between StartFragment and EndFragment is checked; a header
that does not hold is a violation."""

import json
import re
import sys

import html5lib

FORBIDDEN = {"script", "style", "iframe", "svg", "math"}
SRC = re.compile(r"^(https?://|data:image/(png|jpeg|gif|webp)[;,])")
HREF = re.compile(r"^(https?://|mailto:|#)")


def compact(value):
    # What a browser ignores in a URL: ASCII whitespace and control characters anywhere.
    return "".join(c for c in value if ord(c) > 0x20 and ord(c) != 0x7F).lower()


def violations(fragment):
    found = []
    tree = html5lib.parseFragment(fragment, treebuilder="etree", namespaceHTMLElements=False)
    for element in tree.iter():
        tag = element.tag if isinstance(element.tag, str) else ""
        local = tag.rsplit("}", 1)[-1].lower()
        if local in FORBIDDEN:
            found.append("element " + local)
        for name, value in element.attrib.items():
            local_name = name.rsplit("}", 1)[-1].lower() if isinstance(name, str) else str(name)
            if local_name.startswith("on"):
                found.append("attribute " + local_name)
            if local_name == "href" and not HREF.match(compact(value)):
                found.append("href " + value[:60])
            if local_name == "src" and not SRC.match(compact(value)):
                found.append("src " + value[:60])
    return found


def text_of(fragment):
    tree = html5lib.parseFragment(fragment, treebuilder="etree", namespaceHTMLElements=False)
    return "".join(tree.itertext())


OFFSETS = ("StartHTML", "EndHTML", "StartFragment", "EndFragment")


def cf_html_fragment(document):
    """The fragment of a CF_HTML document, or raises ValueError naming what is wrong."""
    data = document.encode("utf-8")
    values = {}
    at = 0
    while at < len(data):
        end = at
        while end < len(data) and data[end] not in b"\r\n":
            end += 1
        line = data[at:end].decode("ascii", "replace")
        key, colon, value = line.partition(":")
        if not colon or not key or key.startswith("<"):
            break
        values[key] = value
        at = end + (2 if data[end:end + 2] == b"\r\n" else 1)
    if "Version" not in values or not all(k in values for k in OFFSETS):
        raise ValueError("header without Version or an offset")
    start_html, end_html, start, end = (int(values[k]) for k in OFFSETS)
    if not (at <= start_html <= start <= end <= end_html <= len(data)):
        raise ValueError("offsets out of order or past the document")
    return data[start:end].decode("utf-8")


def main():
    documents = "--cf-html" in sys.argv[1:]
    fragments = json.load(sys.stdin)
    result = {"checked": 0, "violations": [], "texts": []}
    for index, fragment in enumerate(fragments):
        result["checked"] += 1
        if documents:
            try:
                fragment = cf_html_fragment(fragment)
            except (ValueError, UnicodeDecodeError) as error:
                result["violations"].append({"index": index, "what": "header: %s" % error})
                result["texts"].append("")
                continue
        for v in violations(fragment):
            result["violations"].append({"index": index, "what": v, "fragment": fragment[:200]})
        result["texts"].append(text_of(fragment))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
