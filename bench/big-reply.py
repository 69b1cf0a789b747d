#!/usr/bin/env python3
"""A model reply far beyond the cap, streamed into an assistant turn of the real core: the error
the turn ends with, the core's resident memory idle, at its peak and afterwards, and how much
the database grew. Reports; asserts nothing.

Run through bench/big-reply.sh.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from corerun import Core, use_fake_model


def db_bytes(home):
    return sum(os.path.getsize(os.path.join(home, n)) for n in os.listdir(home) if n.startswith("orvane.db"))


def main():
    orvaned, fake_llm, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
    work = tempfile.mkdtemp()
    home = os.path.join(work, "home")
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"replies": [{"deltas": ["流" * (1 << 18)] * mib}]}, f)  # 3 bytes a character: 0.75 MiB a delta
    fake = subprocess.Popen([fake_llm, "--script", script], stdout=subprocess.PIPE)
    core = Core(orvaned, home)
    try:
        use_fake_model(core, fake.stdout.readline().decode().strip().rsplit(":", 1)[1], "agent")
        time.sleep(1)
        idle_rss, idle_hwm, idle_db = core.status("VmRSS"), core.status("VmHWM"), db_bytes(home)

        t0 = time.monotonic()
        streamed, last = 0, {}
        with core.stream("agent/chat", {"message": "请详细回答"}) as r:
            for line in r:
                event = json.loads(line)
                if event.get("type") == "text":
                    streamed += len(event.get("delta", "").encode())
                last = event
        secs = time.monotonic() - t0
        time.sleep(1)
        sent = len("流".encode()) * (1 << 18) * mib
        print(f"reply sent by the model: {sent / 1048576:.1f} MiB in {mib} events; "
              f"passed on to the app: {streamed / 1048576:.1f} MiB in {secs:.1f} s")
        print(f"last event: {json.dumps(last, ensure_ascii=False)[:200]}")
        print(f"core RSS   idle {idle_rss / 1024:6.1f} MB   peak {core.status('VmHWM') / 1024:6.1f} MB "
              f"(peak before the turn {idle_hwm / 1024:.1f} MB)   after {core.status('VmRSS') / 1024:6.1f} MB")
        print(f"database   {idle_db / 1048576:.1f} MB before, {db_bytes(home) / 1048576:.1f} MB after")
    finally:
        core.stop()
        fake.terminate()
        fake.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
