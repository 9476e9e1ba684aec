#!/usr/bin/env python3
"""Checks that every relative link in the project's Markdown leads somewhere.

usage: check_links.py ROOT

Reads ROOT/README.md and every .md file under ROOT/docs/. Each link, image and reference
definition whose target is a path (not a URL with a scheme, not mailto:) must name a file or
folder that exists, relative to the page; a #anchor must be one that GitHub makes for a heading
of the page it points into (or an HTML id or name there); a [text][label] must have its label
defined. Text in code blocks and code spans is not Markdown and is left alone. Prints one line
per broken link, FILE:LINE: TARGET: what is wrong, and exits with 1 if there is any.
"""

import pathlib
import re
import sys
import urllib.parse

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX_HEADING = re.compile(r"^ {0,3}#{1,6}(?:\s+(.*?))?(?:\s+#+)?\s*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# The target of an inline link or image, after "](": <target with spaces> or one without.
INLINE_TARGET = re.compile(r"\]\(\s*(<[^>\n]*>|[^)\s]+)")
REFERENCE_USE = re.compile(r"\[([^\[\]]+)\]\[([^\[\]]*)\]")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*(<[^>]*>|\S+)")
HTML_TARGET = re.compile(r"""<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*["']([^"']+)["']""", re.I)
HTML_ANCHOR = re.compile(r"""<[a-z][^>]*?\b(?:id|name)\s*=\s*["']([^"']+)["']""", re.I)
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+\.)\s")
SCHEME = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)


def lines_outside_code(text):
    """(line number, line) of every line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        opening = FENCE.match(line)
        if fence:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
        elif opening:
            fence = opening.group(1)
        else:
            yield number, line


def without_code_spans(line):
    return CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def heading_text(markdown):
    """The text GitHub shows for a heading's Markdown: links become their text, code spans
    their code, emphasis and HTML tags go."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    text = re.sub(r"!?\[([^\]]*)\]\[[^\]]*\]", r"\1", text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"`+", "", text)
    text = re.sub(r"(\*+)(\S.*?\S|\S)\1", r"\2", text)
    text = re.sub(r"(?<!\w)(_+)(\S.*?\S|\S)\1(?!\w)", r"\2", text)
    return text


def slug(text):
    """GitHub's anchor for a heading's text: lower case, every character that is not a letter,
    a digit, a space, '-' or '_' dropped, spaces made '-'."""
    text = heading_text(text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


class Page:
    def __init__(self, path):
        self.path = path
        self.text = path.read_text(encoding="utf-8")
        self.anchors = set()
        self.references = {}
        counts = {}
        previous = None
        for number, line in lines_outside_code(self.text):
            title = None
            heading = ATX_HEADING.match(line)
            if heading:
                title = heading.group(1) or ""
            elif previous and SETEXT_UNDERLINE.match(line) and not LIST_ITEM.match(previous):
                title = previous.strip()
            if title is not None:
                anchor = slug(title)
                # A second heading of the same text gets -1, a third -2, and so on.
                seen = counts.get(anchor, 0)
                counts[anchor] = seen + 1
                self.anchors.add(anchor if seen == 0 else f"{anchor}-{seen}")
                line = ""  # a heading's line underlines nothing after it
            code_free = without_code_spans(line)
            self.anchors.update(HTML_ANCHOR.findall(code_free))
            definition = REFERENCE_DEFINITION.match(code_free)
            if definition:
                self.references[normal_label(definition.group(1))] = (number,
                                                                       definition.group(2))
            previous = line if line.strip() else None

    def links(self):
        """(line number, target) of every link, image and reference definition on the page."""
        for number, line in lines_outside_code(self.text):
            code_free = without_code_spans(line)
            for target in INLINE_TARGET.findall(code_free):
                yield number, target.strip("<>")
            for target in HTML_TARGET.findall(code_free):
                yield number, target
        for number, target in self.references.values():
            yield number, target.strip("<>")

    def undefined_references(self):
        """(line number, label) of every [text][label] whose label the page does not define."""
        for number, line in lines_outside_code(self.text):
            for text, label in REFERENCE_USE.findall(without_code_spans(line)):
                if normal_label(label or text) not in self.references:
                    yield number, label or text


def normal_label(label):
    return " ".join(label.lower().split())


def problems(page, pages, root):
    """What is wrong with each link of `page`, as (line, target, message)."""
    for number, label in page.undefined_references():
        yield number, f"[{label}]", "no such reference defined"
    for number, target in page.links():
        if SCHEME.match(target) or target.startswith("//"):
            continue
        path_part, _, anchor = target.partition("#")
        path_part = urllib.parse.unquote(path_part.split("?")[0])
        anchor = urllib.parse.unquote(anchor)
        if path_part:
            # GitHub reads a path that starts with / from the repository's top.
            base = root if path_part.startswith("/") else page.path.parent
            destination = (base / path_part.lstrip("/")).resolve()
            if not destination.exists():
                yield number, target, "no such file or folder"
                continue
        else:
            destination = page.path.resolve()
        if not anchor:
            continue
        if destination.suffix != ".md" or not destination.is_file():
            yield number, target, "an anchor into something that is not a Markdown page"
            continue
        if destination not in pages:
            pages[destination] = Page(destination)
        if anchor not in pages[destination].anchors:
            yield number, target, f"no heading of {destination.name} makes the anchor #{anchor}"


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root = pathlib.Path(argv[1]).resolve()
    checked = [root / "README.md"] + sorted((root / "docs").rglob("*.md"))
    pages = {path: Page(path) for path in checked if path.is_file()}
    broken = 0
    for path in checked:
        if path not in pages:
            continue
        for number, target, message in problems(pages[path], pages, root):
            print(f"{path.relative_to(root)}:{number}: {target}: {message}")
            broken += 1
    print(f"{broken} broken link(s) in {len(pages)} page(s)" if broken else
          f"every link of {len(pages)} page(s) resolves", file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
