"""Hostile pages and callers against the real core; run through bench/hostile-pages.sh, which gives
it a private network where 198.51.100.10 exists.

Each page is previewed (jobs/peek: fetch, judge, parse, extraction and the Markdown conversion) by a
core of its own, so its peak memory is the page's: CPU seconds of the core over the preview, its
peak resident memory (VmHWM) and its resident memory once the preview has answered (VmRSS), with
what the preview said. The pages are shapes built to make the parser or the converter do more than
the bytes suggest, each at 0.3, 3 and 12 MB beside a plain page of paragraphs of the same size.
Then STREAMS event streams are opened at once and held: how many were answered 200 and how many
503, and the core's threads while they are open. Reports; asserts nothing.

    hostile-pages.py ORVANED STREAMS [SHAPE...]     (no shapes: all of them)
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
SIZES_MB = (0.3, 3, 12)


def attrs(count, width=0):
    return "".join(f" a{i:0{width}d}=x" for i in range(count))


# name: (head, unit repeated to the size, tail). Every page is wrapped in a document with a title.
SHAPES = {
    # What the others are measured against: paragraphs of ordinary text.
    "plain": ("", "<p>Plain words of an ordinary paragraph, about as long as a short sentence.</p>\n", ""),
    # Formatting elements left open, opened again by every paragraph.
    "b-p": ("", "<b><p>x", ""),
    # Foreign content left by a breakout tag, a self-closed HTML element that stays open.
    "svg-div": ("", "<svg><div/>", ""),
    "math-p": ("", "<math><mi><p/></mi><b/>", ""),
    "svg-font": ("", "<svg><font color=red/>", ""),
    # Misnested formatting inside links: the adoption agency and reopened formatting.
    "a-misnest": ("", "<a><b><u><i><s>x</a>y", ""),
    "nobr": ("", "<nobr>x<nobr>y", ""),
    "div-font": ("", "<div><font>x</div>\n", ""),
    "table-b": ("", "<table><b>x", ""),
    # One tag with ever more attributes, distinct and repeated.
    "attrs": ("<div", "", ">x</div>"),
    "attrs-dup": ("<div", " a=x", ">x</div>"),
    # A formatting element with 2,000 attributes left open in a paragraph, opened again in every
    # paragraph after it.
    "b2000-p": ("<p><b" + attrs(2000, 4) + ">x", "<p>y", ""),
    # Headings, and paragraphs of the same bytes to hold them against.
    "h2": ("", "<h2>x</h2>", ""),
    "p": ("", "<p>x</p>", ""),
    # Linked data that is nothing but empty objects.
    "json-ld": ('<script type="application/ld+json">[', "{},", "{}]</script><p>x</p>"),
}
# The page of many attributes counts them up; the others repeat their unit.
COUNTED = {"attrs"}
# Pages of a size of their own, beside the table's.
EXTRA = (("b2000-p", 0.1), ("plain", 0.1))


def page(shape, mb):
    head, unit, tail = SHAPES[shape]
    head = "<!DOCTYPE html><html><head><title>Hostile page</title></head><body>" + head
    tail += "</body></html>"
    size = int(mb * 1_000_000) - len(head) - len(tail)
    if shape in COUNTED:
        body, i = [], 0
        while size > 0:
            piece = f" a{i}=x"
            body.append(piece)
            size -= len(piece)
            i += 1
        return (head + "".join(body) + tail).encode()
    return (head + (unit * (max(size, 0) // len(unit) + 1))[:max(size, 0)] + tail).encode()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def previews(orvaned, work, port, runs):
    print(f"{'page':<10}{'MB':>6}{'CPU s':>8}{'wall s':>8}{'peak MiB':>10}{'after MiB':>11}  answer", flush=True)
    for name, mb in runs:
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
        print(f"{name:<10}{mb:>6}{cpu:>8.2f}{wall:>8.2f}{peak:>10.0f}{after:>11.0f}  {said}", flush=True)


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
    chosen = sys.argv[3:] or list(SHAPES)
    runs = [(name, mb) for mb in SIZES_MB for name in (["plain"] + [n for n in chosen if n != "plain"])]
    runs += [(name, mb) for name, mb in EXTRA if name in chosen or name == "plain"]
    pages = {}
    server = serve_html(HOST, lambda path: pages.get(path) or pages.setdefault(path, made(path)))

    def made(path):
        name, _, mb = path.rpartition("-")
        return page(name, float(mb)) if name in SHAPES else None

    work = tempfile.mkdtemp()
    try:
        previews(orvaned, work, server.server_address[1], runs)
        if count > 0:
            streams(orvaned, work, count)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
