#!/usr/bin/env python3
"""Time from starting the program to the sign-in screen being drawn in the real web view.

Usage: bench/ui_size/first_paint.py <build folder> [runs]
Runs the program under a private X server (xvfb-run) and D-Bus session with an empty home,
drives it through the shell's test automation socket, and prints, per run and as the median:
the wall time from spawn until the page reports the sign-in screen, the page's own time from
navigation start to that moment, and its first contentful paint.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

POLL_S = 0.02
GIVE_UP_S = 30.0
PROBE = (
    "const shown = !!document.querySelector('[data-screen=\"auth\"] h2');"
    "const fcp = performance.getEntriesByName('first-contentful-paint')[0];"
    "return {shown, page_ms: performance.now(), fcp_ms: fcp ? fcp.startTime : null};"
)


def connect(path, deadline):
    while time.monotonic() < deadline:
        try:
            s = socket.socket(socket.AF_UNIX)
            s.connect(path)
            return s
        except OSError:
            time.sleep(POLL_S)
    raise RuntimeError("automation socket never appeared")


def one_run(program):
    work = tempfile.mkdtemp(prefix="mk-first-paint-")
    runtime = os.path.join(work, "run")
    os.mkdir(runtime, 0o700)
    sock = os.path.join(work, "automation.sock")
    env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=runtime, MK_TEST_AUTOMATION="1",
               MK_TEST_AUTOMATION_SOCKET=sock,
               # A closed loopback port: the sign-in screen needs no backend.
               MIREKODA_API_URL="http://127.0.0.1:9")
    start = time.monotonic()
    proc = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
                             program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = start + GIVE_UP_S
        s = connect(sock, deadline)
        f = s.makefile("rw")
        while time.monotonic() < deadline:
            f.write(json.dumps({"op": "eval", "window": "main", "script": PROBE}) + "\n")
            f.flush()
            answer = json.loads(f.readline())
            value = answer.get("value") or {}
            if answer.get("ok") and value.get("shown"):
                return time.monotonic() - start, value["page_ms"], value["fcp_ms"]
            time.sleep(POLL_S)
        raise RuntimeError("the sign-in screen never showed")
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.join(sys.argv[1], "src", "mirekoda-recorder")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = []
    for i in range(runs):
        wall_s, page_ms, fcp_ms = one_run(program)
        results.append((wall_s, page_ms, fcp_ms))
        fcp = f"{fcp_ms:.0f} ms" if fcp_ms is not None else "n/a"
        print(f"run {i + 1}: start to sign-in screen {wall_s * 1000:.0f} ms "
              f"(page: {page_ms:.0f} ms after navigation start; first contentful paint {fcp})")
    print(f"median start to sign-in screen: {statistics.median(r[0] for r in results) * 1000:.0f} ms "
          f"over {runs} runs (includes starting Xvfb and D-Bus, about the poll interval of "
          f"{POLL_S * 1000:.0f} ms late)")


if __name__ == "__main__":
    main()
