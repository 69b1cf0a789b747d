#!/usr/bin/env bash
# The collector end to end through the real core (see collect-e2e.py): articles per minute over
# the corpus's saved pages with no model and with the fake model, the core's peak memory, and
# the wait from submitting a link to finding it in search. Needs root or user namespaces: the
# pages are served from 198.51.100.10 in a private network, as the outbound guard refuses
# loopback. Reports only.
#
#   bench/collect-e2e.sh [PAGES] [MODEL_DELAY_MS]   (default 100 and 300; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
pages=${1:-100}
delay=${2:-300}
cmake --build "$build" --target orvaned fake-llm >/dev/null

ns=(unshare -n)
[ "$(id -u)" = 0 ] || ns=(unshare -rn)
"${ns[@]}" bash -c '
  set -e
  ip link set lo up
  ip addr add 198.51.100.10/32 dev lo
  exec python3 "$0" "$@"
' "$root/bench/collect-e2e.py" "$build/cmd/orvaned/orvaned" "$build/bench/fake-llm" \
  "$root/../shared/corpus/pages" "$pages" "$delay"
