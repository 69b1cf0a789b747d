#!/usr/bin/env python3
"""Scores extract-corpus output against the corpus's reference articles.

usage: score-extract.py RESULTS.json CORPUS_PAGES_DIR [--worst N] [--pages FILE] [--against FILE]
                        [--half tune|check]

For every page with an expected.html, the article body's quality is the F1 of shared word
4-grams between our "articleBody" and the reference article's text (a bag of 4-grams, counted
with multiplicity), with its precision (share of our 4-grams that are in the reference: low
when boilerplate stays in the body) and recall (share of the reference's 4-grams we kept); each
figure is the mean over pages. --pages writes every page's figures to FILE as JSON; --against
reads such a file from an earlier run and lists the pages whose F1 fell. --half scores one of two
fixed halves of the pages (split by a checksum of the page name): tune heuristics on one, and
read the other as pages the tuning never saw. Han, kana and hangul characters count as
one word each. Titles and bylines (exact after squashing white space) are compared with expected-metadata.json.
"""
import html.parser
import json
import os
import re
import sys
import zlib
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


def scores_of(ours, truth):
    """(f1, precision, recall) of the 4-gram bags of ours against truth."""
    a, b = grams(ours), grams(truth)
    if not a and not b:
        return 1.0, 1.0, 1.0
    common = sum((a & b).values())
    precision = common / sum(a.values()) if a else 1.0
    recall = common / sum(b.values()) if b else 1.0
    if common == 0:
        return 0.0, precision, recall
    return 2 * precision * recall / (precision + recall), precision, recall


def squash(s):
    return " ".join((s or "").split())


def main():
    args = sys.argv[1:]
    opts = {"--worst": "10", "--pages": "", "--against": "", "--half": ""}
    for flag in opts:
        if flag in args:
            i = args.index(flag)
            opts[flag] = args[i + 1]
            del args[i:i + 2]
    worst = int(opts["--worst"])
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
        if opts["--half"] and ("tune", "check")[zlib.crc32(name.encode()) % 2] != opts["--half"]:
            continue
        with open(expected, encoding="utf-8", errors="replace") as f:
            truth = html_text(f.read())
        ours = results[name].get("articleBody", "")
        scores.append((*scores_of(ours, truth), name))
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
    def mean(k):
        return sum(s[k] for s in scores) / len(scores)

    print(f"{'f1':>6}{'prec':>7}{'recall':>7}  page")
    for f, p, r, name in sorted(scores)[:worst]:
        print(f"{f:6.3f}{p:7.3f}{r:7.3f}  {name}")
    per_page = {name: {"f1": f, "precision": p, "recall": r} for f, p, r, name in scores}
    if opts["--pages"]:
        with open(opts["--pages"], "w", encoding="utf-8") as f:
            json.dump(per_page, f, indent=1, sort_keys=True)
    if opts["--against"]:
        with open(opts["--against"], encoding="utf-8") as f:
            before = json.load(f)
        fell = sorted((per_page[n]["f1"] - b["f1"], n) for n, b in before.items()
                      if n in per_page and per_page[n]["f1"] < b["f1"] - 1e-9)
        for delta, name in fell:
            print(f"fell {delta:+.4f}  {name}  ({before[name]['f1']:.3f} -> {per_page[name]['f1']:.3f})")
        print(f"{len(fell)} page(s) fell")
    print(json.dumps({"pages": len(scores), "f1": round(mean(0), 4),
                      "precision": round(mean(1), 4), "recall": round(mean(2), 4),
                      "title_exact": round(titles / len(scores), 4),
                      "byline_exact": f"{bylines}/{bylines_known}"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
