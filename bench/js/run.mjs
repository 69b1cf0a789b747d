// node run.mjs DIR
//
// The JS pipeline that bench/extract-vs-js.sh runs beside extract-corpus: parse each page with
// linkedom, find the article with Readability, convert it with Turndown. It visits the same
// pages as extract-corpus (*.html, *.html.gz, */source.html under DIR), times only the
// processing of each page (not reading it) and prints the same last line:
// {"pages":N,"seconds":S,"pages_per_s":X,"peak_rss_mb":M}.
import { readFileSync, readdirSync, existsSync, statSync } from "node:fs";
import { join, basename } from "node:path";
import { gunzipSync } from "node:zlib";
import { parseHTML } from "linkedom";
import { Readability } from "@mozilla/readability";
import TurndownService from "turndown";

function findPages(dir) {
  const pages = [];
  const folders = [dir];
  while (folders.length > 0) {
    const folder = folders.pop();
    if (folder !== dir && existsSync(join(folder, "source.html"))) {
      pages.push({ name: basename(folder), path: join(folder, "source.html") });
      continue;
    }
    for (const file of readdirSync(folder)) {
      const path = join(folder, file);
      if (statSync(path).isDirectory()) folders.push(path);
      else if (file.endsWith(".html.gz")) pages.push({ name: file.slice(0, -8), path });
      else if (file.endsWith(".html")) pages.push({ name: file.slice(0, -5), path });
    }
  }
  return pages.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

function readPage(path) {
  const bytes = readFileSync(path);
  return (path.endsWith(".gz") ? gunzipSync(bytes) : bytes).toString("utf8");
}

// Readability resolves relative links against the document's base, so each page gets the same
// base address extract-corpus uses.
function extract(html, base) {
  const { document } = parseHTML(html);
  const head = document.head ?? document.documentElement;
  if (head) {
    const baseEl = document.createElement("base");
    baseEl.setAttribute("href", base);
    head.prepend(baseEl);
  }
  const article = new Readability(document).parse();
  if (!article) return null;
  return { title: article.title, markdown: new TurndownService().turndown(article.content ?? "") };
}

const dir = process.argv[2];
if (!dir) {
  console.error("usage: node run.mjs DIR");
  process.exit(2);
}

let busyMs = 0;
let count = 0;
let failed = 0;
for (const page of findPages(dir)) {
  const html = readPage(page.path);
  const start = performance.now();
  let result = null;
  try {
    result = extract(html, `https://example.org/${page.name}/`);
  } catch {
    result = null;
  }
  busyMs += performance.now() - start;
  count++;
  if (!result) failed++;
}

const seconds = busyMs / 1000;
if (failed > 0) console.error(`no article found or error on ${failed} of ${count} pages`);
console.log(
  JSON.stringify({
    pages: count,
    seconds,
    pages_per_s: seconds > 0 ? count / seconds : 0,
    peak_rss_mb: process.resourceUsage().maxRSS / 1024,
  }),
);
