#!/usr/bin/env bash
# Library speed at 10,000 and 50,000 articles, each next to what a user would do without the
# core: `rg -l` over the same articles (grep -rlF when ripgrep is missing) for the same 300
# queries, and the I/O floor of opening (`cat` of every file the open and the index pass read).
# Reports; asserts nothing.
#
#   bench/library-vs-rg.sh [SIZES...]     (default: 10000 50000; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 50000)

cmake --build "$build" --target library_bench >/dev/null
bench=$build/bench/library_bench
if command -v rg >/dev/null; then grep_tool=rg; else grep_tool="grep -rlF"; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

for n in "${sizes[@]}"; do
  lib=$work/lib-$n
  "$bench" generate "$n" "$lib" >/dev/null
  sync

  start=$(date +%s%N)
  find "$lib" -name metadata.toml -print0 | xargs -0 cat "$lib/collection_index.json" >/dev/null
  echo "floor n=$n cat_catalogue_and_metadata_ms=$(ms_since "$start")"
  start=$(date +%s%N)
  find "$lib" -name article.md -print0 | xargs -0 cat >/dev/null
  echo "floor n=$n cat_articles_ms=$(ms_since "$start")"

  "$bench" open "$lib"
  "$bench" search "$lib" "$work/queries"
  "$bench" similar "$lib"

  # The same queries with the grep tool: every word as a fixed string, any word matching.
  : >"$work/rg-ms"
  while IFS= read -r query; do
    args=()
    for word in $query; do args+=(-e "$word"); done
    start=$(date +%s%N)
    $grep_tool "${args[@]}" "$lib/articles" >/dev/null || true
    echo $(( ($(date +%s%N) - start) / 1000 )) >>"$work/rg-ms"
  done <"$work/queries"
  sort -n "$work/rg-ms" | awk -v n="$n" -v tool="${grep_tool%% *}" '
    { v[NR] = $1 }
    END {
      p50 = v[int(0.5 * (NR - 1) + 1.5)]; p99 = v[int(0.99 * (NR - 1) + 1.5)]
      printf "%s n=%d queries=%d p50_ms=%.2f p99_ms=%.2f\n", tool, n, NR, p50 / 1000, p99 / 1000
    }'
done
