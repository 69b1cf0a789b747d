#!/usr/bin/env python3
"""Timings of a running core that wrk cannot take; bench/core-http.sh runs it.

  core-timing.py startup ORVANED RUNS
      starts a core RUNS times on a fresh data folder: time from spawn to its handshake line,
      and its resident memory once idle
  core-timing.py fanout PORT TOKEN SUBSCRIBERS ROUNDS
      opens SUBSCRIBERS event streams, then per round saves a setting and times the arrival of
      "settings.changed" at every stream, counted from the moment the request was sent
"""
import json
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_SECONDS = 2


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def startup(orvaned, runs):
    spawn_ms, rss = [], []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as home:
            start = time.perf_counter()
            core = subprocess.Popen([orvaned, "serve", "--home", home, "--port", "0", "--watch-stdin"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            line = core.stdout.readline()
            spawn_ms.append((time.perf_counter() - start) * 1000)
            json.loads(line)
            time.sleep(IDLE_SECONDS)
            rss.append(rss_mib(core.pid))
            core.stdin.close()  # with --watch-stdin this stops the core
            core.wait(timeout=10)
    print(f"start-up over {runs} runs (fresh data folder each): spawn to handshake "
          f"median {statistics.median(spawn_ms):.1f} ms, min {min(spawn_ms):.1f} ms, max {max(spawn_ms):.1f} ms")
    print(f"idle RSS {IDLE_SECONDS} s after the handshake: median {statistics.median(rss):.1f} MiB, "
          f"max {max(rss):.1f} MiB")


def request(port, token, path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()


def subscribe(port, token):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request(port, token, "/v1/system/events", "{}"))
    buf = b""
    while b'"hello"' not in buf:
        buf += s.recv(65536)
    s.setblocking(False)
    return s


MARK = b'"settings.changed"'


def fanout(port, token, subscribers, rounds):
    streams = [subscribe(port, token) for _ in range(subscribers)]
    sel = selectors.DefaultSelector()
    for s in streams:
        sel.register(s, selectors.EVENT_READ)
    first, last, call = [], [], []
    for r in range(rounds):
        body = json.dumps({"router": {"repeat_window_hours": 24 + r % 2}})
        caller = socket.create_connection(("127.0.0.1", port))
        sel.register(caller, selectors.EVENT_READ)
        tails = {s: b"" for s in streams}
        arrived = {}
        answered = None
        start = time.perf_counter()
        caller.sendall(request(port, token, "/v1/settings/update", body))
        deadline = start + 10
        while (len(arrived) < subscribers or answered is None) and time.perf_counter() < deadline:
            for key, _ in sel.select(timeout=1):
                data = key.fileobj.recv(65536)
                now = time.perf_counter()
                if key.fileobj is caller:
                    if answered is None and b"\r\n\r\n" in data:
                        answered = now
                    continue
                tails[key.fileobj] += data
                if key.fileobj not in arrived and MARK in tails[key.fileobj]:
                    arrived[key.fileobj] = now
                tails[key.fileobj] = tails[key.fileobj][-len(MARK):]
        sel.unregister(caller)
        caller.close()
        if len(arrived) < subscribers or answered is None:
            print(f"round {r}: {len(arrived)} of {subscribers} streams got the event", file=sys.stderr)
            continue
        times = sorted((t - start) * 1000 for t in arrived.values())
        first.append(times[0])
        last.append(times[-1])
        call.append((answered - start) * 1000)
        time.sleep(0.02)
    for s in streams:
        s.close()
    print(f"event fan-out to {subscribers} streams, {len(last)} rounds, ms from sending settings/update:")
    for name, v in [("first stream", first), ("all streams", last), ("update answer", call)]:
        print(f"  {name:<14} median {statistics.median(v):7.2f}  p95 {percentile(v, 95):7.2f}  max {max(v):7.2f}")
    spread = [b - a for a, b in zip(first, last)]
    print(f"  first to last  median {statistics.median(spread):7.2f}  p95 {percentile(spread, 95):7.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "startup":
        startup(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 6 and sys.argv[1] == "fanout":
        fanout(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit(__doc__)
