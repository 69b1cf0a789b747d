#!/usr/bin/env bash
# Webhook messages from thousands of chats through the real core (see chat-flood.py), answered by
# the assistant with the fake model and sent to a slow or silent callback: the core's threads and
# memory idle, at the peak and after. Reports only.
#
#   bench/chat-flood.sh [CHATS] [MODEL_MS] [CALLBACK_MS] [ROUNDS]   (default 3000 2000 1000 1; a negative
#   CALLBACK_MS never answers; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake --build "$build" --target orvaned fake-llm >/dev/null
exec python3 "$root/bench/chat-flood.py" "$build/cmd/orvaned/orvaned" "$build/bench/fake-llm" \
  "${1:-3000}" "${2:-2000}" "${3:-1000}" "${4:-1}"
