#!/usr/bin/env python3
"""How a capture with one stalled side ends: for each backend and each way a side can stall,
runs `kestrix capture` on the simulated machine until the given machine time has passed with
that side delivering nothing, then asks for a stop and ends standard input. Prints, per case,
the resident memory just before the stop, the time from the stop command to its status line,
the time from the end of input to the process's end, its exit status, and whether the user's
default input was put back.

    python3 bench/stalled_side_figures.py build/dev/kestrix [machine-seconds] [clock-factor]

Run by hand, not in CI: it takes the machine time divided by the clock factor per case, and
much longer when the build falls behind a stalled side.
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import time

MACHINE_SECONDS = 300.0
FACTOR = 20

# The built-in microphone runs at 44.1 kHz and everything else at 48 kHz, so a fault naming
# 44100 Hz hits the microphone in use and one naming 48000 Hz the system side. A USB microphone
# is the default input; the host asks for the built-in one, which the stop must put back.
DEVICES = [
    {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
     "inputChannels": 1, "outputChannels": 0, "nominalRate": 44100},
    {"name": "USB Microphone", "uid": "UsbMic", "transport": "usb ",
     "inputChannels": 1, "outputChannels": 0, "nominalRate": 48000},
    {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
     "inputChannels": 0, "outputChannels": 2, "nominalRate": 48000},
]

CASES = [
    ("CoreAudio, system converter cannot be built", [],
     [{"operation": "createConverter", "inputRate": 48000}]),
    ("CoreAudio, microphone conversion always fails", [],
     [{"operation": "convert", "inputRate": 44100}]),
    ("ScreenCaptureKit, microphone tap stalled", ["--force-sck"],
     [{"operation": "allocateBuffer", "thread": "engineTap"}]),
    ("ScreenCaptureKit, microphone converter always fails", ["--force-sck"],
     [{"operation": "convert", "inputRate": 44100}]),
]

START = json.dumps({"command": "start", "config": {"sampleRate": 16000, "channels": 2,
                                                   "preferredInputDeviceUID": "BuiltInMicrophoneDevice"}})


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def machine_time(trace):
    try:
        with open(trace) as f:
            lines = f.readlines()
    except OSError:
        return 0.0
    for line in reversed(lines):
        try:
            return float(json.loads(line).get("t", 0.0))
        except ValueError:
            continue
    return 0.0


def run_case(binary, args, faults, machine_seconds, factor):
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace.jsonl")
        scenario = {"clock": {"mode": "accelerated", "factor": factor}, "devices": DEVICES,
                    "defaultInput": "UsbMic", "faults": faults,
                    "timeline": [{"at": machine_seconds, "event": "stepWallClock", "seconds": 0}]}
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIX_")}
        env["KESTRIX_SIM_SCENARIO"] = json.dumps(scenario)
        env["KESTRIX_SIM_TRACE"] = trace
        p = subprocess.Popen([binary, "capture", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        out = b""

        def read_until(pred, limit):
            nonlocal out
            end = time.monotonic() + limit
            while not pred() and time.monotonic() < end:
                r, _, _ = select.select([p.stdout], [], [], 0.05)
                if r:
                    chunk = os.read(p.stdout.fileno(), 1 << 16)
                    if not chunk:
                        return pred()
                    out += chunk
            return pred()

        read_until(lambda: b"Kestrix ready to receive commands." in out, 10)
        p.stdin.write((START + "\n").encode())
        p.stdin.flush()
        stepped = lambda: '"wallClockStepped"' in open(trace).read() if os.path.exists(trace) else False
        read_until(stepped, machine_seconds / factor * 20 + 30)
        reached = machine_time(trace)
        rss = rss_kib(p.pid)
        mark = len(out)
        stop_sent = time.monotonic()
        p.stdin.write(b'{"command":"stop"}\n')
        p.stdin.flush()
        stopped = lambda: b"capture stopped." in out[mark:]
        answered = read_until(stopped, 600)
        stop_latency = time.monotonic() - stop_sent if answered else float("inf")
        closed = time.monotonic()
        p.stdin.close()
        read_until(lambda: p.poll() is not None, 60)
        try:
            status = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
        exit_seconds = time.monotonic() - closed
        inputs = []
        with open(trace) as f:
            for line in f:
                e = json.loads(line)
                if e.get("event") == "defaultDeviceChanged" and e.get("which") == "input":
                    inputs.append(e.get("uid"))
        restored = inputs == ["BuiltInMicrophoneDevice", "UsbMic"]
        return reached, rss, stop_latency, exit_seconds, status, restored


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else MACHINE_SECONDS
    factor = int(sys.argv[3]) if len(sys.argv) > 3 else FACTOR
    print(f"{'case':52} {'machine s':>9} {'RSS MiB':>8} {'stop s':>8} {'exit s':>7} {'status':>6} restored")
    for name, args, faults in CASES:
        reached, rss, stop, exit_s, status, restored = run_case(binary, args, faults, seconds, factor)
        print(f"{name:52} {reached:9.1f} {rss / 1024:8.1f} {stop:8.2f} {exit_s:7.2f} {status:6} {restored}")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
