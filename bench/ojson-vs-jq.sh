#!/usr/bin/env bash
# Parse + write of a generated catalogue by ojson and by `jq . FILE`, on the same file in one
# run: wall time and peak memory of each (from /usr/bin/time -v). Reports; asserts nothing.
#
#   bench/ojson-vs-jq.sh [ENTRIES]        (default 50000; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
entries=${1:-50000}

for tool in jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cmake --build "$build" --target ojson_bench >/dev/null
bench=$build/bench/ojson_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/collection_index.json
"$bench" generate "$entries" "$file"
size=$(stat -c %s "$file")

# measure NAME COMMAND...: prints "NAME seconds peak_kib"
measure() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out-$name" 2>"$work/err-$name"
  awk -v name="$name" '
    /Elapsed \(wall clock\) time/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.3f %d\n", name, s, rss }' "$work/time"
}

ours=$(measure ojson "$bench" roundtrip "$file")
theirs=$(measure jq jq . "$file")

if cmp -s "$file" "$work/out-ojson"; then same="yes"; else same="NO"; fi
echo "catalogue: $entries entries, $size bytes; ojson output identical to input: $same"
cat "$work/err-ojson"
printf '%-6s %10s %12s %14s\n' tool seconds "peak MiB" "peak / file"
for line in "$ours" "$theirs"; do
  read -r name secs kib <<<"$line"
  awk -v n="$name" -v s="$secs" -v k="$kib" -v f="$size" \
    'BEGIN { printf "%-6s %10.3f %12.1f %14.2f\n", n, s, k / 1024, k * 1024 / f }'
done
"$bench" warm "$file" 3
read -r _ ourSecs _ <<<"$ours"
read -r _ jqSecs _ <<<"$theirs"
awk -v a="$ourSecs" -v b="$jqSecs" 'BEGIN { if (a > 0) printf "ojson is %.1fx faster than jq\n", b / a }'
