#!/usr/bin/env python3
"""Scores extract-corpus output against the corpus's reference articles.

usage: score-extract.py RESULTS.json CORPUS_PAGES_DIR [--worst N]

For every page with an expected.html, the article body's quality is the F1 of shared word
4-grams between our "articleBody" and the reference article's text (a bag of 4-grams, counted
with multiplicity); the score is the mean over pages. Han, kana and hangul characters count as
one word each. Titles and bylines (exact after squashing white space) are compared with expected-metadata.json.
"""
import html.parser
import json
import os
import re
import sys
from collections import Counter

WORD = re.compile(r"[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7af\uf900-\ufaff]|[^\W_]+", re.UNICODE)
BLOCKS = {"p", "div", "br", "li", "tr", "td", "th", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
          "blockquote", "section", "article", "figcaption", "dt", "dd", "table", "ul", "ol"}


class TextOf(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style", "noscript"):
            self.skip += 1
        elif tag in BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style", "noscript"):
            self.skip = max(0, self.skip - 1)
        elif tag in BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def html_text(markup):
    p = TextOf()
    p.feed(markup)
    p.close()
    return "".join(p.parts)


def grams(text, n=4):
    words = [w.lower() for w in WORD.findall(text)]
    if len(words) < n:
        return Counter([tuple(words)]) if words else Counter()
    return Counter(tuple(words[i:i + n]) for i in range(len(words) - n + 1))


def f1(ours, truth):
    a, b = grams(ours), grams(truth)
    if not a and not b:
        return 1.0
    common = sum((a & b).values())
    if common == 0:
        return 0.0
    precision = common / sum(a.values())
    recall = common / sum(b.values())
    return 2 * precision * recall / (precision + recall)


def squash(s):
    return " ".join((s or "").split())


def main():
    args = sys.argv[1:]
    worst = 10
    if "--worst" in args:
        i = args.index("--worst")
        worst = int(args[i + 1])
        del args[i:i + 2]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8") as f:
        results = json.load(f)
    scores = []
    titles = bylines = bylines_known = 0
    for name in sorted(os.listdir(args[1])):
        folder = os.path.join(args[1], name)
        expected = os.path.join(folder, "expected.html")
        if not os.path.isfile(expected) or name not in results:
            continue
        with open(expected, encoding="utf-8", errors="replace") as f:
            truth = html_text(f.read())
        ours = results[name].get("articleBody", "")
        scores.append((f1(ours, truth), name))
        meta_path = os.path.join(folder, "expected-metadata.json")
        if os.path.isfile(meta_path):
            with open(meta_path, encoding="utf-8") as f:
                meta = json.load(f)
            titles += squash(meta.get("title")) == squash(results[name].get("title"))
            if meta.get("byline"):
                bylines_known += 1
                bylines += squash(meta["byline"]) == squash(results[name].get("byline"))
    if not scores:
        print("no pages to score", file=sys.stderr)
        return 1
    mean = sum(s for s, _ in scores) / len(scores)
    for score, name in sorted(scores)[:worst]:
        print(f"{score:.3f}  {name}")
    print(json.dumps({"pages": len(scores), "f1": round(mean, 4),
                      "title_exact": round(titles / len(scores), 4),
                      "byline_exact": f"{bylines}/{bylines_known}"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
