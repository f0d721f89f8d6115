#!/usr/bin/env python3
"""The window polling the simulated drive at 0.05 s over the serial line and
over the network, side by side in one run: on a pseudo-terminal at 19200
baud, behind Modbus TCP, and behind RTU over TCP, each on the loopback. For
each: the CPU and the main thread's wake-ups per decoded answer, and the
answers a second.

    scripts/bench-network.py [--build DIR] [--seconds N]
    scripts/bench-network.py --no-answer RATE [--build DIR] [--seconds N]

With --no-answer the simulator leaves that share of the polls unanswered
(behind Modbus TCP its gateway sends no reply for them), and each transport
runs windowless with a line trace: the polls sent, the answers that came,
the rows recorded, the answers traced late and not shown, and the answered
polls a second beside the serial line's.

Prints figures only; it never fails on them. The windows run offscreen, so
only the ratios within one run compare.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import cpu_ns, wakeups  # noqa: E402  the same readings as scripts/bench


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rows(path):
    try:
        with open(path, "rb") as f:
            return max(0, f.read().count(b"\n") - 1)  # the header
    except OSError:
        return 0


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warm-up", type=float, default=3)
    parser.add_argument("--no-answer", type=float)
    args = parser.parse_args()
    sim = os.path.join(args.build, "kestrune-drive-sim")
    tool = os.path.join(args.build, "kestrune")
    if args.no_answer is not None:
        return lossy(args, sim, tool)

    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        env.pop("KESTRUNE_COM1", None)
        procs = []
        runs = []
        try:
            for name, where in (("serial line", "link"), ("Modbus TCP", "tcp"), ("RTU over TCP", "rtu+tcp")):
                if where == "link":
                    device = os.path.join(work, "drive")
                    sim_args = ["--link", device]
                else:
                    device = f"{where}://127.0.0.1:{free_port()}"
                    sim_args = ["--listen", device]
                drive = subprocess.Popen([sim, *sim_args], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                procs.append(drive)
                drive.stdout.readline()
                record = os.path.join(work, f"{where}.csv")
                window = subprocess.Popen([tool, "--record", record, device], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(window)
                runs.append({"name": name, "pid": window.pid, "record": record})
            time.sleep(args.warm_up)
            for r in runs:
                r["cpu0"], r["wake0"], r["rows0"] = cpu_ns(r["pid"]), sum(wakeups(r["pid"])), rows(r["record"])
            t0 = time.monotonic()
            time.sleep(args.seconds)
            elapsed = time.monotonic() - t0
            for r in runs:
                r["cpu"] = cpu_ns(r["pid"]) - r["cpu0"]
                r["wake"] = sum(wakeups(r["pid"])) - r["wake0"]
                r["answers"] = rows(r["record"]) - r["rows0"]
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                p.wait(5)

    print(f"`scripts/bench-network.py --seconds {args.seconds:g}`, {time.strftime('%Y-%m-%d')}, "
          f"{os.cpu_count()} cores, offscreen, read cycle 0.05 s")
    print()
    print("| transport | decoded answers a second | CPU per answer | wake-ups per answer | CPU / serial line |")
    print("|---|---|---|---|---|")
    base = runs[0]["cpu"] / max(1, runs[0]["answers"])
    for r in runs:
        per = r["cpu"] / max(1, r["answers"])
        print(f"| {r['name']} | {r['answers'] / elapsed:.1f} | {per / 1e6:.3f} ms | "
              f"{r['wake'] / max(1, r['answers']):.1f} | {per / base:.2f}x |")


def trace_counts(path):
    """Polls sent, answers judged, and answers traced late, from a line trace."""
    polls = answers = late = 0
    with open(path, "rb") as f:
        for line in f:
            event = line[13:]
            if event.startswith(b"tx poll") and b"(not sent" not in event:
                polls += 1
            elif event.startswith(b"frame decoded"):
                answers += 1
            elif event.startswith(b"late: ") or b"(late: " in event:
                late += 1
    return polls, answers, late


def lossy(args, sim, tool):
    seconds = f"{args.seconds:g}"
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        env.pop("KESTRUNE_COM1", None)
        drives = []
        runs = []
        try:
            for name, where in (("serial (pty)", "link"), ("Modbus TCP", "tcp"), ("RTU over TCP", "rtu+tcp")):
                loss = ["--no-answer", f"{args.no_answer:g}"]
                if where == "link":
                    device = os.path.join(work, "drive")
                    sim_args = ["--link", device]
                else:
                    device = f"{where}://127.0.0.1:{free_port()}"
                    sim_args = ["--listen", device] + (["--gateway"] if where == "tcp" else [])
                drive = subprocess.Popen([sim, *sim_args, *loss], env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL)
                drives.append(drive)
                drive.stdout.readline()
                record = os.path.join(work, f"{where}.csv")
                trace = os.path.join(work, f"{where}.log")
                window = subprocess.Popen([tool, "--no-window", device, "--cycle", "0.05", "--duration", seconds,
                                           "--record", record, f"--trace={trace}"],
                                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                runs.append({"name": name, "job": window, "record": record, "trace": trace})
            for r in runs:
                r["job"].wait(args.seconds + 30)
                r["polls"], r["answers"], r["late"] = trace_counts(r["trace"])
                r["rows"] = rows(r["record"])
        finally:
            for p in drives:
                p.terminate()
            for p in drives:
                p.wait(5)

    print(f"`scripts/bench-network.py --no-answer {args.no_answer:g} --seconds {seconds}`, "
          f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, windowless, read cycle 0.05 s, side by side")
    print()
    print("| transport | polls sent | answers came | recorded | traced late, not shown "
          "| answered polls a second | / serial line |")
    print("|---|---|---|---|---|---|---|")
    base = max(1, runs[0]["rows"])
    for r in runs:
        print(f"| {r['name']} | {r['polls']} | {r['answers']} | {r['rows']} | {r['late']} | "
              f"{r['rows'] / args.seconds:.1f} | {100 * r['rows'] / base:.0f} % |")


if __name__ == "__main__":
    main()
