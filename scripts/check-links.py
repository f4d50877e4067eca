#!/usr/bin/env python3
"""Checks that every relative link of README.md and docs/*.md resolves.

A link to a file needs the file (or folder) to exist, relative to the page that links to it;
a link with an anchor (page.md#section, or #section on the same page) needs a heading on
that page whose anchor, as GitHub makes it, is that text. Links to web addresses and mail
are not followed. Links inside code (fenced blocks and `inline code`) are not links.

Usage: scripts/check-links.py [ROOT]    (ROOT: the source tree, default: this script's ..)
Exit status: 0 when every link resolves, 1 otherwise (each broken link is listed).
"""

import os
import re
import sys
import unicodedata

INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HEADING = re.compile(r"^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s{0,3}(`{3,}|~{3,})")
EXTERNAL = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def pages(root):
    found = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        for name in sorted(os.listdir(docs)):
            if name.endswith(".md"):
                found.append(os.path.join(docs, name))
    return [p for p in found if os.path.isfile(p)]


def unfenced_lines(text):
    """(line number, line) of the lines outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        yield number, line


def prose_lines(text):
    """(line number, line) of the lines outside fenced code, with inline code blanked."""
    for number, line in unfenced_lines(text):
        yield number, re.sub(r"(`+)(.+?)\1", lambda c: " " * len(c.group(0)), line)


def slug(heading):
    """The anchor GitHub gives a heading: its text without markup, lower case, punctuation
    dropped, blanks made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "")
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = re.sub(r"(\*\*|__|\*|_)(\S.*?\S|\S)\1", r"\2", text)  # emphasis
    text = text.strip().lower()
    kept = []
    for ch in text:
        if ch in " -_" or ch.isalnum() or unicodedata.category(ch) in ("Mn", "Mc", "Nd", "Pc"):
            kept.append(ch)
    return "".join(kept).replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        seen = {}
        found = set()
        for _, line in unfenced_lines(text):
            h = HEADING.match(line)
            if not h:
                continue
            base = slug(h.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def links(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, line in prose_lines(text):
        for m in INLINE_LINK.finditer(line):
            yield number, m.group(1)
        m = REFERENCE_DEF.match(line)
        if m:
            yield number, m.group(1)


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    broken = []
    checked = 0
    files = pages(root)
    for page in files:
        shown = os.path.relpath(page, root)
        for number, target in links(page):
            if EXTERNAL.match(target):
                continue
            checked += 1
            path_part, _, anchor = target.partition("#")
            dest = page if not path_part else os.path.normpath(os.path.join(os.path.dirname(page), path_part))
            if not os.path.exists(dest):
                broken.append(f"{shown}:{number}: {target}: {os.path.relpath(dest, root)} does not exist")
                continue
            if anchor:
                if not dest.endswith(".md") or os.path.isdir(dest):
                    broken.append(f"{shown}:{number}: {target}: an anchor into a file that is no page")
                elif anchor not in anchors(dest):
                    broken.append(f"{shown}:{number}: {target}: no heading of {os.path.relpath(dest, root)} "
                                  f"has the anchor #{anchor}")
    for b in broken:
        print(f"check-links: {b}")
    if broken:
        print(f"check-links: {len(broken)} of {checked} links in {len(files)} pages do not resolve")
        return 1
    print(f"check-links: all {checked} relative links in {len(files)} pages resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main())
