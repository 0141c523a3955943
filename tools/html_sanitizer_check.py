#!/usr/bin/python3
"""Checks sanitised HTML fragments the way a browser would read them: each fragment (a JSON list
of strings on standard input) is parsed with Debian's python3-html5lib, and the parsed tree must
hold no script, style, iframe, svg or math element (in any namespace), no attribute whose name
begins with "on", href values only of http(s), mailto or "#", and src values only of http(s) or
data:image/(png|jpeg|gif|webp). Prints {"checked": N, "violations": [...]} and exits 0."""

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


def main():
    fragments = json.load(sys.stdin)
    result = {"checked": 0, "violations": []}
    for index, fragment in enumerate(fragments):
        result["checked"] += 1
        for v in violations(fragment):
            result["violations"].append({"index": index, "what": v, "fragment": fragment[:200]})
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
