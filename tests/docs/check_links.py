#!/usr/bin/env python3
"""Every relative link of README.md and docs/ names a file that exists, and
a link to a heading (#fragment) names a heading of that file."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
link = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose(text):
    """The text outside fenced code blocks and inline code."""
    text = re.sub(r"(?ms)^```.*?^```", "", text)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """Heading anchors as the usual renderers make them."""
    found = set()
    for line in prose(path.read_text(encoding="utf-8")).splitlines():
        m = re.match(r"#{1,6} (.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


pages = [root / "README.md"] + sorted((root / "docs").glob("**/*.md"))
checked = failed = 0
for page in pages:
    for target in link.findall(prose(page.read_text(encoding="utf-8"))):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # http:, mailto: and the like
            continue
        checked += 1
        name, _, fragment = target.partition("#")
        dest = (page.parent / name).resolve() if name else page
        problem = None
        if not dest.exists():
            problem = "no such file"
        elif fragment and dest.suffix == ".md" and fragment not in anchors(dest):
            problem = "no such heading"
        if problem:
            failed += 1
            print(f"{page.relative_to(root)}: {target}: {problem}")
print(f"links: {checked - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
