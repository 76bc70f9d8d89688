#!/usr/bin/env python3
"""Figures for how `kestrix capture` ends under hostile hosts and input.

Runs a built binary through each case below and prints, per case: how it ended (status or
signal), how long it took from the moment the host ended it (closed its input, closed or
stalled its output, sent a signal) to the end of the process, the peak thread count and the
peak resident memory (VmHWM) sampled from /proc/<pid>/status every few milliseconds, and the
case's own check (every reply present, default input put back).

    python3 bench/capture_lifecycle_figures.py build/dev/kestrix [case ...]

Not part of the test suite: wall-clock figures for the report, measured by hand.
"""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

START = b'{"command":"start"}\n'
STOP = b'{"command":"stop"}\n'
INFO = '{"message":"Start command received without config, using default audio settings.","status":"info"}'
USB_DEFAULT = {
    "clock": {"mode": "accelerated", "factor": 10},
    "devices": [
        {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn", "inputChannels": 1},
        {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn", "outputChannels": 2},
        {"name": "Studio USB Microphone", "uid": "USB-MIC-0001", "transport": "usb ", "inputChannels": 2,
         "nominalRate": 44100}],
    "defaultInput": "USB-MIC-0001"}
START_BUILTIN = (b'{"command":"start","config":{"sampleRate":16000,"channels":2,'
                 b'"preferredInputDeviceUID":"BuiltInMicrophoneDevice"}}\n')


class Run:
    """One child with three pipes and a sampler of /proc/<pid>/status."""

    def __init__(self, binary, scenario=None):
        self.trace = tempfile.NamedTemporaryFile(prefix="kestrix-trace-", suffix=".jsonl", delete=False).name
        env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRIX_")}
        env["KESTRIX_SIM_TRACE"] = self.trace
        if scenario is not None:
            env["KESTRIX_SIM_SCENARIO"] = json.dumps(scenario)
        self.proc = subprocess.Popen([binary, "capture"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.threads = 0
        self.hwm = 0
        self.out = bytearray()
        self.err = bytearray()
        self.reading_out = True
        self._done = threading.Event()
        self._sampler = threading.Thread(target=self._sample, daemon=True)
        self._sampler.start()
        self._err_reader = threading.Thread(target=self._drain, args=(self.proc.stderr, self.err), daemon=True)
        self._err_reader.start()

    def _sample(self):
        path = "/proc/%d/status" % self.proc.pid
        while not self._done.is_set():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.threads = max(self.threads, int(line.split()[1]))
                        elif line.startswith("VmHWM:"):
                            self.hwm = max(self.hwm, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.005)

    @staticmethod
    def _drain(stream, sink):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not chunk:
                return
            sink.extend(chunk)

    def read_out_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text.encode() not in self.out:
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for %r" % text)
            ready, _, _ = select.select([fd], [], [], 0.05)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise RuntimeError("output ended before %r" % text)
                self.out.extend(chunk)

    def start_reading_out(self):
        t = threading.Thread(target=self._drain, args=(self.proc.stdout, self.out), daemon=True)
        t.start()
        return t

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait(self, since, timeout=120):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
            return "timed out", time.monotonic() - since
        elapsed = time.monotonic() - since
        self._done.set()
        return ("signal %s" % signal.Signals(-code).name) if code < 0 else ("status %d" % code), elapsed

    def default_inputs(self):
        inputs = []
        with open(self.trace) as f:
            for line in f:
                event = json.loads(line)
                if event.get("event") == "defaultDeviceChanged" and event.get("which") == "input":
                    inputs.append(event.get("uid"))
        return inputs

    def report(self, name, ended, seconds, check):
        print("%-28s %-16s %7.2f s  threads %3d  VmHWM %7.1f MB  %s" %
              (name, ended, seconds, self.threads, self.hwm / 1024.0, check))
        os.unlink(self.trace)


def stalled_host(binary):
    """The host stops reading standard output, then closes standard input."""
    run = Run(binary, USB_DEFAULT)
    run.read_out_until("Kestrix ready to receive commands.")
    run.write(START_BUILTIN)
    time.sleep(3)  # the pipe fills; capture keeps running
    run.proc.stdin.close()
    since = time.monotonic()
    ended, seconds = run.wait(since)
    run.start_reading_out().join(timeout=5)
    run.report("stalled host, input closed", ended, seconds, "default inputs %s" % run.default_inputs())


def closed_output(binary, also_input):
    """The host closes standard output (and standard input)."""
    run = Run(binary, USB_DEFAULT)
    run.read_out_until("Kestrix ready to receive commands.")
    run.write(START_BUILTIN)
    run.read_out_until("CoreAudio mic engine and system IO started.")
    since = time.monotonic()
    run.proc.stdout.close()
    if also_input:
        run.proc.stdin.close()
    ended, seconds = run.wait(since)
    run.report("closed output" + (" and input" if also_input else ""), ended, seconds,
               "default inputs %s" % run.default_inputs())


def head_c(binary):
    """kestrix | head -c 20000: the reader takes 20000 bytes and goes away."""
    run = Run(binary, USB_DEFAULT)
    run.write(START_BUILTIN)
    while len(run.out) < 20000:
        ready, _, _ = select.select([run.proc.stdout.fileno()], [], [], 0.05)
        if ready:
            run.out.extend(os.read(run.proc.stdout.fileno(), 20000 - len(run.out)))
    since = time.monotonic()
    run.proc.stdout.close()
    ended, seconds = run.wait(since)
    run.report("head -c 20000", ended, seconds, "default inputs %s" % run.default_inputs())


def stop_signal(binary, sig):
    run = Run(binary, USB_DEFAULT)
    reader = run.start_reading_out()
    run.write(START_BUILTIN)
    deadline = time.monotonic() + 60
    while b"CoreAudio mic engine and system IO started." not in run.out and time.monotonic() < deadline:
        time.sleep(0.01)
    since = time.monotonic()
    run.proc.send_signal(sig)
    ended, seconds = run.wait(since)
    reader.join(timeout=5)
    run.report(signal.Signals(sig).name, ended, seconds, "default inputs %s" % run.default_inputs())


def second_signal(binary):
    """SIGTERM while the host stalls (the teardown waits for output), then SIGTERM again."""
    run = Run(binary, USB_DEFAULT)
    run.read_out_until("Kestrix ready to receive commands.")
    run.write(START_BUILTIN)
    time.sleep(2)
    run.proc.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    since = time.monotonic()
    run.proc.send_signal(signal.SIGTERM)
    ended, seconds = run.wait(since)
    run.report("second SIGTERM", ended, seconds, "")


def flood(binary, name, unit, repeats, expected_info):
    run = Run(binary, {"clock": {"mode": "accelerated", "factor": 10}})
    reader = run.start_reading_out()
    began = time.monotonic()
    run.proc.stdin.write(unit * repeats)
    run.proc.stdin.close()
    ended, seconds = run.wait(began, timeout=1800)
    reader.join(timeout=30)
    lines = run.out.decode("utf-8", "replace").split("\n")
    infos = sum(1 for line in lines if line == INFO)
    run.report(name, ended, seconds, "info replies %d of %d" % (infos, expected_info))


def nul_line(binary):
    run = Run(binary)
    reader = run.start_reading_out()
    since = time.monotonic()
    run.proc.stdin.write(b'{"command":"start"}\x00{"command":"stop"}\n')
    run.proc.stdin.close()
    ended, seconds = run.wait(since)
    reader.join(timeout=5)
    reply = [line for line in run.out.decode().split("\n") if "NUL" in line]
    run.report("NUL line", ended, seconds, reply[0][:90] if reply else "no decode error")


CASES = {
    "stalled": stalled_host,
    "closed-output": lambda b: closed_output(b, False),
    "closed-both": lambda b: closed_output(b, True),
    "head-c": head_c,
    "sigterm": lambda b: stop_signal(b, signal.SIGTERM),
    "sigint": lambda b: stop_signal(b, signal.SIGINT),
    "sighup": lambda b: stop_signal(b, signal.SIGHUP),
    "second-signal": second_signal,
    "nul": nul_line,
    "starts-300k": lambda b: flood(b, "300,000 starts", START, 300000, 300000),
    "pairs-20k": lambda b: flood(b, "20,000 start/stop pairs", START + STOP, 20000, 20000),
    "burst-50k": lambda b: flood(b, "50,000-line burst", START, 50000, 50000),
}

if __name__ == "__main__":
    binary = sys.argv[1]
    for name in sys.argv[2:] or CASES:
        CASES[name](binary)
