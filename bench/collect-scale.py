#!/usr/bin/env python3
"""Collecting into a small and a large library through the real core, side by side in one run:
for each size, the time `library/set_root` takes to answer, the time to the first correct answer
for an article from the middle of the catalogue (and whether any lookup answered "not found"
meanwhile), edits (renames, retags, category moves) made while the first full-text pass runs, the
pass itself (the time to a complete search) and the core's memory at its peak during it and after it,
then pasted notes and links (100 of each unless told otherwise) from the fixture site collected with the fake model, and
the core's highest memory while they are collected. Ends
with the core's memory one and two minutes after the last job, and the large sizes' per-article figures
as ratios of the smallest's. Reports; asserts nothing.

The notes and the model's answers are on unrelated topics (words drawn from a few thousand
characters, answers made of words picked by the request), as a user's articles are: notes or
summaries that share words would teach the classifier a topic within a dozen articles in the small library, so
the model is asked less there than in the large one, and the ratio would measure the model, not
the library. The model calls per article are printed beside each size, so a difference shows.

Run through bench/collect-scale.sh, which generates the libraries and gives this a private
network where 198.51.100.10 exists.
"""
import glob
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from corerun import Core, use_fake_model
import importlib

e2e = importlib.import_module("collect-e2e")

SETTLED = e2e.SETTLED
IDLE_S = 130


def wait_info(core, pred, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        info = core.call("library/info")
        if pred(info):
            return info
        time.sleep(0.05)
    return core.call("library/info")


def wait_jobs(core, ids, deadline_s=7200):
    """Waits until every job has settled; returns (when the last settled, states, ms by step)."""
    pending, states, steps, last = list(ids), {}, {}, time.monotonic()
    end = time.monotonic() + deadline_s
    while pending and time.monotonic() < end:
        still = []
        for i in pending:
            j = core.call("jobs/get", {"id": i}).get("job", {})
            if j.get("state") in SETTLED:
                states[j["state"]] = states.get(j["state"], 0) + 1
                last = time.monotonic()
                for step in j.get("steps") or []:
                    steps[step["name"]] = steps.get(step["name"], 0) + step.get("ms", 0)
            else:
                still.append(i)
        pending = still
        if pending:
            time.sleep(0.2)
    return last, states, steps


def edits_during_pass(core, seconds_cap=120):
    """Renames, retags and moves articles while the first pass runs; an update right after each
    move. Returns (edits made, of which during the pass, latencies, failures)."""
    items = []
    end = time.monotonic() + 60
    while not items and time.monotonic() < end:
        items = core.call("library/list", {"limit": 60}).get("items") or []
        time.sleep(0.05)
    cats = [c["id"] for c in core.call("library/categories").get("categories") or []]
    lat, failures, during, made = [], [], 0, 0
    stop = time.monotonic() + seconds_cap
    for n, item in enumerate(items):
        if time.monotonic() > stop:
            break
        indexing = core.call("library/info").get("indexing")
        aid = item["id"]
        kind = n % 3
        if kind == 0:
            body = {"id": aid, "title": item.get("title", "") + " 改"}
        elif kind == 1:
            body = {"id": aid, "tags": ["扩展", f"t{n}"]}
        else:
            others = [c for c in cats if c != item.get("category")]
            body = {"id": aid, "category": others[n % len(others)] if others else item.get("category")}
        t = time.monotonic()
        r = core.call("library/update", body)
        lat.append(time.monotonic() - t)
        made += 1
        during += 1 if indexing else 0
        if "error" in r:
            failures.append(f"{kind}: {r['error']}")
            continue
        if kind == 2:
            # The article right after its move: found, and open to the next edit.
            moved = r.get("article", {}).get("id", aid)
            t = time.monotonic()
            again = core.call("library/update", {"id": moved, "summary": f"移动后改写 {n}"})
            lat.append(time.monotonic() - t)
            made += 1
            if "error" in again:
                failures.append(f"after move: {again['error']}")
            got = core.call("library/get", {"id": moved})
            if "error" in got:
                failures.append(f"get after move: {got['error']}")
        if not core.call("library/info").get("indexing") and n >= 12:
            break
    return made, during, lat, failures


class RSSPeak:
    """The core's highest resident set while it runs, sampled every 0.2 s on a thread of its own."""

    def __init__(self, core):
        self.core, self.peak, self.done = core, 0.0, threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            self.peak = max(self.peak, self.core.status("VmRSS") / 1024)
            self.done.wait(0.2)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def collect(core, submit, bodies):
    t0 = time.monotonic()
    ids = []
    for b in bodies:
        r = core.call(submit, b)
        ids.extend(j["id"] for j in ([r["job"]] if "job" in r else r.get("jobs") or []))
    last, states, steps = wait_jobs(core, ids)
    states["steps"] = ", ".join(f"{k} {v / 1000:.0f}" for k, v in sorted(steps.items(), key=lambda kv: -kv[1])[:6])
    return (last - t0), states


def log_count(home, text):
    n = 0
    for f in glob.glob(os.path.join(home, "logs", "*")):
        with open(f, errors="replace") as fh:
            n += sum(1 for line in fh if text in line)
    return n


def middle_directory(lib):
    """The folder of the article in the middle of the catalogue."""
    with open(os.path.join(lib, "collection_index.json")) as f:
        articles = json.load(f)["articles"]
    return articles[len(articles) // 2]["directory"]


def first_answer(core, directory, deadline_s=600):
    """Asks for one article until it is answered; returns (seconds, answers "not found" seen)."""
    t, missing = time.monotonic(), 0
    end = t + deadline_s
    while time.monotonic() < end:
        r = core.call("library/get", {"id": directory}, timeout=600)
        if "error" not in r and r.get("ref", {}).get("directory") == directory:
            return time.monotonic() - t, missing
        missing += 1
        time.sleep(0.05)
    return time.monotonic() - t, missing


def run_size(orvaned, fake_llm, base_lib, size, work, pages, base, delay, count):
    lib = os.path.join(work, f"lib-{size}")
    subprocess.run(["cp", "-a", base_lib, lib], check=True)
    wanted = middle_directory(lib)
    home = os.path.join(work, f"home-{size}")
    core = e2e.start_core(orvaned, home)
    fake = None
    out = {"size": size}
    try:
        t = time.monotonic()
        core.call("library/set_root", {"root": lib}, timeout=600)
        out["open_s"] = time.monotonic() - t
        pass_start = time.monotonic()
        pass_end = []
        peak = [0.0]
        out["first_answer_s"], out["not_found"] = first_answer(core, wanted)
        # Whether list and search say their answers are partial while the first pass runs (a list
        # says so only when it is), or the error they answered.
        listed = core.call("library/list", {"limit": 1})
        found = core.call("library/search", {"query": "agent", "limit": 1})
        out["list_partial"] = listed.get("error", listed.get("partial", False))
        out["search_partial"] = found.get("error", found.get("partial", False))

        def watch():
            while not pass_end:
                peak[0] = max(peak[0], core.status("VmRSS") / 1024)
                if not core.call("library/info").get("indexing"):
                    pass_end.append(time.monotonic())
                time.sleep(0.2)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        made, during, lat, failures = edits_during_pass(core)
        out["edits"], out["edits_in_pass"], out["failures"] = made, during, failures
        lat.sort()
        out["edit_p50"] = lat[len(lat) // 2] if lat else 0
        out["edit_max"] = lat[-1] if lat else 0
        watcher.join(timeout=7200)
        out["pass_s"] = (pass_end[0] if pass_end else time.monotonic()) - pass_start
        out["rss_after_pass"] = core.status("VmRSS") / 1024
        out["rss_in_pass"] = peak[0]

        capture = os.path.join(work, f"model-{size}.jsonl")
        fake = subprocess.Popen([fake_llm, "--delay-ms", str(delay), "--capture", capture, "--vary", "--text", ""],
                                stdout=subprocess.PIPE)
        fport = fake.stdout.readline().decode().strip().rsplit(":", 1)[1]
        use_fake_model(core, fport, "summary")

        # Notes of random characters: none looks like a copy of another to the duplicate check, and
        # none shares a topic or a first word with another.
        rng = random.Random(size)
        notes = [{"text": "".join(chr(0x4E00 + rng.randrange(3000)) for _ in range(120)) + f"{i}。",
                  "as_note": True} for i in range(count)]
        chats = lambda: sum(1 for line in open(capture) if "/chat/completions" in line) if os.path.exists(capture) else 0
        cpu0 = core_cpu(core.pid)
        collecting = RSSPeak(core)
        out["notes_s"], out["notes_states"] = collect(core, "jobs/submit_text", notes)
        cpu1 = core_cpu(core.pid)
        calls1 = chats()
        out["links_s"], out["links_states"] = collect(core, "jobs/submit",
                                                      [{"url": f"{base}/{p}"} for p in pages])
        cpu2 = core_cpu(core.pid)
        out["rss_collecting"] = collecting.stop()
        out["notes_cpu"], out["links_cpu"] = cpu1 - cpu0, cpu2 - cpu1
        out["notes_calls"], out["links_calls"] = calls1, chats() - calls1
        out["links_n"] = sum(v for k, v in out["links_states"].items() if k != "steps") or 1
        out["rss_end"] = core.status("VmRSS") / 1024
        out["hwm"] = core.status("VmHWM") / 1024
        # The core lets go of what its writes and its classifier keep once they were idle for half
        # a minute (the writes' checked every 20 seconds), so a minute after the last job it holds
        # what it holds idle.
        time.sleep(60)
        out["rss_minute"] = core.status("VmRSS") / 1024
        time.sleep(IDLE_S - 60)
        out["rss_idle"] = core.status("VmRSS") / 1024
    finally:
        core.stop()
        if fake:
            fake.terminate()
            fake.wait()
    out["locked"] = log_count(home, "database is locked")
    out["sync_failed"] = log_count(home, "sync after write failed")
    shutil.rmtree(lib, ignore_errors=True)
    if os.environ.get("KEEP_LOGS"):
        shutil.copytree(os.path.join(home, "logs"), os.path.join(os.environ["KEEP_LOGS"], f"logs-{size}"),
                        dirs_exist_ok=True)
    shutil.rmtree(home, ignore_errors=True)
    return out


def core_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    orvaned, fake_llm, corpus, delay = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    count = int(sys.argv[5])
    libs = sys.argv[6:]  # SIZE=DIR ...
    pages = sorted(p for p in os.listdir(corpus) if os.path.isfile(os.path.join(corpus, p, "source.html")))[:count]
    server = e2e.serve_pages(corpus)
    base = f"http://{e2e.HOST}:{server.server_address[1]}"
    work = tempfile.mkdtemp()
    results = []
    try:
        for spec in libs:
            size, path = spec.split("=", 1)
            r = run_size(orvaned, fake_llm, path, int(size), work, pages, base, delay, count)
            results.append(r)
            print(f"## {r['size']} articles", flush=True)
            print(f"set_root answered after {r['open_s']:.2f} s; an article of the middle after "
                  f"{r['first_answer_s']:.2f} s more ({r['not_found']} answers 'not found' before; then list "
                  f"partial: {r['list_partial']}, search partial: {r['search_partial']}); first pass (full search) {r['pass_s']:.1f} s; "
                  f"RSS in it up to {r['rss_in_pass']:.0f} MB, after it {r['rss_after_pass']:.0f} MB", flush=True)
            print(f"edits: {r['edits']} ({r['edits_in_pass']} while indexing), p50 {r['edit_p50']:.2f} s, "
                  f"max {r['edit_max']:.2f} s, failures {r['failures'] or 'none'}", flush=True)
            print(f"{count} notes: {r['notes_s']:.1f} s, core CPU {r['notes_cpu']:.1f} s, "
                  f"model calls {r['notes_calls']}, {r['notes_states']}", flush=True)
            print(f"{r['links_n']} links: {r['links_s']:.1f} s, core CPU {r['links_cpu']:.1f} s, "
                  f"model calls {r['links_calls']}, {r['links_states']}", flush=True)
            print(f"log: 'database is locked' {r['locked']}, 'sync after write failed' {r['sync_failed']}; "
                  f"RSS while collecting up to {r['rss_collecting']:.0f} MB, at end {r['rss_end']:.0f} MB, "
                  f"peak {r['hwm']:.0f} MB, "
                  f"after 60 s idle {r['rss_minute']:.0f} MB, after {IDLE_S} s {r['rss_idle']:.0f} MB\n",
                  flush=True)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    if len(results) < 2:
        return
    small = results[0]
    print(f"{'articles':>9} {'open s':>7} {'note s/art':>10} {'ratio':>6} {'cpu s/note':>10} {'ratio':>6} "
          f"{'link s/art':>10} {'ratio':>6} {'cpu s/link':>10} {'ratio':>6} {'calls/note':>10} {'calls/link':>10} "
          f"{'RSS MB':>7} {'edit max s':>10} {'locked':>6}")
    for r in results:
        note, link = r["notes_s"] / count, r["links_s"] / r["links_n"]
        snote, slink = small["notes_s"] / count, small["links_s"] / small["links_n"]
        ncpu, lcpu = r["notes_cpu"] / count, r["links_cpu"] / r["links_n"]
        sncpu, slcpu = small["notes_cpu"] / count, small["links_cpu"] / small["links_n"]
        print(f"{r['size']:>9} {r['open_s']:>7.2f} {note:>10.2f} {note / snote:>6.2f} {ncpu:>10.2f} "
              f"{ncpu / sncpu:>6.2f} {link:>10.2f} {link / slink:>6.2f} {lcpu:>10.2f} {lcpu / slcpu:>6.2f} "
              f"{r['notes_calls'] / count:>10.2f} {r['links_calls'] / r['links_n']:>10.2f} {r['rss_end']:>7.0f} "
              f"{r['edit_max']:>10.2f} {r['locked']:>6}")
    print("(goal: ratios <= 1.5)")


if __name__ == "__main__":
    main()
