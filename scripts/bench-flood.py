#!/usr/bin/env python3
"""The window on a line that floods: a pseudo-terminal written at full speed,
as a virtual port or a runaway device does, with random bytes and with
patterns that repeat, where every byte or every other one may begin a frame
of the drive's. For each pattern and each program given, side by side in one
run: its CPU per second, its resident memory early and late, and how many
polls it still sent per second (the read cycle is 0.05 s, so 20 a second
means it kept its cycle).

    scripts/bench-flood.py [--seconds N] [--patterns "random 03FB@3 ..."] PROGRAM [PROGRAM ...]

A pattern is hex bytes repeated, or "random"; "@N" puts N in the address
box first. Without a display of its own (Xvfb) the programs run offscreen,
and only patterns for address 1 can be run. LABEL=PROGRAM names a program
in the table. Prints figures only; it never fails on them.
"""

import argparse
import errno
import os
import random
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import cpu_ns, crc16, rss_mb, start_xvfb  # noqa: E402  the same readings as scripts/bench

# Random bytes, and patterns where frames of the drive's may begin at every
# byte or every other one: an exception of a write function (03 FB with the
# box at 3, 01 FB at 1), address and function alike (06 06 ...), a write's
# header (01 06), a read with the longest byte count (01 03 FF), another
# address's longest read (FF 03).
PATTERNS = "random 03FB@3 0606@6 01FB 0106 0103FF FF03"
# The address box in the window, from the layout: "Modbus Read" at 368,456,
# the box at 104,24 inside it, 49 by 18.
ADDRESS_XY = (368 + 104 + 24, 456 + 24 + 9)


def poll_for(address):
    frame = bytes([address, 0x03, 0x00, 0x00, 0x00, 0x1A])
    crc = crc16(frame)
    return frame + bytes([crc & 0xFF, crc >> 8])


def parse_pattern(text):
    body, _, address = text.partition("@")
    return body, int(address) if address else 1


class Flood:
    """A pty whose master is written as fast as the kernel takes it, and read
    for the polls the program sends."""

    def __init__(self, pattern, address):
        self.pattern = pattern
        self.poll = poll_for(address)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.stop = False
        self.written = 0
        self.sent = bytearray()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        if self.pattern == "random":
            rng = random.Random(7)
            chunk = bytes(rng.getrandbits(8) for _ in range(65536))
        else:
            unit = bytes.fromhex(self.pattern)
            chunk = unit * (65536 // len(unit))
        at = 0
        while not self.stop:
            try:
                n = os.write(self.master, chunk[at:at + 4096])
                self.written += n
                at = (at + n) % (len(chunk) - 4096)
            except BlockingIOError:
                time.sleep(0.0005)
            except OSError as e:
                if e.errno != errno.EAGAIN:
                    return
            try:
                self.sent += os.read(self.master, 4096)
            except (BlockingIOError, OSError):
                pass

    def polls(self):
        return bytes(self.sent).count(self.poll)


def xdo(display, *argv):
    subprocess.run(["xdotool", *argv], env=dict(os.environ, DISPLAY=display), check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


def set_address(display, pid, address):
    """Types the address into the window's address box, as an operator would."""
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)],
                         env=dict(os.environ, DISPLAY=display), check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=20).stdout.split()
    wid = out[-1]
    x, y = ADDRESS_XY
    xdo(display, "mousemove", "--window", wid, str(x), str(y), "click", "1")
    xdo(display, "key", "--window", wid, "ctrl+a")
    xdo(display, "type", "--window", wid, str(address))


def measure(program, seconds, pattern, display):
    body, address = parse_pattern(pattern)
    flood = Flood(body, address)
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
        env.pop("QT_QPA_PLATFORM", None)
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    proc = subprocess.Popen([program, flood.path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        if address != 1:
            set_address(display, proc.pid, address)
        flood.thread.start()
        time.sleep(1.0)
        rss_early = rss_mb(proc.pid)
        c0, p0, w0, t0 = cpu_ns(proc.pid), flood.polls(), flood.written, time.monotonic()
        time.sleep(seconds)
        c1, p1, w1, t1 = cpu_ns(proc.pid), flood.polls(), flood.written, time.monotonic()
        rss_late = rss_mb(proc.pid)
    finally:
        flood.stop = True
        proc.terminate()
        proc.wait()
    span = t1 - t0
    return {
        "cpu_ms_per_s": (c1 - c0) / 1e6 / span,
        "polls_per_s": (p1 - p0) / span,
        "kb_per_s": (w1 - w0) / 1024 / span,
        "rss_early": rss_early,
        "rss_late": rss_late,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--patterns", default=PATTERNS)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    patterns = args.patterns.split()
    xvfb, display = None, None
    if any(parse_pattern(p)[1] != 1 for p in patterns):
        xvfb, display = start_xvfb()
    try:
        print(f"kestrune flood benchmark, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
              f"{args.seconds:g} s each, {'Xvfb' if display else 'offscreen'}, one at a time")
        print()
        print("| pattern | program | CPU ms per second | polls sent per second | flood taken, KB/s "
              "| RSS early / late (MB) |")
        print("|---|---|---|---|---|---|")
        for pattern in patterns:
            for program in args.programs:
                label, _, path = program.rpartition("=")
                r = measure(path, args.seconds, pattern, display)
                print(f"| {pattern} | {label or path} | {r['cpu_ms_per_s']:.1f} | {r['polls_per_s']:.1f} "
                      f"| {r['kb_per_s']:.0f} | {r['rss_early']:.1f} / {r['rss_late']:.1f} |")
                sys.stdout.flush()
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


if __name__ == "__main__":
    main()
