#!/usr/bin/env python3
"""How old the values are that the window shows after a drive with a
request queue stalls for 3 s at the 0.05 s read cycle, over the serial line
and behind RTU over TCP, side by side in one run.

The simulator (--queued) answers every request it was sent, in order, so
the k-th answer in the tool's trace is the answer to its k-th request sent;
each answer shown is timed against its request. Prints, per transport: the
oldest request behind a value shown after the drive answered again, how
long after that values older than two read cycles were still shown, and
how soon the first value from a request of the last two read cycles came.

    scripts/stall-staleness.py [--build DIR] [--runs N]

Prints figures only; it never fails on them.
"""

import argparse
import os
import socket
import subprocess
import tempfile
import time

# One of these per answer the drive sent; an answer cut short in the pile
# is its "frame incomplete", with the rest of it as line noise.
ANSWERS = ("frame decoded", "frame acknowledges the write", "frame exception", "frame CRC mismatch",
           "frame incomplete")
CYCLE_S = 0.05


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(trace_path):
    sent = []       # request times
    answers = []    # (time, shown)
    lines = [l.rstrip("\n") for l in open(trace_path, encoding="utf-8", errors="replace")]
    events = []
    for line in lines:
        try:
            events.append((float(line[:12]), line[13:]))
        except ValueError:
            continue
    for i, (t, event) in enumerate(events):
        if event.startswith("tx ") and "(not sent" not in event:
            sent.append(t)
        elif event.startswith(ANSWERS):
            late = i + 1 < len(events) and events[i + 1][1].startswith("late: ")
            answers.append((t, event.startswith("frame decoded") and not late))
    # The drive answers again: the first answer after the longest silence.
    gaps = [(answers[k][0] - answers[k - 1][0], k) for k in range(1, len(answers))]
    _, resumed = max(gaps)
    t_resumed = answers[resumed][0]
    oldest = 0.0
    stale_until = t_resumed
    first_fresh = None
    for k in range(resumed, min(len(answers), len(sent))):
        t, shown = answers[k]
        if not shown:
            continue
        age = t - sent[k]
        oldest = max(oldest, age)
        if age > 2 * CYCLE_S + 0.01:
            stale_until = t
        elif first_fresh is None:
            first_fresh = t
    return oldest, stale_until - t_resumed, (first_fresh - t_resumed) if first_fresh else float("nan")


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", help="keep the traces in this folder")
    args = parser.parse_args()
    sim = os.path.join(args.build, "kestrune-drive-sim")
    tool = os.path.join(args.build, "kestrune")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("KESTRUNE_COM1", None)
    results = {"serial line": [], "RTU over TCP": []}
    with tempfile.TemporaryDirectory() as temporary:
        work = args.keep or temporary
        os.makedirs(work, exist_ok=True)
        for run in range(args.runs):
            procs = []
            traces = {}
            try:
                for name in results:
                    if name == "serial line":
                        device = os.path.join(work, f"drive{run}")
                        where = ["--link", device]
                    else:
                        device = f"rtu+tcp://127.0.0.1:{free_port()}"
                        where = ["--listen", device]
                    drive = subprocess.Popen([sim, *where, "--stall", "3", "--fault-at", "3", "--queued"],
                                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    procs.append(drive)
                    drive.stdout.readline()
                    traces[name] = os.path.join(work, f"{run}-{name}.log")
                    procs.append(subprocess.Popen([tool, f"--trace={traces[name]}", device], env=env,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                time.sleep(12)
            finally:
                for p in reversed(procs):
                    p.terminate()
                    p.wait(5)
            for name, path in traces.items():
                results[name].append(measure(path))

    print(f"`scripts/stall-staleness.py --runs {args.runs}`, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          "read cycle 0.05 s, a 3 s stall of a drive with a request queue (worst of the runs)")
    print()
    print("| transport | oldest request behind a value shown after the drive answers again | "
          "values older than two read cycles shown for | first value from the last two read cycles after |")
    print("|---|---|---|---|")
    for name, rows in results.items():
        print(f"| {name} | {max(r[0] for r in rows):.2f} s | {max(r[1] for r in rows):.2f} s | "
              f"{max(r[2] for r in rows) * 1000:.0f} ms |")


if __name__ == "__main__":
    main()
