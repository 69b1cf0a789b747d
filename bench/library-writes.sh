#!/usr/bin/env bash
# Add latency and audit time at 1,000, 20,000 and 50,000 articles; the audit next to the I/O
# floor of reading every file it reads (`cat` of the catalogue, every metadata.toml and every
# article.md). At the end, one article's write side by side at every size: its time, its
# processor time (the bench's and its git processes'), and the commit, catalogue and cache steps,
# each with its ratio to the first size; then single edits of each kind (retitle, tags, a move) on
# articles spread over the library, p50 and p95 side by side with their ratio to the first size,
# once made back to back, once each on its own (the disk first writes out what the last edit
# left it, untimed) and once each after a quiet while (what the writes keep let go of first), next to the disk's floor for the catalogue alone (its bytes written atomically,
# synced), and the catalogue's blob made as the engines make it (encoded, and fed as its writer
# feeds it: the feed's own throughput); and the first open without a search cache (time to open, to a correct answer for an
# article of the middle, to a complete full-text index; the resident set then). Reports; asserts
# nothing.
# Run it with nice on a shared machine and note the load it printed.
#
#   bench/library-writes.sh [SIZES...]     (default: 1000 20000 50000; BUILD_DIR overrides build/)
#
# LIBS=<folder> takes lib-<N> from that folder (copied first; it is left as it is) instead of
# generating a library of each size: libraries of 50,000 articles committed to git take long to
# make. BASELINE_BENCH=<an older library_write_bench> runs its adds first on the same library, so
# two builds' add figures come from one run side by side ("baseline add ..." above "add ...").
# ADDS sets the number of adds per size (default 20), EDITS the number of edits of each kind
# (default 20).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 20000 50000)
adds=${ADDS:-20}
edits=${EDITS:-20}

cmake --build "$build" --target library_bench library_write_bench >/dev/null
gen=$build/bench/library_bench
bench=$build/bench/library_write_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# The p50 of one figure of an add line: "name p50=X p95=Y max=Z".
p50() { sed -n "s/.*$1 p50=\([0-9.]*\).*/\1/p" <<<"$2"; }
# p50 and p95 of one kind of edit: "kind total_ms p50=X p95=Y".
edit_p() { sed -n "s/.*|| $1 total_ms p50=\([0-9.]*\) p95=\([0-9.]*\).*/\1 \2/p" <<<"$2"; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
summary=()
edit_rows=()
settled_rows=()
cold_rows=()
open_rows=()
for n in "${sizes[@]}"; do
  lib=$work/lib-$n
  if [ -n "${LIBS:-}" ]; then
    cp -a "$LIBS/lib-$n" "$lib"
  else
    "$gen" generate "$n" "$lib" >/dev/null
  fi
  sync

  start=$(date +%s%N)
  find "$lib/articles" \( -name metadata.toml -o -name article.md \) -print0 |
    xargs -0 cat "$lib/collection_index.json" >/dev/null
  echo "floor n=$n cat_audited_files_ms=$(ms_since "$start")"
  "$bench" audit "$lib"
  if [ -n "${BASELINE_BENCH:-}" ]; then
    printf 'baseline '
    "$BASELINE_BENCH" add "$lib" "$adds"
  fi
  line=$("$bench" add "$lib" "$adds")
  echo "$line"
  summary+=("$n $(p50 total_ms "$line") $(p50 cpu_ms "$line") $(p50 commit_ms "$line") $(p50 catalogue_ms "$line") $(p50 cache_ms "$line")")
  line=$("$bench" edits "$lib" "$edits")
  echo "$line"
  edit_rows+=("$n $(edit_p retitle "$line") $(edit_p tags "$line") $(edit_p move "$line")")
  line=$(SETTLE=1 "$bench" edits "$lib" "$edits")
  echo "$line"
  floor=$(p50 floor_atomic_write_ms "$("$bench" catalogue "$lib" 3)")
  "$bench" objects "$lib" 5
  settled_rows+=("$n $(edit_p retitle "$line") $(edit_p tags "$line") $(edit_p move "$line") $floor")
  line=$(COLD=1 SETTLE=1 "$bench" edits "$lib" "$edits")
  echo "$line"
  cold_rows+=("$n $(edit_p retitle "$line") $(edit_p tags "$line") $(edit_p move "$line")")
  line=$("$bench" first-open "$lib")
  echo "$line"
  open_rows+=("$line")
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  rm -rf "$lib"
done

echo
echo "one article's write, p50 in ms (x: against ${sizes[0]} articles)"
printf '%-9s %-16s %-16s %-16s %-16s %-16s\n' articles total cpu commit catalogue cache
read -r _ base_total base_cpu base_commit base_catalogue base_cache <<<"${summary[0]}"
for row in "${summary[@]}"; do
  read -r n total cpu commit catalogue cache <<<"$row"
  cell() { awk -v v="$1" -v b="$2" 'BEGIN { printf "%.1f (%.2fx)", v, (b > 0 ? v / b : 0) }'; }
  printf '%-9s %-16s %-16s %-16s %-16s %-16s\n' "$n" "$(cell "$total" "$base_total")" "$(cell "$cpu" "$base_cpu")" \
    "$(cell "$commit" "$base_commit")" "$(cell "$catalogue" "$base_catalogue")" "$(cell "$cache" "$base_cache")"
done

edit_table() {
  local rows=("$@")
  printf '%-9s %-28s %-28s %-28s %s\n' articles retitle tags move "$floor_head"
  read -r _ b1 b2 b3 b4 b5 b6 _ <<<"${rows[0]}"
  for row in "${rows[@]}"; do
    read -r n v1 v2 v3 v4 v5 v6 floor <<<"$row"
    pair() { awk -v a="$1" -v b="$2" -v x="$3" -v y="$4" 'BEGIN { printf "%.0f/%.0f (%.2fx/%.2fx)", a, b, (x > 0 ? a / x : 0), (y > 0 ? b / y : 0) }'; }
    printf '%-9s %-28s %-28s %-28s %s\n' "$n" "$(pair "$v1" "$v2" "$b1" "$b2")" "$(pair "$v3" "$v4" "$b3" "$b4")" \
      "$(pair "$v5" "$v6" "$b5" "$b6")" "${floor:-}"
  done
}
echo
echo "one edit, back to back, p50 / p95 in ms (x: against ${sizes[0]} articles)"
floor_head="" edit_table "${edit_rows[@]}"
echo
echo "one edit on its own, p50 / p95 in ms (x: against ${sizes[0]} articles); the catalogue alone written atomically, p50"
floor_head="catalogue floor" edit_table "${settled_rows[@]}"
echo
echo "one edit after a quiet while, p50 / p95 in ms (x: against ${sizes[0]} articles)"
floor_head="" edit_table "${cold_rows[@]}"

echo
echo "first open without a search cache"
printf '%s\n' "${open_rows[@]}"
