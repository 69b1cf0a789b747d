#!/usr/bin/env bash
# Article extraction + Markdown conversion by extract-corpus and by a common JS pipeline
# (linkedom, Readability, Turndown; versions pinned in bench/js/package.json) on the same pages
# in one run, each pinned to one core: pages per second and peak memory. Reports; asserts
# nothing. The JS packages are installed under the build folder, never into the source tree.
# Each side runs ROUNDS times (default 3), taking turns, and its fastest round counts, so a
# burst of other load on a shared machine does not decide the figure. The CPU seconds of each
# whole process (start-up and reading the pages included, for both) are shown beside it: on a
# busy machine their ratio is the steadier figure.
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
rounds=${ROUNDS:-3}
ours=() theirs=()
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# One run: its last line, with the process's user+system CPU seconds added as "cpu_s".
run() {
  local TIMEFORMAT='%U %S'
  { time taskset -c 0 "$@" >"$tmp/out"; } 2>"$tmp/time"
  python3 -c 'import json,sys; r=json.loads(open(sys.argv[1]).read().splitlines()[-1]); u,s=open(sys.argv[2]).read().split()[-2:]; r["cpu_s"]=float(u)+float(s); print(json.dumps(r))' "$tmp/out" "$tmp/time"
}
for _ in $(seq "$rounds"); do
  ours+=("$(run "$build/bench/extract-corpus" "$pages")")
  theirs+=("$(run node "$js/run.mjs" "$pages")")
done

python3 - "${#ours[@]}" "${ours[@]}" "${theirs[@]}" <<'PY'
import json, sys
n = int(sys.argv[1])
def best(runs):
    runs = [json.loads(r) for r in runs]
    fastest = max(runs, key=lambda r: r["pages_per_s"])
    return dict(fastest, peak_rss_mb=max(r["peak_rss_mb"] for r in runs), cpu_s=min(r["cpu_s"] for r in runs))
rows = [("extract-corpus", best(sys.argv[2:2 + n])), ("js pipeline", best(sys.argv[2 + n:2 + 2 * n]))]
print(f"{rows[0][1]['pages']} pages, one core each, fastest of {n} rounds")
print(f"{'tool':<16}{'seconds':>10}{'pages/s':>10}{'peak MiB':>10}{'CPU s':>10}")
for name, r in rows:
    print(f"{name:<16}{r['seconds']:>10.2f}{r['pages_per_s']:>10.1f}{r['peak_rss_mb']:>10.1f}{r['cpu_s']:>10.2f}")
(_, a), (_, b) = rows
if b["pages_per_s"] > 0 and a["peak_rss_mb"] > 0:
    print(f"extract-corpus: {a['pages_per_s'] / b['pages_per_s']:.1f}x the pages/s, "
          f"{a['peak_rss_mb'] / b['peak_rss_mb']:.2f}x the peak memory; "
          f"{b['cpu_s'] / a['cpu_s']:.1f}x less CPU time per process")
PY
