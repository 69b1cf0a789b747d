#!/usr/bin/env bash
# Pages and callers built to hurt, against the real core (see hostile-pages.py): a link preview
# (jobs/peek) of `<b><p>x` repeated, whose every paragraph makes the parser open again the
# formatting elements left open before it, beside plain `<p>x` of the same size, at 0.7, 2.8
# and 11.9 MB (CPU seconds, peak memory, memory once the preview is over); then 1,000 open event
# streams (answered and refused, the core's threads). Needs root or user namespaces: the pages
# are served from 198.51.100.10 in a private network, as the outbound guard refuses loopback.
# Reports only.
#
#   bench/hostile-pages.sh [STREAMS]     (default 1000; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
streams=${1:-1000}
cmake --build "$build" --target orvaned >/dev/null

ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
"${ns[@]}" bash -c '
  set -e
  ip link set lo up
  ip addr add 198.51.100.10/32 dev lo
  ulimit -n "$(ulimit -Hn)"
  exec python3 "$0" "$@"
' "$root/bench/hostile-pages.py" "$build/cmd/orvaned/orvaned" "$streams"
