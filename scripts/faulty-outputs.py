#!/usr/bin/env python3
"""The window against outputs that cannot be written.

For each case the real tool (offscreen) polls kestrune-drive-sim with its
trace or recording sent somewhere that will not take it: a pipe whose
reader stops, a FIFO nobody reads, `head -5`, /dev/full, a full disk. The
simulator's own trace counts the polls that reach the drive. Each case
prints the polls a second over its last seconds, whether SIGTERM ended the
tool, how it ended, and the first thing it said on standard error.

  scripts/faulty-outputs.py [--build build] [--seconds 6] [--program PATH]

The Markdown table goes to standard output. The full-disk cases mount a small tmpfs and need root; they are left out
otherwise. A pipe's buffer is shrunk to one page, so that it fills within a
second instead of within a minute. "How" is how the tool ended: "exit 0"
is the orderly end; "signal SIGTERM" means the signal found it before its
event loop ran, stuck in a write.
"""

import argparse
import fcntl
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

F_SETPIPE_SZ = 1031
POLL = re.compile(rb"^ *(\d+\.\d+) rx 01 03 00 00 00 1A C4 01$", re.M)


def polls_in(sim_trace, since):
    with open(sim_trace, "rb") as f:
        times = [float(m.group(1)) for m in POLL.finditer(f.read())]
    return sum(1 for t in times if t >= since), (times[-1] if times else 0.0)


def small_pipe():
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
    return r, w


def fill(fd):
    """Fills a pipe or FIFO through fd, as a reader that stopped long ago leaves it."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def run_case(args, name, setup):
    work = tempfile.mkdtemp(prefix="kestrune-outputs-")
    link = os.path.join(work, "line")
    sim_trace = os.path.join(work, "sim.log")
    err_path = os.path.join(work, "stderr")
    sim = subprocess.Popen([os.path.join(args.build, "kestrune-drive-sim"), "--link", link, "--trace"],
                           stdout=subprocess.DEVNULL, stderr=open(sim_trace, "wb"))
    for _ in range(100):
        if os.path.exists(link):
            break
        time.sleep(0.05)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    case = setup(work, link, err_path)
    keep = case.get("keep", [])
    tool = subprocess.Popen([args.program] + case["args"], env=env, stdout=case.get("stdout", subprocess.DEVNULL),
                            stderr=case.get("stderr", open(err_path, "wb")), pass_fds=case.get("pass_fds", ()))
    for fd in case.get("close_after_start", []):
        os.close(fd)
    time.sleep(args.seconds)
    _, sim_now = polls_in(sim_trace, 0)
    window = 3.0
    recent, last = polls_in(sim_trace, sim_now - window)
    early = tool.poll() is not None
    tool.send_signal(signal.SIGTERM)
    try:
        code = tool.wait(timeout=5)
        ended = "ended before" if early else "yes"
        how = f"exit {code}" if code >= 0 else f"signal {signal.Signals(-code).name}"
    except subprocess.TimeoutExpired:
        ended = "no"
        tool.kill()
        code = tool.wait()
        how = "killed"
    sim.terminate()
    sim.wait()
    said = ""
    if os.path.exists(err_path):
        with open(err_path, "rb") as f:
            lines = [l for l in f.read().decode(errors="replace").splitlines() if l.startswith("kestrune:")]
        said = lines[0] if lines else ""
    said = case.get("said", lambda s: s)(said)
    for fd in keep:
        try:
            os.close(fd)
        except OSError:
            pass
    for fn in case.get("cleanup", []):
        fn()
    print(f"| {name} | {recent / window:.1f} | {ended} | {how} | {said} |", flush=True)


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(top, "build"))
    p.add_argument("--program", default=None)
    p.add_argument("--seconds", type=float, default=6.0)
    args = p.parse_args()
    args.program = args.program or os.path.join(args.build, "kestrune")

    def trace_file(work, link, err):
        return {"args": ["--trace=" + os.path.join(work, "line.log"), link]}

    def stopped_reader(work, link, err):
        r, w = small_pipe()
        return {"args": ["--trace", link], "stdout": w, "stderr": w, "keep": [r], "close_after_start": [w],
                "said": lambda s: "(standard error is the pipe)"}

    def head5(work, link, err):
        head = subprocess.Popen(["head", "-5"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        w = head.stdin
        return {"args": ["--trace", link], "stdout": w, "stderr": w,
                "cleanup": [head.wait], "said": lambda s: "(standard error is the pipe)"}

    def stopped_terminal(work, link, err):
        master, slave = pty.openpty()
        os.write(master, b"\x13")  # Ctrl-S: the terminal stops taking output
        return {"args": ["--trace", link], "stdout": slave, "stderr": slave, "keep": [master, slave],
                "said": lambda s: "(standard error is the terminal)"}

    def fifo(option):
        def setup(work, link, err):
            path = os.path.join(work, "fifo")
            os.mkfifo(path)
            value = ["--trace=" + path] if option == "trace" else ["--record", path]
            return {"args": value + [link]}
        return setup

    def fifo_stopped_reader(work, link, err):
        path = os.path.join(work, "fifo")
        os.mkfifo(path)
        r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        w = os.open(path, os.O_WRONLY)
        fcntl.fcntl(w, F_SETPIPE_SZ, 4096)
        fill(w)
        os.close(w)
        return {"args": ["--trace=" + path, link], "keep": [r]}

    def dev_full(work, link, err):
        return {"args": ["--trace=/dev/full", link]}

    def full_disk(option):
        def setup(work, link, err):
            disk = os.path.join(work, "disk")
            os.mkdir(disk)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk], check=True)
            path = os.path.join(disk, "run.csv" if option == "record" else "line.log")
            value = ["--record", path] if option == "record" else ["--trace=" + path]
            return {"args": value + [link], "cleanup": [lambda: subprocess.run(["umount", disk])]}
        return setup

    print("| Output | Polls a second, last 3 s | Ended by SIGTERM | How | What standard error said |")
    print("|---|---|---|---|---|")
    run_case(args, "--trace=FILE (for comparison)", trace_file)
    run_case(args, "--trace 2>&1 into a pipe whose reader stopped", stopped_reader)
    run_case(args, "--trace 2>&1 \\| head -5", head5)
    run_case(args, "--trace on a terminal held by Ctrl-S", stopped_terminal)
    run_case(args, "--trace=FIFO, no reader", fifo("trace"))
    run_case(args, "--record FIFO, no reader", fifo("record"))
    run_case(args, "--trace=FIFO, reader stopped", fifo_stopped_reader)
    run_case(args, "--trace=/dev/full", dev_full)
    if os.geteuid() == 0:
        run_case(args, "--record on a disk that fills up", full_disk("record"))
        run_case(args, "--trace=FILE on a disk that fills up", full_disk("trace"))
    else:
        print("(full-disk cases need root to mount a small tmpfs)", file=sys.stderr)


if __name__ == "__main__":
    main()
