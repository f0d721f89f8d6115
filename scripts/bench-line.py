#!/usr/bin/env python3
"""The window against a drive that is slow or uneven to answer, measured on
the line: for each timing build given (-DKESTRUNE_TIMING=ON), side by side in
one run, each on a simulated drive of its own behind a relay that stamps
every byte:

- how many request bytes went out while an answer was on the wire (on a
  two-wire RS-485 bus both frames are then lost), and how many requests
  began less than 3.5 characters after an answer's last byte;
- polls sent and answers decoded per second, and the answers that went on
  the wire and were never decoded;
- the time from an answer's last byte to the window's decode of it, median
  and p99, and the wake-ups of the window's main thread per answered poll.

    scripts/bench-line.py [--seconds N] [--turnaround MS|MIN-MAX] PROGRAM [PROGRAM ...]

--turnaround is the simulator's: a fixed wait before each answer, or one
drawn afresh for each answer between MIN and MAX.

The windows run offscreen at their default read cycle, 0.05 s. Prints
figures only; it never fails on them.
"""

import argparse
import multiprocessing
import os
import select
import signal
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import crc16, cpu_ns, decode_latencies, decode_stamps, median, open_raw, p99, wakeups  # noqa: E402  the same readings as scripts/bench

# One character at 19200 baud, 8N1, and the silence Modbus RTU asks for
# between frames.
CHAR_NS = 10 * 1_000_000_000 // 19200
QUIET_NS = 35 * CHAR_NS // 10
# Answer bytes closer than this belong to one answer (the relay itself may
# read late on a busy machine; answers here are tens of ms apart).
GAP_NS = 8_000_000


def relay_main(lines, log_path):
    """lines: (name, tool_master_fd, drive_fd). Forwards at once and logs
    `req NAME T BYTES` for every read from the tool and `ans NAME FIRST LAST`
    for every good answer, with FIRST and LAST the stamps of its first and
    last byte. Runs until killed."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    log = open(log_path, "w", buffering=1)
    route = {}
    for name, master, drive in lines:
        route[master] = (name, "req", drive)
        route[drive] = (name, "ans", master)
    buf = {name: bytearray() for name, _, _ in lines}
    first = {name: 0 for name, _, _ in lines}
    last = {name: 0 for name, _, _ in lines}
    poller = select.poll()
    for fd in route:
        poller.register(fd, select.POLLIN)
    while True:
        for fd, _ in poller.poll():
            name, kind, peer = route[fd]
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                continue
            now = time.monotonic_ns()
            os.write(peer, data)
            if kind == "req":
                log.write(f"req {name} {now} {len(data)}\n")
                continue
            b = buf[name]
            if now - last[name] > GAP_NS:
                b.clear()
            if not b:
                first[name] = now - (len(data) - 1) * CHAR_NS
            last[name] = now
            b += data
            while len(b) >= 3:
                need = 5 + b[2] if b[1] == 3 else 8
                if len(b) < need:
                    break
                frame = bytes(b[:need])
                del b[:need]
                if frame[1] == 3 and crc16(frame[:-2]) == frame[-2] | frame[-1] << 8:
                    log.write(f"ans {name} {first[name]} {now}\n")
                first[name] = now


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--turnaround", default="0")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sim = os.path.join(top, "build", "kestrune-drive-sim")
    work = subprocess.check_output(["mktemp", "-d"], text=True).strip()
    sims, windows, relay = [], [], None
    try:
        lines = []
        for i, program in enumerate(args.programs):
            name = f"p{i}"
            link = os.path.join(work, f"drive-{name}")
            s = subprocess.Popen([sim, "--link", link, "--turnaround", args.turnaround, "--seed", str(i + 1)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            sims.append(s)
            if "serving" not in s.stdout.readline():
                raise RuntimeError("the drive simulator did not start")
            master, slave = os.openpty()
            tty.setraw(slave)
            lines.append((name, master, open_raw(link), slave))
        log_path = os.path.join(work, "line.log")
        relay = multiprocessing.get_context("fork").Process(
            target=relay_main, args=([(n, m, d) for n, m, d, _ in lines], log_path), daemon=True)
        relay.start()

        for (name, _, _, slave), program in zip(lines, args.programs):
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", KESTRUNE_COM1=os.ttyname(slave))
            err = open(os.path.join(work, f"{name}.timing"), "w")
            windows.append(subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=err))

        time.sleep(3)
        t1 = time.monotonic_ns()
        before = [(cpu_ns(w.pid), wakeups(w.pid)) for w in windows]
        time.sleep(args.seconds)
        t2 = time.monotonic_ns()
        after = [(cpu_ns(w.pid), wakeups(w.pid)) for w in windows]
        time.sleep(0.3)

        reqs, answers = {}, {}
        with open(log_path) as f:
            for line in f:
                kind, name, a, b = line.split()
                if kind == "req":
                    reqs.setdefault(name, []).append((int(a), int(b)))
                else:
                    answers.setdefault(name, []).append((int(a), int(b)))

        span = (t2 - t1) / 1e9
        print(f"kestrune on a slow drive, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
              f"{args.seconds:g} s side by side, 0.05 s read cycle, turnaround {args.turnaround} ms")
        print()
        print("| program | polls / s | answers decoded / on the wire | request bytes over an answer "
              "| requests < 3.5 chars after an answer | last answer byte to decode: median | p99 "
              "| wake-ups per answered poll | CPU ms per answered poll |")
        print("|---|---|---|---|---|---|---|---|---|")
        for i, (name, program) in enumerate(zip([n for n, *_ in lines], args.programs)):
            rq = [(t, n) for t, n in reqs.get(name, []) if t1 < t <= t2]
            an = [(a, b) for a, b in answers.get(name, []) if t1 < b <= t2]
            over = close = 0
            for t, n in rq:
                for a, b in an:
                    # On a real wire the request's bytes follow one another at
                    # the line's rate, and an answer holds the line from its
                    # first start bit to its last stop bit. An answer that
                    # begins after the request's first byte is its own (a pty
                    # delivers the request at once; a wire would not).
                    if a < t:
                        over += sum(1 for k in range(n) if t + k * CHAR_NS < b)
                    if b <= t < b + QUIET_NS:
                        close += 1
            lat = decode_latencies([b for _, b in an], decode_stamps(os.path.join(work, f"{name}.timing")))
            woke = sum(after[i][1]) - sum(before[i][1])
            cpu = (after[i][0] - before[i][0]) / 1e6
            n = len(an)
            print(f"| {program} | {len(rq) / span:.1f} | {len(lat)} / {n} | {over} | {close} "
                  f"| {median(lat):.1f} ms | {p99(lat):.1f} ms | {woke / n if n else float('nan'):.2f} "
                  f"| {cpu / n if n else float('nan'):.3f} |")
    finally:
        for w in windows:
            w.terminate()
        for w in windows:
            try:
                w.wait(5)
            except subprocess.TimeoutExpired:
                w.kill()
        if relay:
            relay.terminate()
            relay.join()
        for s in sims:
            s.terminate()
            s.wait()
        if not os.environ.get("KESTRUNE_BENCH_KEEP"):
            subprocess.run(["rm", "-rf", work])
        else:
            print(work, file=sys.stderr)


if __name__ == "__main__":
    main()
