#!/usr/bin/env bash
# 100 adds queued behind the library's write lock at once, at 1,000 and at 50,000 articles, and
# the ratio of the two batches' wall times. Writes that queue share one catalogue write and one
# commit, so the larger library should cost little more than the small one (the goal: within 3x).
# Reports; asserts nothing.
#
#   bench/library-queued-writes.sh [ADDS] [SMALL] [LARGE]   (default: 100 1000 50000; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
adds=${1:-100}
small=${2:-1000}
large=${3:-50000}

cmake --build "$build" --target library_bench library_write_bench >/dev/null
gen=$build/bench/library_bench
bench=$build/bench/library_write_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A wall
for n in "$small" "$large"; do
  lib=$work/lib-$n
  "$gen" generate "$n" "$lib" >/dev/null
  sync
  line=$("$bench" queued "$lib" "$adds")
  echo "$line"
  wall[$n]=$(sed -n 's/.*wall_ms=\([0-9]*\).*/\1/p' <<<"$line")
  rm -rf "$lib"
done
awk -v a="${wall[$small]}" -v b="${wall[$large]}" -v s="$small" -v l="$large" \
  'BEGIN { printf "ratio %s/%s wall=%.2f (goal <= 3)\n", l, s, (a > 0 ? b / a : 0) }'
