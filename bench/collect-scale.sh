#!/usr/bin/env bash
# Collecting at 1,000, 20,000 and 50,000 articles (or the sizes given) through the real core,
# side by side in one run (see collect-scale.py): open time, edits while the first full-text pass
# runs, 100 notes and 100 links from the fixture site with the fake model, and the per-article
# ratios (time and core CPU) against the smallest size. The generated libraries are topical (their
# categories can be learnt, as a real library's can), committed to git once and kept in SCALE_LIBS
# (default: a temporary folder removed at the end), so repeated runs skip generating them. Needs root or user namespaces, as bench/collect-e2e.sh. Reports only.
#
#   bench/collect-scale.sh [SIZE ...]   (default: 1000 20000 50000; BUILD_DIR overrides build/,
#                                        MODEL_DELAY_MS the fake model's delay, default 300,
#                                        ARTICLES the notes and the links per size, default 100,
#                                        CORPUS the saved pages, default shared/corpus/pages beside
#                                        the checkout,
#                                        KEEP_LOGS a folder that keeps each size's core logs)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
delay=${MODEL_DELAY_MS:-300}
count=${ARTICLES:-100}
corpus=${CORPUS:-}
if [ -z "$corpus" ]; then
  # The shared folder sits beside the main checkout, and two levels up from a worktree's.
  for up in .. ../..; do
    [ -d "$root/$up/shared/corpus/pages" ] && corpus=$root/$up/shared/corpus/pages && break
  done
fi
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 20000 50000)
cmake --build "$build" --target orvaned fake-llm library_bench >/dev/null

libs=${SCALE_LIBS:-}
if [ -z "$libs" ]; then
  libs=$(mktemp -d)
  trap 'rm -rf "$libs"' EXIT
fi
specs=()
for n in "${sizes[@]}"; do
  dir=$libs/topical-$n
  if [ ! -f "$dir.done" ]; then
    rm -rf "$dir"
    "$build/bench/library_bench" generate "$n" "$dir" topical >/dev/null
    git -C "$dir" init -q
    git -C "$dir" add -A
    # Packed now, as a user's git would pack it: an automatic packing left running in the
    # background removes loose objects while the run copies the library.
    git -C "$dir" -c gc.auto=0 -c user.name=bench -c user.email=bench@example.invalid commit -qm "generated library"
    git -C "$dir" gc -q
    touch "$dir.done"
  fi
  specs+=("$n=$dir")
done

ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
"${ns[@]}" bash -c '
  set -e
  ip link set lo up
  ip addr add 198.51.100.10/32 dev lo
  exec python3 "$0" "$@"
' "$root/bench/collect-scale.py" "$build/cmd/orvaned/orvaned" "$build/bench/fake-llm" \
  "$corpus" "$delay" "$count" "${specs[@]}"
