"""The real core for the benchmark scripts: started on a data folder of its own with a fixed master
key and no proxy, its handshake read, its API called, its memory and threads read, and stopped.

    core = Core(orvaned, home)
    core.call("providers/save", {...})            # the JSON answer, also of an HTTP error
    with core.stream("agent/chat", {...}) as r:    # a streamed answer, line by line
        ...
    core.status("VmHWM")                          # a field of /proc/<pid>/status (kB, or a count)
    core.stop()
"""
import http.server
import json
import os
import subprocess
import threading
import urllib.error
import urllib.request

MASTER_KEY = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="


def status(pid, key):
    """A number field of /proc/<pid>/status: VmRSS and VmHWM in kB, Threads as a count."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name == key:
                return int(value.split()[0])
    return 0


def use_fake_model(core, port, role):
    """Points `role` at the fake model listening on `port`."""
    core.call("providers/save", {"name": "Local", "base_url": f"http://127.0.0.1:{port}/v1",
                                 "models": ["fake-large"]})
    core.call("providers/set_role", {"role": role, "provider": "local", "model": "fake-large"})


class Core:
    def __init__(self, orvaned, home):
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, ORVANE_MASTER_KEY=MASTER_KEY)
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        self.proc = subprocess.Popen([orvaned, "serve", "--home", home, "--port", "0", "--watch-stdin"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env)
        hello = json.loads(self.proc.stdout.readline())
        self.port, self.token = hello["port"], hello["token"]
        self.pid = self.proc.pid

    def stream(self, route, body=None, timeout=300):
        """The open answer of one API call; read it line by line, close it when done."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/v1/{route}",
                                     data=json.dumps(body or {}).encode(), method="POST",
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        return urllib.request.urlopen(req, timeout=timeout)

    def call(self, route, body=None, timeout=120):
        try:
            with self.stream(route, body, timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def status(self, key):
        return status(self.pid, key)

    def stop(self, timeout=60):
        """Closes stdin, which stops a core started with --watch-stdin; kills one that does not stop."""
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def serve_html(host, body_of):
    """A fixture site on host: GET /<path> answers body_of(path) as HTML, or 404 for None."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = body_of(self.path.strip("/").split("?")[0])
            if body is None:
                self.send_response(404)
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((host, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_fetching_core(orvaned, home):
    """A core that fetches pages over plain HTTP only. The pages' pictures live on hosts a private
    network does not have; their download (retried as for a flaky network) is left out so the
    figures are the pipeline's own."""
    os.makedirs(home, exist_ok=True)
    with open(os.path.join(home, "config.toml"), "w") as f:
        f.write('[collect]\nheadless_browser = "off"\njina_fallback = false\nimage_policy = "skip"\n')
    return Core(orvaned, home)
