#!/usr/bin/env python3
"""The installed app as a desktop user meets it.

Installs the build into a temporary prefix, checks the desktop entry, then, on the X display this
runs under (ctest starts it under xvfb-run), starts the installed app on a real core and hands it an
orvane://collect link through xdg-open, the way a browser or a script does. The link must reach
the running app and come out as a job in the core.

Usage: install_test.py BUILD_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

DEADLINE = 60


def fail(message):
    print(f"install test: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(what, condition, seconds=DEADLINE):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def main():
    build = os.path.abspath(sys.argv[1])
    if not os.environ.get("DISPLAY"):
        fail("needs an X display (run it under xvfb-run)")
    tmp = tempfile.mkdtemp(prefix="orvane-install-")
    core = app = None
    try:
        prefix = os.path.join(tmp, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        bindir = os.path.join(prefix, "bin")
        for program in ("Orvane", "orvaned"):
            if not os.access(os.path.join(bindir, program), os.X_OK):
                fail(f"{program} is not installed in {bindir}")
        entry = os.path.join(prefix, "share", "applications", "orvane.desktop")
        if not os.path.exists(os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps", "orvane.svg")):
            fail("the icon is not installed")
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        if check.returncode != 0 or check.stdout.strip():
            fail(f"desktop-file-validate: {check.stdout}{check.stderr}")

        env = {k: v for k, v in os.environ.items()
               if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                            "GNOME_DESKTOP_SESSION_ID", "ORVANE_DAEMON", "QT_QPA_PLATFORM")}
        home = os.path.join(tmp, "home")
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_DATA_DIRS": os.path.join(prefix, "share") + ":/usr/share",
            "ORVANE_HOME": os.path.join(tmp, "data"),
        })
        os.makedirs(env["XDG_CONFIG_HOME"])

        # A core with a library, so the app goes straight to its window.
        core = subprocess.Popen([os.path.join(bindir, "orvaned"), "serve", "--watch-stdin"], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        handshake = json.loads(core.stdout.readline())

        def api(route, body):
            req = urllib.request.Request(f"http://127.0.0.1:{handshake['port']}/v1/{route}",
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Authorization": f"Bearer {handshake['token']}"})
            with urllib.request.urlopen(req, timeout=30) as resp:
                return json.load(resp)

        api("library/set_root", {"root": os.path.join(tmp, "notes"), "init": True})

        app = subprocess.Popen([os.path.join(bindir, "Orvane")], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def attached():
            for log in glob.glob(os.path.join(env["ORVANE_HOME"], "logs", "*")):
                with open(log, errors="replace") as f:
                    if "attached to a running core" in f.read():
                        return True
            if app.poll() is not None:
                fail(f"the installed app exited with {app.returncode}")
            return False
        wait_for("the app to attach to the core", attached)

        url = "https://example.com/posts/installed?id=1"
        link = "orvane://collect?url=" + urllib.parse.quote(url, safe="")
        opened = subprocess.run(["xdg-open", link], env=env, capture_output=True, text=True, timeout=DEADLINE)
        if opened.returncode != 0:
            fail(f"xdg-open {link}: exit {opened.returncode}: {opened.stderr}")

        def queued():
            jobs = api("jobs/list", {}).get("jobs", [])
            return [j for j in jobs if url in (j.get("url"), j.get("input"))]
        jobs = wait_for("the link to be queued as a job", queued)
        if len(jobs) != 1:
            fail(f"the link was queued {len(jobs)} times")
        if app.poll() is not None:
            fail("the first app is gone: the link was not handed to it")
        print("install test: installed, entry valid, link queued by the running app")
    finally:
        if app is not None and app.poll() is None:
            app.terminate()
            try:
                app.wait(timeout=20)
            except subprocess.TimeoutExpired:
                app.kill()
        if core is not None and core.poll() is None:
            core.stdin.close()
            try:
                core.wait(timeout=20)
            except subprocess.TimeoutExpired:
                core.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
