#!/usr/bin/env python3
"""How soon each answer reaches the labels after its last byte: for each
program given (a build with KESTRUNE_TIMING, which stamps every decoded
answer on standard error), side by side in one run, against a simulated
drive that hands its answers on as a USB adapter or a network serial server
does. A relay between the program and its drive forwards every byte at once
and stamps the last byte of every good answer.

    scripts/decode-latency.py [--seconds N] [--faults "burst-20 chunks-25"] [LABEL=]PROGRAM ...

Faults: none, burst-N (--burst N), chunks-N (--chunks N). The window runs
at the read cycle its layout starts with, 0.05 s. Prints figures only; it
never fails on them.
"""

import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import crc16, decode_latencies, decode_stamps, median, open_raw, p99  # noqa: E402  the same helpers as scripts/bench

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "kestrune-drive-sim")


def sim_options(fault):
    if fault == "none":
        return []
    kind, ms = fault.rsplit("-", 1)
    return [f"--{kind}", ms]


class Cell:
    """A program, its simulated drive with one fault, and the relay between."""

    def __init__(self, program, fault, work, index):
        # LABEL=PROGRAM names a program in the table.
        self.label, _, program = program.rpartition("=")
        self.label = self.label or program
        self.program, self.fault = program, fault
        link = os.path.join(work, f"drive{index}")
        self.sim = subprocess.Popen([SIM, "--link", link] + sim_options(fault), stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        if "serving" not in self.sim.stdout.readline():
            raise RuntimeError("drive simulator did not start")
        self.drive = open_raw(link)
        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self.slave)
        tty.setraw(self.slave)
        self.answers = []  # monotonic ns of each good answer's last byte, as forwarded
        self.stop = False
        self.thread = threading.Thread(target=self.relay, daemon=True)
        self.thread.start()
        self.log = open(os.path.join(work, f"timing{index}.log"), "w")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.proc = subprocess.Popen([program, self.path], env=env, stdout=subprocess.DEVNULL, stderr=self.log)

    def relay(self):
        buf = bytearray()
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        poller.register(self.drive, select.POLLIN)
        while not self.stop:
            for fd, _ in poller.poll(100):
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    continue
                if fd == self.master:
                    os.write(self.drive, data)
                    continue
                # Stamped before it is handed on: a window that reads at once
                # may decode it before a stamp taken after the write.
                now = time.monotonic_ns()
                os.write(self.master, data)
                # The simulator's answers come clean: frames by their length.
                buf += data
                while len(buf) >= 3:
                    need = 5 + buf[2] if buf[1] == 3 else 5 if buf[1] & 0x80 else 8
                    if len(buf) < need:
                        break
                    frame = bytes(buf[:need])
                    del buf[:need]
                    if frame[1] == 3 and crc16(frame[:-2]) == frame[-2] | frame[-1] << 8:
                        self.answers.append(now)

    def finish(self, t1, t2):
        self.proc.terminate()
        self.proc.wait()
        self.stop = True
        self.thread.join()
        self.sim.terminate()
        self.sim.wait()
        self.log.close()
        answers = [t for t in self.answers if t1 < t <= t2]
        return answers, decode_latencies(answers, decode_stamps(self.log.name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=25)
    parser.add_argument("--faults", default="burst-20 chunks-25 burst-16 burst-12 none")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    faults = args.faults.split()
    with tempfile.TemporaryDirectory() as work:
        cells = [Cell(p, f, work, i) for i, (p, f) in enumerate((p, f) for f in faults for p in args.programs)]
        time.sleep(2.0)  # started, polling at its cycle
        t1 = time.monotonic_ns()
        time.sleep(args.seconds)
        t2 = time.monotonic_ns()
        results = [(c, *c.finish(t1, t2)) for c in cells]
    print(f"kestrune decode latency, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          f"{args.seconds:g} s each, 0.05 s read cycle, all cells at once")
    print()
    print("| program | fault | answers | decoded | last byte to labels, median (ms) | p99 | max "
          "| over 5 ms | over 30 ms |")
    print("|---|---|---|---|---|---|---|---|---|")
    for c, answers, lat in results:
        print(f"| {c.label} | {c.fault} | {len(answers)} | {len(lat)} | {median(lat):.1f} | {p99(lat):.1f} "
              f"| {max(lat) if lat else float('nan'):.1f} | {sum(1 for v in lat if v > 5)} "
              f"| {sum(1 for v in lat if v > 30)} |")


if __name__ == "__main__":
    main()
