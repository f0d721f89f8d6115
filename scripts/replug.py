#!/usr/bin/env python3
"""The window against a drive whose adapter is pulled and plugged back (the
simulator's --unplug: the line hangs up, its link goes, and a new line comes
up at the same path), in real time. For each return of the device: how long
until the window had reopened it by itself, until its first poll went out,
and until its first answer was decoded; then the trace's accounting of every
byte read (scripts/trace-check.py).

    scripts/replug.py [--build DIR] [--away S [S ...]]

One run for each time away, all at once; the window runs offscreen at its
design read cycle, 0.05 s. Prints figures only; it never fails on them.
"""

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from importlib import import_module  # noqa: E402

trace_check = import_module("trace-check")


def trace_events(path):
    """(epoch seconds, event) for every line of a trace written to a file."""
    events = []
    start = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            seconds, event = float(line[:12]), line.rstrip("\n")[13:]
            if event.startswith("trace started "):
                start = datetime.datetime.fromisoformat(event[len("trace started "):]).timestamp() - seconds
            elif start is not None:
                events.append((start + seconds, event))
    return events


def run(build, work, away):
    """One run: the device goes away once, for `away` seconds, 2 s after the
    simulator is ready; returns (reopened, first poll, first answer) in
    seconds after its return, or None, and the trace's path."""
    link, answers, trace = (os.path.join(work, n) for n in ("drive", "answers.log", "trace.log"))
    sim = subprocess.Popen([os.path.join(build, "kestrune-drive-sim"), "--link", link, "--answer-log", answers,
                            "--unplug", str(away), "--fault-at", "2"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
    sim.stdout.readline()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    tool = subprocess.Popen([os.path.join(build, "kestrune"), "--trace=" + trace, link], env=env,
                            stderr=subprocess.DEVNULL)
    return sim, tool, answers, trace


def delays(answers, trace):
    back = None
    with open(answers) as f:
        for line in f:
            if line.rstrip().endswith(" event replug"):
                back = float(line.split()[0])
    if back is None:
        return None
    after = [(t, e) for t, e in trace_events(trace) if t >= back]
    reopened = next((t for t, e in after if e.endswith(": reopened: the device is back")), None)
    if reopened is None:
        return None
    poll = next((t for t, e in after if t >= reopened and e.startswith("tx poll ")), None)
    decoded = next((t for t, e in after if t >= reopened and e.startswith("frame decoded")), None)
    if poll is None or decoded is None:
        return None
    return reopened - back, poll - back, decoded - back


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(top, "build"))
    # Away times a tenth of a second apart meet the window's looks for the
    # device at every point of their period.
    parser.add_argument("--away", type=float, nargs="+", default=[1.0 + 0.1 * i for i in range(10)],
                        help="seconds the device stays away, one run each, all at once")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as top_work:
        runs = []
        for i, away in enumerate(args.away):
            work = os.path.join(top_work, str(i))
            os.mkdir(work)
            runs.append((away,) + run(args.build, work, away))
        time.sleep(2 + max(args.away) + 2)
        rows = []
        for away, sim, tool, answers, trace in runs:
            tool.terminate()
            tool.wait()
            sim.terminate()
            sim.wait()
            row = delays(answers, trace)
            print(f"away {away:.1f} s: " + ("not polling again" if row is None else
                                            "reopened %.0f ms, first poll %.0f ms, first answer %.0f ms after "
                                            "the return" % tuple(v * 1000 for v in row)))
            if row:
                rows.append(row)
            trace_check.check(trace)

        print(f"\n{len(args.away)} runs, {len(rows)} polling again by themselves (the window's read cycle 0.05 s)")
        if rows:
            print("| After the device's return | min (ms) | median (ms) | max (ms) |")
            print("|---|---|---|---|")
            for name, column in (("reopened", 0), ("first poll sent", 1), ("first answer decoded", 2)):
                values = [row[column] * 1000 for row in rows]
                print(f"| {name} | {min(values):.0f} | {statistics.median(values):.0f} | {max(values):.0f} |")


if __name__ == "__main__":
    main()
