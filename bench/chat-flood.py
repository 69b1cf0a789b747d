#!/usr/bin/env python3
"""Webhook messages from thousands of chats through the real core, each answered by the assistant
with the fake model after a delay and sent to a callback that answers slowly or never: the core's
threads and resident memory idle, at their peak and once the flood has been answered. Reports;
asserts nothing.

Run through bench/chat-flood.sh.
"""
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from corerun import Core, use_fake_model


def status(core):
    return core.status("Threads"), core.status("VmRSS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def flood(core, hook, idle, chats, turn, never, answered, model_ms, callback_ms):
    """One flood of webhook messages from `chats` new chats, then the core's figures."""
    answered[0] = 0
    peak = list(idle)
    sampling = [True]

    def sample():
        while sampling[0]:
            t, r = status(core)
            peak[0], peak[1] = max(peak[0], t), max(peak[1], r)
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.monotonic()
    refused = [0]

    def client(first, count):
        conn = http.client.HTTPConnection("127.0.0.1", hook, timeout=60)
        for i in range(first, first + count):
            i += turn * chats
            body = json.dumps({"chat_id": f"chat{i}", "message_id": str(i), "text": "你好"})
            conn.request("POST", "/", body, {"Authorization": "Bearer flood-token",
                                             "Content-Type": "application/json"})
            r = conn.getresponse()
            r.read()
            if r.status != 200:
                refused[0] += 1

    per = chats // 8
    clients = [threading.Thread(target=client, args=(k * per, per)) for k in range(8)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    sent = per * 8
    print(f"{sent} webhook messages from {sent} chats sent in {time.monotonic() - t0:.1f} s ({refused[0]} refused)")
    # Answered: every callback arrived; a callback that never answers is watched for a while.
    deadline = time.monotonic() + (90 if never else 6 * 3600)
    while time.monotonic() < deadline and (never or answered[0] < sent):
        time.sleep(1)
    secs = time.monotonic() - t0
    sampling[0] = False
    sampler.join()
    mode = "never answers" if never else f"{callback_ms} ms"
    print(f"model {model_ms} ms, callback {mode}: {answered[0]} callbacks in {secs:.0f} s")
    print(f"round {turn + 1}: peak   threads {peak[0]:>5}  rss {peak[1] / 1024:7.1f} MB")
    time.sleep(5)
    t, r = status(core)
    print(f"round {turn + 1}: after  threads {t:>5}  rss {r / 1024:7.1f} MB")


def main():
    orvaned, fake_llm = sys.argv[1], sys.argv[2]
    chats, model_ms, callback_ms = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    rounds = int(sys.argv[6]) if len(sys.argv) > 6 else 1
    never = callback_ms < 0
    work = tempfile.mkdtemp()
    answered = [0]
    lock = threading.Lock()

    class Callback(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            with lock:
                answered[0] += 1
            time.sleep(3600 if never else callback_ms / 1000)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args):
            pass

    callback = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Callback)
    callback.daemon_threads = True
    threading.Thread(target=callback.serve_forever, daemon=True).start()

    fake = subprocess.Popen([fake_llm, "--delay-ms", str(model_ms), "--text", "收到，这是助手的回答。"],
                            stdout=subprocess.PIPE)
    core = Core(orvaned, os.path.join(work, "home"))
    try:
        use_fake_model(core, fake.stdout.readline().decode().strip().rsplit(":", 1)[1], "agent")
        hook = free_port()
        core.call("connectors/save", {"kind": "webhook", "name": "flood", "enabled": True,
                                 "settings": {"port": str(hook),
                                              "callback_url": f"http://127.0.0.1:{callback.server_address[1]}/"},
                                 "secrets": {"token": "flood-token"}})
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", hook), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(1)
        idle = status(core)

        print(f"core idle     threads {idle[0]:>5}  rss {idle[1] / 1024:7.1f} MB")
        for turn in range(rounds):
            flood(core, hook, idle, chats, turn, never, answered, model_ms, callback_ms)
    finally:
        core.stop()
        fake.terminate()
        fake.wait()
        callback.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
