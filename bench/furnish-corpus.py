#!/usr/bin/env python3
"""Copies the corpus pages of one half with page furniture added around their articles.

usage: furnish-corpus.py CORPUS_PAGES_DIR OUT_DIR tune|check

Into every page with an expected.html goes what readers skip: a breadcrumb trail and a category
line before the first paragraph of the reference article, and two to four teasers of other
articles (a heading, a summary and a "Read more" link, in three layouts) after its last
paragraph. expected.html is copied unchanged, so whatever of the furniture extraction keeps
costs precision: run extract-corpus on OUT_DIR and score it with score-extract.py. The halves are
those of score-extract.py --half; the furniture is the same on every run (seeded by page name).
"""
import html
import importlib.util
import os
import random
import re
import shutil
import sys
import zlib

WORDS = ("harbour council budget river station market teacher island winter garden museum election "
         "bridge factory festival village summit tunnel orchestra library").split()


def sentence(r, n):
    return " ".join(r.choice(WORDS) for _ in range(n)).capitalize()


def teaser(r, i, layout):
    href = f"/other/{r.randint(1000, 9999)}"
    title = sentence(r, 5)
    summary = f"{sentence(r, 12)}, {sentence(r, 8).lower()}, and {sentence(r, 10).lower()}."
    more = r.choice(["Read More", "Read more »", "Continue reading →", "Read the full story", "Keep reading"])
    if layout == 0:
        return (f'<div class="card item-{i}"><h3><a href="{href}">{title}</a></h3><p>{summary}</p>'
                f'<a href="{href}" class="btn">{more}</a></div>')
    if layout == 1:
        return f'<h3><a href="{href}">{title}</a></h3><p>{summary}</p><p><a href="{href}">{more}</a></p>'
    return f'<p>{summary} <a href="{href}">{more}</a></p>'


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in ("tune", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    src, dst, half = sys.argv[1:]
    found = importlib.util.spec_from_file_location(
        "score", os.path.join(os.path.dirname(os.path.abspath(__file__)), "score-extract.py"))
    score = importlib.util.module_from_spec(found)
    found.loader.exec_module(score)
    for name in sorted(os.listdir(src)):
        folder = os.path.join(src, name)
        if not os.path.isfile(os.path.join(folder, "expected.html")):
            continue
        if ("tune", "check")[zlib.crc32(name.encode()) % 2] != half:
            continue
        r = random.Random(name)
        with open(os.path.join(folder, "source.html"), encoding="utf-8", errors="replace") as f:
            page = f.read()
        with open(os.path.join(folder, "expected.html"), encoding="utf-8", errors="replace") as f:
            truth = " ".join(score.html_text(f.read()).split())

        def text(m):
            return " ".join(html.unescape(re.sub("<[^>]+>", "", m.group(1))).split())

        paragraphs = [m for m in re.finditer(r"<p\b[^>]*>(.*?)</p>", page, re.S)
                      if len(text(m)) >= 60 and text(m)[:50] in truth]
        if not paragraphs:
            continue
        first, last = paragraphs[0], paragraphs[-1]
        layout = r.randint(0, 2)
        heading = "" if layout == 0 else f'<h2>{r.choice(["Elsewhere", "From the archive", "Also on the site"])}</h2>'
        teasers = heading + "".join(teaser(r, i, layout) for i in range(r.randint(2, 4)))
        crumbs = (f'<div class="{r.choice(["trail", "path", "location"])}"><a href="/">Home</a> › '
                  f'<a href="/s">{sentence(r, 1)}</a> › <a href="/s/t">{sentence(r, 2)}</a></div>'
                  f'<p><a href="/c/{r.randint(1, 99)}">{sentence(r, 1)}</a></p>')
        out = page[:first.start()] + crumbs + page[first.start():last.end()] + teasers + page[last.end():]
        os.makedirs(os.path.join(dst, name), exist_ok=True)
        with open(os.path.join(dst, name, "source.html"), "w", encoding="utf-8") as f:
            f.write(out)
        for extra in ("expected.html", "expected-metadata.json"):
            if os.path.exists(os.path.join(folder, extra)):
                shutil.copy(os.path.join(folder, extra), os.path.join(dst, name, extra))
    return 0


if __name__ == "__main__":
    sys.exit(main())
