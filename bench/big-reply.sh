#!/usr/bin/env bash
# A streamed model reply beyond the 32 MiB cap through an assistant turn of the real core (see
# big-reply.py): the error it ends with, the core's memory idle, at its peak and after, and the
# database's growth. Reports only.
#
#   bench/big-reply.sh [DELTAS]   (0.75 MiB each, default 54: about 40 MiB; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" --target orvaned fake-llm >/dev/null
exec python3 "$root/bench/big-reply.py" "$build/cmd/orvaned/orvaned" "$build/bench/fake-llm" "${1:-54}"
