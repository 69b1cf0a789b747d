#!/usr/bin/env bash
# Added latency of one plain model call: the client's figure from llm_bench beside curl sending
# the same request to the same fake provider over one kept-alive connection. Reports only.
#
#   bench/llm-vs-curl.sh [CALLS]     (default 500; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
calls=${1:-500}
cmake --build "$build" --target fake-llm llm_bench >/dev/null

work=$(mktemp -d)
fake=""
cleanup() {
  [ -n "$fake" ] && kill "$fake" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/fake-llm" >"$work/out" &
fake=$!
for _ in $(seq 100); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^listening 127.0.0.1:\([0-9]*\)$/\1/p' "$work/out")

body='{"max_tokens":32,"messages":[{"content":"ping","role":"user"}],"model":"fake-large"}'
{
  for _ in $(seq "$calls"); do
    printf 'url = "http://127.0.0.1:%s/v1/chat/completions"\n' "$port"
    printf 'data = %s\n' "$(printf '%s' "$body" | sed 's/"/\\"/g; s/^/"/; s/$/"/')"
    printf 'header = "Content-Type: application/json"\nheader = "Authorization: Bearer sk-bench"\noutput = "/dev/null"\n'
  done
} >"$work/curl.cfg"
start=$(date +%s%N)
curl -s --config "$work/curl.cfg"
end=$(date +%s%N)
echo "curl: $(( (end - start) / calls / 1000 )) us per call ($calls calls, one connection)"
"$build/bench/llm_bench" --benchmark_filter=call_latency
