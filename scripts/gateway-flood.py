#!/usr/bin/env python3
"""How old the rows are that the tool records behind a faulty RTU-over-TCP
gateway, and how its memory grows, for each kind of fault, side by side.

The peer answers every poll for address 1 with the 26 registers, three of
which carry the moment it took the poll (ms since the peer started); the
answers it holds back from before (buffered on connect) carry a moment long
past. A row's age is its recorded time less that moment: for a value that
came to the poll it answers, the round trip.

    scripts/gateway-flood.py [--build DIR] [--seconds N] [--cycle S] [CASE ...]

Cases: buffered (300 answers queued on each new connection, the connection
dropped every 3 s), burst (64 KB of garbage before every 20th answer), flood
(1 MB/s of garbage in 64 KB chunks, each answer spliced in as its poll
comes), unthrottled (garbage as fast as the tool takes it), slow (every
answer 130 ms late). Prints figures only; it never fails on them.
"""

import argparse
import csv
import os
import queue
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import crc16, rss_mb  # noqa: E402  the same readings as scripts/bench

CASES = ("buffered", "burst", "flood", "unthrottled", "slow")
POLL_LENGTH = 8
REGISTERS = 26
CHUNK = 64 * 1024
SLOW_MS = 130


def answer(stamp_ms):
    regs = [0] * REGISTERS
    stamp = int(stamp_ms) & 0xFFFFFFFFFFFF
    # Registers 5..7 are the speed loop's gains: numbers the window shows as
    # they are, and none of the status.
    regs[5], regs[6], regs[7] = stamp >> 32, (stamp >> 16) & 0xFFFF, stamp & 0xFFFF
    body = bytes([1, 3, 2 * REGISTERS]) + b"".join(r.to_bytes(2, "big") for r in regs)
    crc = crc16(body)
    return body + bytes([crc & 0xFF, crc >> 8])


def garbage(n, rng):
    # Address 0xFE never polled: no run of it can pass for an answer.
    data = bytearray(rng.randbytes(n))
    data[::7] = b"\xfe" * len(data[::7])
    return bytes(data)


class Peer:
    def __init__(self, case):
        self.case = case
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.start = time.time()
        self.stop = False
        self.polls = 0
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def now_ms(self):
        return (time.time() - self.start) * 1000

    def serve(self):
        self.server.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.server.accept()
            except socket.timeout:
                continue
            self.connections += 1
            self.connection(conn)

    def connection(self, conn):
        rng = random.Random(self.connections)
        out = queue.Queue()
        closed = threading.Event()
        began = time.time()

        def writer():
            pending = b""
            next_chunk = time.time()
            try:
                while not closed.is_set() and not self.stop:
                    try:
                        timeout = 0.001 if self.case == "unthrottled" else max(0.0, min(0.05, next_chunk - time.time()))
                        pending += out.get(timeout=timeout)
                    except queue.Empty:
                        pass
                    if self.case == "flood" and time.time() >= next_chunk:
                        pending += garbage(CHUNK, rng)
                        next_chunk += CHUNK / 1e6
                    elif self.case == "unthrottled" and out.empty():
                        pending += garbage(CHUNK, rng)
                    if pending:
                        conn.sendall(pending)
                        pending = b""
            except OSError:
                pass
            closed.set()

        if self.case == "buffered":
            out.put(b"".join(answer(0) for _ in range(300)))
        threading.Thread(target=writer, daemon=True).start()
        conn.settimeout(0.05)
        held = b""
        try:
            while not closed.is_set() and not self.stop:
                if self.case == "buffered" and time.time() - began > 3:
                    break
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                if not data:
                    break
                held += data
                while len(held) >= POLL_LENGTH:
                    poll, held = held[:POLL_LENGTH], held[POLL_LENGTH:]
                    if poll[0] != 1 or poll[1] != 3:
                        held = b""
                        break
                    self.polls += 1
                    reply = answer(self.now_ms())
                    if self.case == "burst" and self.polls % 20 == 0:
                        reply = garbage(CHUNK, rng) + reply
                    if self.case == "slow":
                        threading.Timer(SLOW_MS / 1000, out.put, (reply,)).start()
                    else:
                        out.put(reply)
        except OSError:
            pass
        closed.set()
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def run(args, case, work):
    peer = Peer(case)
    rows_path = os.path.join(work, f"{case}.csv")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    tool = subprocess.Popen(
        [os.path.join(args.build, "kestrune"), "--no-window", f"rtu+tcp://127.0.0.1:{peer.port}",
         "--duration", str(args.seconds), "--record", rows_path, "--cycle", str(args.cycle)],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rss = []
    t0 = time.time()
    while tool.poll() is None:
        try:
            rss.append((time.time() - t0, rss_mb(tool.pid)))
        except OSError:
            break
        time.sleep(0.25)
    tool.wait()
    peer.stop = True
    ages = []
    if os.path.exists(rows_path):
        with open(rows_path, encoding="utf-8-sig") as f:
            reader = csv.reader(f)
            header = next(reader, [])
            first_reg = header.index("reg 0")
            for row in reader:
                when = time.mktime(time.strptime(row[0][:19], "%Y-%m-%d %H:%M:%S")) + int(row[0][20:23]) / 1000
                hi, mid, lo = (int(row[first_reg + k]) for k in (5, 6, 7))
                stamp = (hi << 32 | mid << 16 | lo) / 1000 + peer.start
                ages.append((when - stamp) * 1000)
    return peer, ages, rss


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--cycle", type=float, default=0.05)
    parser.add_argument("cases", nargs="*", default=list(CASES))
    args = parser.parse_args()
    # One read cycle plus the round trip (a few ms on the loopback, 130 ms
    # for the slow gateway) is as old as a fresh value gets.
    print("| case | polls answered | rows | rows older than a cycle and the round trip | median age (ms) "
          "| oldest (ms) | RSS at 1 s (MB) | RSS at end (MB) |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        for case in args.cases:
            peer, ages, rss = run(args, case, work)
            ages.sort()
            early = next((mb for t, mb in rss if t >= 1), rss[0][1] if rss else 0)
            late = next((mb for _, mb in reversed(rss) if mb > 0), 0)
            bound_ms = args.cycle * 1000 + (SLOW_MS if case == "slow" else 0) + 20
            old = sum(1 for a in ages if a > bound_ms)
            median = ages[len(ages) // 2] if ages else float("nan")
            oldest = ages[-1] if ages else float("nan")
            print(f"| {case} | {peer.polls} | {len(ages)} | {old} | {median:.1f} | {oldest:.1f} | {early:.1f} | {late:.1f} |")
    print(f"\n    scripts/gateway-flood.py --build {os.path.relpath(args.build, top)} --seconds {args.seconds:g} "
          f"--cycle {args.cycle:g} {' '.join(args.cases)}")


if __name__ == "__main__":
    main()
