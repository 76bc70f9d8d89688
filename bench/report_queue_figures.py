#!/usr/bin/env python3
"""Memory and exit time of `capture` when error reports pile up for an endpoint that never answers.

Feeds 2,000 invalid 100 KB command lines (each one an error report) to the binary and prints
its exit status, the wall time until it ended and its peak resident memory, once with no
endpoint (the plain binary) and once with the test build that reports to an http endpoint
given in the environment, pointed at a local socket that accepts connections and never
answers.

    python3 bench/report_queue_figures.py build/dev

Not part of the test suite: figures for the report, measured by hand.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

LINES = 2000
LINE = b"{" + b"x" * 100000 + b"\n"


def silent_endpoint():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1000)
    held = []

    def accept():
        while True:
            connection, _ = server.accept()
            held.append(connection)  # read nothing, answer nothing

    threading.Thread(target=accept, daemon=True).start()
    return server.getsockname()[1], held


def run(binary, endpoint, state):
    env = dict(os.environ, HOME=state, XDG_STATE_HOME=os.path.join(state, "state"))
    if endpoint:
        env["KESTRIX_TEST_REPORTING_ENDPOINT"] = endpoint
    began = time.monotonic()
    process = subprocess.Popen(["/usr/bin/time", "-f", "%M", binary, "capture"], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, err = process.communicate(LINE * LINES)
    seconds = time.monotonic() - began
    peak_kb = int(err.strip().splitlines()[-1])
    return process.returncode, seconds, peak_kb


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    port, held = silent_endpoint()
    with tempfile.TemporaryDirectory() as state:
        for name, binary, endpoint in (
                ("no endpoint", os.path.join(build, "kestrix"), ""),
                ("endpoint that never answers", os.path.join(build, "src", "kestrix_http"),
                 "http://127.0.0.1:%d/report" % port)):
            status, seconds, peak_kb = run(binary, endpoint, state)
            print("%-28s status %d  ended after %.2f s  peak RSS %.1f MB" % (name, status, seconds, peak_kb / 1024))
    print("connections the endpoint held: %d" % len(held))


if __name__ == "__main__":
    main()
