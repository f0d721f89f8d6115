#!/usr/bin/env python3
"""The window on a line that floods: a pseudo-terminal written at full speed
with random bytes, as a virtual port or a runaway device does. For each
program given, side by side in one run: its CPU per second, its resident
memory early and late, and how many polls it still sent per second (the
read cycle is 0.05 s, so 20 a second means it kept its cycle).

    scripts/bench-flood.py [--seconds N] PROGRAM [PROGRAM ...]

Prints figures only; it never fails on them.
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
from bench import cpu_ns, rss_mb  # noqa: E402  the same readings as scripts/bench

POLL = bytes.fromhex("01 03 00 00 00 1A C4 01")


class Flood:
    """A pty whose master is written as fast as the kernel takes it, and read
    for the polls the program sends."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.stop = False
        self.written = 0
        self.sent = bytearray()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        rng = random.Random(7)
        chunk = bytes(rng.getrandbits(8) for _ in range(65536))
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
        return bytes(self.sent).count(POLL)


def measure(program, seconds):
    flood = Flood()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    proc = subprocess.Popen([program, flood.path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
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
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    print(f"kestrune flood benchmark, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          f"{args.seconds:g} s each, offscreen")
    print()
    print("| program | CPU ms per second | polls sent per second | flood taken, KB/s | RSS early / late (MB) |")
    print("|---|---|---|---|---|")
    for program in args.programs:
        r = measure(program, args.seconds)
        print(f"| {program} | {r['cpu_ms_per_s']:.1f} | {r['polls_per_s']:.1f} | {r['kb_per_s']:.0f} | "
              f"{r['rss_early']:.1f} / {r['rss_late']:.1f} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
