#!/usr/bin/env bash
# Pages and callers built to hurt, against the real core (see hostile-pages.py): link previews
# (jobs/peek) of pages shaped to make the parser or the converter work more than their bytes
# suggest (foreign content left by breakout tags, misnested and reopened formatting, many
# attributes, headings, linked data, ...), each at 0.3, 3 and 12 MB beside a plain page of the
# same size (CPU seconds, peak memory, memory once the preview is over); then STREAMS open event
# streams (answered and refused, the core's threads). Needs root or user namespaces: the pages
# are served from 198.51.100.10 in a private network, as the outbound guard refuses loopback.
# Reports only.
#
#   bench/hostile-pages.sh [STREAMS [SHAPE...]]   (default 1000 streams, every shape; 0 streams
#                                                  skips them; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
streams=${1:-1000}
shift || true
cmake --build "$build" --target orvaned >/dev/null

ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
"${ns[@]}" bash -c '
  set -e
  ip link set lo up
  ip addr add 198.51.100.10/32 dev lo
  ulimit -n "$(ulimit -Hn)"
  exec python3 "$0" "$@"
' "$root/bench/hostile-pages.py" "$build/cmd/orvaned/orvaned" "$streams" "$@"
