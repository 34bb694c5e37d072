#!/usr/bin/env python3
"""Checks the relative links of the guides: README.md and docs/*.md under ROOT.

    tests/docs/check_links.py ROOT

Every relative link must name a file or directory that exists, and a #fragment (on its own
or after a Markdown file) a heading of that file, by the anchor a Markdown renderer gives it:
lower case, punctuation dropped, spaces as "-", a repeated heading "-1", "-2", ...
Links with a scheme (https:, mailto:) are not followed. Exit 1 with one line per broken link.
"""
import os
import re
import sys

LINK = re.compile(r"(?<!\!)\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def prose_lines(path):
    """The file's lines outside fenced code blocks, with their numbers."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, line


def anchor(heading):
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = anchor(m.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else "%s-%d" % (base, count))
    return result


def guides(root):
    files = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return [f for f in files if os.path.isfile(f)]


def broken_links(root):
    faults = []
    for path in guides(root):
        for number, line in prose_lines(path):
            for target in LINK.findall(line):
                if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                    continue
                where, _, fragment = target.partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), where)) if where else path
                shown = "%s:%d: %s" % (os.path.relpath(path, root), number, target)
                if not os.path.exists(dest):
                    faults.append(shown + ": no such file")
                elif fragment and (not dest.endswith(".md") or fragment not in anchors(dest)):
                    faults.append(shown + ": no heading with that anchor")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: check_links.py ROOT\n")
        return 2
    root = sys.argv[1]
    if not guides(root):
        sys.stderr.write("%s: no README.md\n" % root)
        return 1
    faults = broken_links(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
