"""Hostile pages and callers against the real core; run through bench/hostile-pages.sh, which gives
it a private network where 198.51.100.10 exists.

Each page is previewed by a core of its own, so its peak memory is the page's: CPU seconds of the
core over the preview, its peak resident memory (VmHWM) and its resident memory once the preview
has answered (VmRSS), with what the preview said. Then STREAMS event streams are opened at once
and held: how many were answered 200 and how many 503, and the core's threads while they are
open. Reports; asserts nothing.
"""
import json
import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corerun import serve_html, start_fetching_core  # noqa: E402

HOST = "198.51.100.10"
SIZES_MB = (0.7, 2.8, 11.9)
UNITS = {"b-p": "<b><p>x", "p": "<p>x"}


def page(unit, mb):
    size = int(mb * 1_000_000)
    return (unit * (size // len(unit) + 1))[:size].encode()


def serve(pages):
    return serve_html(HOST, pages.get)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def previews(orvaned, work, port):
    print(f"{'page':<10}{'MB':>6}{'CPU s':>8}{'wall s':>8}{'peak MiB':>10}{'after MiB':>11}  answer")
    for mb in SIZES_MB:
        for name in UNITS:
            core = start_fetching_core(orvaned, os.path.join(work, f"{name}-{mb}"))
            try:
                before = cpu_seconds(core.pid)
                start = time.monotonic()
                answer = core.call("jobs/peek", {"url": f"http://{HOST}:{port}/{name}-{mb}"}, timeout=900)
                wall = time.monotonic() - start
                cpu = cpu_seconds(core.pid) - before
                peak, after = core.status("VmHWM") / 1024, core.status("VmRSS") / 1024
            finally:
                core.stop()
            said = answer.get("error", {}).get("code") or f'{answer.get("verdict")} {answer.get("words", 0)} words'
            if answer.get("message"):
                said += f' ({answer["message"]})'
            print(f"{name:<10}{mb:>6}{cpu:>8.2f}{wall:>8.2f}{peak:>10.0f}{after:>11.0f}  {said}")


def open_stream(port, token):
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.sendall((f"POST /v1/system/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n"
                  "Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}").encode())
    head = b""
    while b"\r\n" not in head:
        chunk = conn.recv(4096)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return conn, status


def streams(orvaned, work, count):
    core = start_fetching_core(orvaned, os.path.join(work, "streams"))
    conns = []
    try:
        idle = core.status("Threads")
        statuses = {}
        for _ in range(count):
            conn, status = open_stream(core.port, core.token)
            statuses[status] = statuses.get(status, 0) + 1
            conns.append(conn)
        held = core.status("Threads")
        ping = core.call("system/ping")
        print(f"{count} event streams: answered {statuses}; threads idle {idle}, with them open {held}; "
              f"a call meanwhile: {json.dumps(ping)}")
    finally:
        for conn in conns:
            conn.close()
        core.stop()


def main():
    orvaned, count = sys.argv[1], int(sys.argv[2])
    pages = {f"{name}-{mb}": page(unit, mb) for name, unit in UNITS.items() for mb in SIZES_MB}
    server = serve(pages)
    work = tempfile.mkdtemp()
    try:
        previews(orvaned, work, server.server_address[1])
        streams(orvaned, work, count)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
