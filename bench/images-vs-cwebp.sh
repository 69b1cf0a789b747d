#!/usr/bin/env bash
# Re-encoding of a generated image set to WebP by our code and by cwebp (Debian's webp package),
# at the same quality, in one run: wall and CPU time, images/s, input MB/s, output size and peak
# memory of each (from /usr/bin/time -v). cwebp runs twice: at the encoder effort we use (-m 0) and
# at its own default. Pictures above our longest side are scaled by both. Reports; asserts nothing.
#
#   bench/images-vs-cwebp.sh [QUALITY] [ROUNDS]   (default 80 and 3; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
quality=${1:-80}
rounds=${2:-3}
maxdim=1600  # our default longest side after re-encoding

for tool in cwebp /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (cwebp: apt-get install webp)" >&2; exit 1; }
done
cmake --build "$build" --target images_bench >/dev/null
bench=$build/bench/images_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
set_dir=$work/set
"$bench" generate "$set_dir"
files=$(awk '{ print $1 }' "$set_dir/set.txt" | wc -l)
bytes=$(awk -v d="$set_dir" '{ print d "/" $1 }' "$set_dir/set.txt" | xargs stat -c %s | awk '{ s += $1 } END { print s }')
images=$((files * rounds))

# One cwebp call per file and round, scaling what is larger than our longest side the way we do.
cat >"$work/cwebp-all.sh" <<'EOF'
set -eu
set_dir=$1 out=$2 rounds=$3 maxdim=$4
shift 4
mkdir -p "$out"
for round in $(seq "$rounds"); do
  while read -r file w h; do
    resize=()
    if [ "$w" -gt "$maxdim" ] && [ "$w" -ge "$h" ]; then resize=(-resize "$maxdim" 0); fi
    if [ "$h" -gt "$maxdim" ] && [ "$h" -gt "$w" ]; then resize=(-resize 0 "$maxdim"); fi
    cwebp -quiet "$@" "${resize[@]}" "$set_dir/$file" -o "$out/${file%.*}.webp"
  done <"$set_dir/set.txt"
done
EOF

# measure NAME COMMAND...: prints "NAME wall_seconds cpu_seconds peak_kib"
measure() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/time-$name" "$@" >"$work/out-$name" 2>"$work/err-$name" ||
    { cat "$work/err-$name" >&2; exit 1; }
  awk -v name="$name" '
    /Elapsed \(wall clock\) time/ { n = split($NF, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i] }
    /User time|System time/ { cpu += $NF }
    /Maximum resident set size/ { rss = $NF }
    END { printf "%s %.3f %.3f %d\n", name, s, cpu, rss }' "$work/time-$name"
}

webp_bytes() { find "$1" -name '*.webp' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }

ours="$(measure ours "$bench" encode "$set_dir" "$quality" "$rounds") \
$(sed -n 's/.*-> \([0-9]*\) bytes out.*/\1/p' "$work/out-ours")"
same="$(measure cwebp-m0 bash "$work/cwebp-all.sh" "$set_dir" "$work/m0" "$rounds" "$maxdim" -q "$quality" -m 0) \
$(webp_bytes "$work/m0")"
default="$(measure cwebp bash "$work/cwebp-all.sh" "$set_dir" "$work/m4" "$rounds" "$maxdim" -q "$quality") \
$(webp_bytes "$work/m4")"

echo "set: $files images, $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB (JPEG and PNG, up to 2400 px), quality $quality, $rounds rounds"
cat "$work/out-ours"
printf '%-9s %8s %8s %9s %8s %9s %9s\n' tool "wall s" "cpu s" images/s "MB/s" "out MB" "peak MiB"
for line in "$ours" "$same" "$default"; do
  read -r name wall cpu kib out <<<"$line"
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v k="$kib" -v o="$out" -v i="$images" -v b="$bytes" -v r="$rounds" \
    'BEGIN { printf "%-9s %8.2f %8.2f %9.1f %8.1f %9.2f %9.1f\n", n, w, c, i / w, b * r / 1e6 / w, o / 1e6, k / 1024 }'
done
echo "(out MB: one round's WebP files; cwebp-m0 uses the encoder effort we use, cwebp its default -m 4;"
echo " cwebp's times include starting one process per image; peak MiB is the largest single process)"
