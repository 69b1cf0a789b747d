"""Calls that send their bodies and never finish, against the real core: with HELD such calls
open (each a chunked body that stops after its first byte), how long an ordinary ping waits for its
answer, and how long a body that found no reading turn waits before it is told the server is busy.

    python3 bench/api-slow-bodies.py ORVANED [HELD] [PINGS]
"""
import http.client
import os
import select
import socket
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from corerun import Core  # noqa: E402


def hold(core):
    s = socket.create_connection(("127.0.0.1", core.port))
    s.sendall((f"POST /v1/jobs/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {core.token}\r\n"
               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n").encode())
    return s


def ping(core):
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", core.port, timeout=120)
    conn.request("POST", "/v1/system/ping", body="{}",
                 headers={"Authorization": f"Bearer {core.token}", "Content-Type": "application/json"})
    status = conn.getresponse().status
    conn.close()
    return status, time.monotonic() - start


def main():
    orvaned = sys.argv[1]
    held_count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    pings = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    with tempfile.TemporaryDirectory() as home:
        core = Core(orvaned, home)
        try:
            opened = time.monotonic()
            held = [hold(core) for _ in range(held_count)]
            times = []
            for _ in range(pings):
                status, took = ping(core)
                if status != 200:
                    print(f"ping answered {status}")
                times.append(took * 1000)
            # The bodies past the reading turns are answered once their wait for a turn is over;
            # the others stay held. Watch them all for 15 s.
            busy, waits, waiting = 0, [], list(held)
            while waiting and time.monotonic() - opened < 15:
                ready, _, _ = select.select(waiting, [], [], 0.2)
                for s in ready:
                    waiting.remove(s)
                    if b" 503 " in s.recv(64):
                        busy += 1
                        waits.append(time.monotonic() - opened)
            for s in held:
                s.close()
            print(f"held={held_count} pings={pings} ping_ms median={statistics.median(times):.1f} "
                  f"max={max(times):.1f} busy_answers={busy} "
                  f"busy_after_s={max(waits) if waits else 0:.1f}")
        finally:
            core.stop()


if __name__ == "__main__":
    main()
