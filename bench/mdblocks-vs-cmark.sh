#!/usr/bin/env bash
# Block-tree parse speed of mdblocks next to the cmark-gfm program (tables, strikethrough,
# autolinks; HTML to /dev/null) on the same generated articles of 20 KB and 1 MB. The program
# pays a process start per run, so its time on an empty file is shown as the floor to subtract.
# Reports; asserts nothing.
#
#   bench/mdblocks-vs-cmark.sh [RUNS]     (cmark-gfm runs per file, default 200; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
runs=${1:-200}

command -v cmark-gfm >/dev/null || { echo "missing cmark-gfm" >&2; exit 1; }
cmake --build "$build" --target mdblocks_bench >/dev/null
bench=$build/bench/mdblocks_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate 20000 "$work/article-20k.md"
"$bench" generate 1000000 "$work/article-1m.md"
: >"$work/empty.md"

"$bench" "$work/article-20k.md" "$work/article-1m.md"

# cmark_ms FILE: mean wall milliseconds of one cmark-gfm run over FILE
cmark_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    cmark-gfm -e table -e strikethrough -e autolink "$1" >/dev/null
  done
  end=$(date +%s%N)
  awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.3f", ns / n / 1e6 }'
}

floor=$(cmark_ms "$work/empty.md")
echo "cmark-gfm program ($(cmark-gfm --version | head -n 1)), mean of $runs runs; empty file: $floor ms"
for f in article-20k.md article-1m.md; do
  ms=$(cmark_ms "$work/$f")
  awk -v f="$f" -v ms="$ms" -v floor="$floor" -v bytes="$(stat -c %s "$work/$f")" 'BEGIN {
    net = ms - floor
    printf "  %-15s %8.3f ms, %8.3f ms less start-up", f, ms, net
    if (net > 0) printf ", %6.1f MB/s", bytes / 1e6 / (net / 1000)
    printf "\n" }'
done
