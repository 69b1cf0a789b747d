#!/usr/bin/env bash
# The running core over loopback: requests per second of POST /v1/system/ping with wrk at 4 and
# 64 connections, beside the same wrk against a static file of the same bytes served by
# `python3 -m http.server`; event fan-out to 10 streams; start-up time and idle memory. Reports;
# asserts nothing.
#
#   bench/core-http.sh [SECONDS]     (per wrk run, default 5; BUILD_DIR overrides build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
seconds=${1:-5}

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
cmake --build "$build" --target orvaned >/dev/null
orvaned=$build/cmd/orvaned/orvaned

work=$(mktemp -d)
pyserver=""
cleanup() {
  [ -n "$pyserver" ] && kill "$pyserver" 2>/dev/null
  exec 3>&- || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/core-timing.py" startup "$orvaned" 5

# The core stops when the script's end closes its standard input (fd 3).
mkfifo "$work/stdin"
"$orvaned" serve --home "$work/home" --port 0 --watch-stdin <"$work/stdin" >"$work/stdout" 2>/dev/null &
core=$!
exec 3>"$work/stdin"
for _ in $(seq 100); do [ -s "$work/stdout" ] && break; sleep 0.05; done
handshake=$(head -n 1 "$work/stdout")
port=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["port"])' "$handshake")
token=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["token"])' "$handshake")

# The static reference serves the very bytes the ping answers with.
mkdir -p "$work/static"
curl -sf -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$port/v1/system/ping" >"$work/static/ping.json"
cat >"$work/ping.lua" <<LUA
wrk.method = "POST"
wrk.body = "{}"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/static" >"$work/py.log" 2>&1 &
pyserver=$!
for _ in $(seq 100); do grep -q 'port' "$work/py.log" && break; sleep 0.05; done
pyport=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/py.log" | head -n 1)

# bench NAME CONNECTIONS ARGS...: one wrk run, printed as a table row
bench() {
  local name=$1 conns=$2
  shift 2
  wrk -t2 -c"$conns" -d"${seconds}s" --latency "$@" >"$work/wrk" 2>&1
  awk -v name="$name" -v c="$conns" '
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +99%/ { p99 = $2 }
    /Non-2xx/ { bad = $NF } /Socket errors/ { errs = $0 }
    END { printf "%-22s %5d %12s %10s %10s  non-2xx %s%s\n", name, c, rps, p50, p99, bad + 0, errs ? "; " errs : "" }' "$work/wrk"
}

echo
echo "wrk, 2 threads, ${seconds} s per run, loopback; ping answer: $(cat "$work/static/ping.json")"
printf '%-22s %5s %12s %10s %10s\n' target conns "requests/s" "p50" "p99"
for conns in 4 64; do
  bench "orvaned system/ping" "$conns" -s "$work/ping.lua" "http://127.0.0.1:$port/v1/system/ping"
  bench "python http.server" "$conns" "http://127.0.0.1:$pyport/ping.json"
done

echo
python3 "$root/bench/core-timing.py" fanout "$port" "$token" 10 50

curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$port/v1/system/shutdown" >/dev/null || true
wait "$core" || true
