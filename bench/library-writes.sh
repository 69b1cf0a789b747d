#!/usr/bin/env bash
# Add latency and audit time at 1,000, 10,000 and 50,000 articles; the audit next to the I/O
# floor of reading every file it reads (`cat` of the catalogue, every metadata.toml and every
# article.md). Reports; asserts nothing.
#
#   bench/library-writes.sh [SIZES...]     (default: 1000 10000 50000; BUILD_DIR overrides build/)
#
# BASELINE_BENCH=<an older library_write_bench> runs its adds first on the same library, so two
# builds' add figures come from one run side by side ("baseline add ..." above "add ...").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 50000)

cmake --build "$build" --target library_bench library_write_bench >/dev/null
gen=$build/bench/library_bench
bench=$build/bench/library_write_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

for n in "${sizes[@]}"; do
  lib=$work/lib-$n
  "$gen" generate "$n" "$lib" >/dev/null
  sync

  start=$(date +%s%N)
  find "$lib/articles" \( -name metadata.toml -o -name article.md \) -print0 |
    xargs -0 cat "$lib/collection_index.json" >/dev/null
  echo "floor n=$n cat_audited_files_ms=$(ms_since "$start")"
  "$bench" audit "$lib"
  if [ -n "${BASELINE_BENCH:-}" ]; then
    printf 'baseline '
    "$BASELINE_BENCH" add "$lib" 20
  fi
  "$bench" add "$lib" 20
  rm -rf "$lib"
done
