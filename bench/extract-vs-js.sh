#!/usr/bin/env bash
# Article extraction + Markdown conversion by extract-corpus and by a common JS pipeline
# (linkedom, Readability, Turndown; versions pinned in bench/js/package.json) on the same pages
# in one run, each pinned to one core: pages per second and peak memory. Reports; asserts
# nothing. The JS packages are installed under the build folder, never into the source tree.
#
#   bench/extract-vs-js.sh [DIR]      (default ../shared/corpus/pages; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
pages=${1:-$root/../shared/corpus/pages}

for tool in node npm taskset; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cmake --build "$build" --target extract-corpus >/dev/null

js=$build/bench-js
mkdir -p "$js"
if ! cmp -s "$root/bench/js/package.json" "$js/package.json" || [ ! -d "$js/node_modules" ]; then
  cp "$root/bench/js/package.json" "$js/"
  (cd "$js" && npm install --silent --no-audit --no-fund --omit=dev >/dev/null)
fi
cp "$root/bench/js/run.mjs" "$js/"

# Both print {"pages":N,"seconds":S,"pages_per_s":X,"peak_rss_mb":M} last.
ours=$(taskset -c 0 "$build/bench/extract-corpus" "$pages" | tail -n 1)
theirs=$(taskset -c 0 node "$js/run.mjs" "$pages" | tail -n 1)

python3 - "$ours" "$theirs" <<'PY'
import json, sys
rows = [("extract-corpus", json.loads(sys.argv[1])), ("js pipeline", json.loads(sys.argv[2]))]
print(f"{rows[0][1]['pages']} pages, one core each")
print(f"{'tool':<16}{'seconds':>10}{'pages/s':>10}{'peak MiB':>10}")
for name, r in rows:
    print(f"{name:<16}{r['seconds']:>10.2f}{r['pages_per_s']:>10.1f}{r['peak_rss_mb']:>10.1f}")
(_, a), (_, b) = rows
if b["pages_per_s"] > 0 and a["peak_rss_mb"] > 0:
    print(f"extract-corpus: {a['pages_per_s'] / b['pages_per_s']:.1f}x the pages/s, "
          f"{a['peak_rss_mb'] / b['peak_rss_mb']:.2f}x the peak memory")
PY
