#!/usr/bin/env bash
# An ordinary ping against the real core while callers hold chunked bodies that never end (see
# api-slow-bodies.py): the ping's time to its answer, and when the bodies left without a reading
# turn are told the server is busy. Reports only.
#
#   bench/api-slow-bodies.sh [HELD] [PINGS]   (defaults 8 and 20; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" --target orvaned >/dev/null
exec python3 "$root/bench/api-slow-bodies.py" "$build/cmd/orvaned/orvaned" "${1:-8}" "${2:-20}"
