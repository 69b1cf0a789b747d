#!/usr/bin/env python3
"""The collector end to end, through the real core: articles per minute over saved pages served
from a test host, first with no model, then with the fake model answering after a fixed delay;
the core's peak memory over each run; and how long a user waits from submitting one link to
finding its article in search. Reports; asserts nothing.

Run through bench/collect-e2e.sh, which gives it a private network where 198.51.100.10 exists.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from corerun import serve_html, start_fetching_core

HOST = "198.51.100.10"


def serve_pages(corpus):
    def body_of(name):
        path = os.path.join(corpus, name, "source.html")
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    return serve_html(HOST, body_of)


start_core = start_fetching_core

SETTLED = {"done", "failed", "cancelled", "duplicate", "needs_decision", "interrupted"}


def wait_settled(core, ids, deadline_s=1800):
    settled, end = {}, time.monotonic() + deadline_s
    while len(settled) < len(ids) and time.monotonic() < end:
        for i in ids:
            if i in settled:
                continue
            job = core.call("jobs/get", {"id": i}).get("job", {})
            if job.get("state") in SETTLED:
                settled[i] = (time.monotonic(), job)
        time.sleep(0.05)
    return settled


def search_word(title):
    words = re.findall(r"[A-Za-z]{5,}|[\u4e00-\u9fff]{2,}", title or "")
    return words[0] if words else None


def run(orvaned, fake_llm, base, pages, work, delay_ms):
    label = "no model" if delay_ms is None else f"fake model, {delay_ms} ms a call"
    home = os.path.join(work, "home-" + ("none" if delay_ms is None else str(delay_ms)))
    core = start_core(orvaned, home)
    fake = None
    try:
        core.call("library/set_root", {"root": os.path.join(home, "library"), "init": True})
        if delay_ms is not None:
            fake = subprocess.Popen([fake_llm, "--delay-ms", str(delay_ms), "--text",
                                     "这篇文章讨论了它的主题，并给出了几个要点。"], stdout=subprocess.PIPE)
            fport = fake.stdout.readline().decode().strip().rsplit(":", 1)[1]
            core.call("providers/save", {"name": "Local", "base_url": f"http://127.0.0.1:{fport}/v1",
                                         "models": ["fake-large"]})
            core.call("providers/set_role", {"role": "summary", "provider": "local", "model": "fake-large"})

        # One link alone: submit → done → found by search.
        first, rest = pages[0], pages[1:]
        t0 = time.monotonic()
        job_id = core.call("jobs/submit", {"url": f"{base}/{first}"})["job"]["id"]
        (t_done, job) = wait_settled(core, [job_id])[job_id]
        word = search_word(job.get("title"))
        found = None
        while word and time.monotonic() - t0 < 120:
            hits = core.call("library/search", {"query": word, "limit": 100}).get("hits") or []
            if any(job.get("result", {}).get("article_id") in json.dumps(h) for h in hits):
                found = time.monotonic()
                break
            time.sleep(0.01)

        # The rest at once, one worker.
        t1 = time.monotonic()
        submitted = {}
        for p in rest:
            r = core.call("jobs/submit", {"url": f"{base}/{p}"})
            if "job" in r:
                submitted[r["job"]["id"]] = time.monotonic()
        settled = wait_settled(core, list(submitted))
        t2 = max((t for t, _ in settled.values()), default=time.monotonic())
        states = {}
        for _, j in settled.values():
            states[j["state"]] = states.get(j["state"], 0) + 1
        waits = sorted(t - submitted[i] for i, (t, _) in settled.items())
        step_ms = {}
        for _, j in settled.values():
            for step in j.get("steps") or []:
                step_ms[step["name"]] = step_ms.get(step["name"], 0) + step.get("ms", 0)

        print(f"## {label}")
        print(f"one link: done after {(t_done - t0) * 1000:.0f} ms, searchable after "
              + (f"{(found - t0) * 1000:.0f} ms" if found else "—"))
        minutes = (t2 - t1) / 60
        print(f"{len(settled)} links at once: {len(settled) / minutes:.1f} articles a minute "
              f"({t2 - t1:.1f} s in all), states {states}")
        if waits:
            print(f"submit → settled: p50 {statistics.median(waits):.1f} s, max {waits[-1]:.1f} s")
        print("time by step: " + ", ".join(f"{k} {v / 1000:.1f} s" for k, v in
                                          sorted(step_ms.items(), key=lambda kv: -kv[1])))
        print(f"core peak memory: {core.status('VmHWM') / 1024:.0f} MB")
        print()
    finally:
        core.stop()
        if fake:
            fake.terminate()
            fake.wait()


def main():
    orvaned, fake_llm, corpus, count, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    pages = sorted(p for p in os.listdir(corpus) if os.path.isfile(os.path.join(corpus, p, "source.html")))[:count]
    server = serve_pages(corpus)
    base = f"http://{HOST}:{server.server_address[1]}"
    work = tempfile.mkdtemp()
    try:
        run(orvaned, fake_llm, base, pages, work, None)
        run(orvaned, fake_llm, base, pages, work, delay)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
