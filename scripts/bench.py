#!/usr/bin/env python3
"""Side-by-side benchmark of the window, the floor program and mbpoll.

Started by scripts/bench, which installs what this needs and builds. Every
master gets its own simulated drive; a relay process sits on each line
between the master and its drive, forwards every byte at once and stamps
the first byte of every request and the last byte of every good answer, so
answers are counted on the line and not by the program under test.
"""

import argparse
import multiprocessing
import os
import select
import signal
import statistics
import subprocess
import sys
import threading
import time
import tty
import termios

CYCLES_MS = [50, 100, 200, 500]
# Centre of each read-cycle option button in window pixels (from the .ui:
# "Modbus Read" at 368,456, "Read cycle" at 8,72 inside it).
OPTION_XY = {50: (390, 558), 100: (446, 559), 200: (390, 574), 500: (446, 574)}
WINDOW_W, WINDOW_H = 950, 613
# A fifth column holds the window with its port closed.
SCREEN = "4800x2000x24"
# The read cycle the window starts on (its first tick applies the option
# checked in the layout, 0.05 s); with its port closed the window has nothing
# else to do.
START_CYCLE_MS = 50
# A request starts after this much silence on the line.
GAP_NS = 5_000_000


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


# ---- the line relay ---------------------------------------------------------

def relay_main(lines, log_path):
    """lines: (name, tool_master_fd, drive_fd). Runs until killed."""
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    log = open(log_path, "w", buffering=1)
    route = {}
    for name, master, drive in lines:
        route[master] = (name, "req", drive)
        route[drive] = (name, "ans", master)
    answer = {name: bytearray() for name, _, _ in lines}
    last_ans = {name: 0 for name, _, _ in lines}
    last_req = {name: 0 for name, _, _ in lines}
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
            os.write(peer, data)
            now = time.monotonic_ns()
            if kind == "req":
                if now - last_req[name] > GAP_NS:
                    log.write(f"req {name} {now}\n")
                last_req[name] = now
                continue
            buf = answer[name]
            if now - last_ans[name] > GAP_NS:
                buf.clear()
            last_ans[name] = now
            buf += data
            while len(buf) >= 3:
                need = 5 + buf[2] if buf[1] == 3 else 8
                if len(buf) < need:
                    break
                frame = bytes(buf[:need])
                del buf[:need]
                if frame[1] == 3 and crc16(frame[:-2]) == frame[-2] | frame[-1] << 8:
                    log.write(f"ans {name} {now}\n")


def read_log(path):
    events = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                events.setdefault((parts[0], parts[1]), []).append(int(parts[2]))
    return events


# ---- processes -------------------------------------------------------------

def cpu_ns(pid):
    """CPU time of every thread of pid, in ns (schedstat is exact; stat counts 10 ms ticks)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def stat_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def wakeups(pid):
    """Context switches of pid's main thread: (voluntary, involuntary). A
    voluntary one is the thread going to sleep, for an event loop mostly its
    wait for the next timer or event; an involuntary one is a preemption."""
    counts = {}
    with open(f"/proc/{pid}/task/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                counts[key] = int(value)
    return counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"]


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class MapWatch:
    """Stamps every top-level window the X server maps, as xev reports it."""

    def __init__(self, display):
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "xev", "-display", display, "-root", "-event", "substructure"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.maps = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = False
        for line in self.proc.stdout:
            now = time.monotonic_ns()
            if line.startswith("MapNotify"):
                pending, stamp = True, now
            elif pending and "window" in line:
                pending = False
                wid = line.split("window")[1].split(",")[0].strip()
                if "override NO" in line:
                    with self.cond:
                        self.maps.append((stamp, wid))
                        self.cond.notify_all()

    def wait_after(self, t0, timeout=20):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for stamp, wid in self.maps:
                    if stamp > t0:
                        self.maps.remove((stamp, wid))
                        return stamp, wid
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no window was mapped")
                self.cond.wait(left)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


class Line:
    """A drive simulator and a fresh pseudo-terminal for the master, to be relayed."""

    def __init__(self, name, sim, work, sim_options=()):
        self.name = name
        link = os.path.join(work, f"drive-{name}")
        self.sim = subprocess.Popen([sim, "--link", link, *sim_options], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        ready = self.sim.stdout.readline()
        if "serving" not in ready:
            raise RuntimeError(f"drive simulator for {name} did not start")
        self.drive = open_raw(link)
        self.master, slave = os.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        # Held open so that the master never reads EOF between two programs.
        self.slave = slave

    def flush(self):
        termios.tcflush(self.slave, termios.TCIOFLUSH)

    def stop(self):
        self.sim.terminate()
        try:
            self.sim.wait(5)
        except subprocess.TimeoutExpired:
            self.sim.kill()


def free_display():
    for n in range(70, 200):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return n
    raise RuntimeError("no free X display number")


def start_xvfb():
    n = free_display()
    proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", SCREEN, "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return proc, f":{n}"
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("Xvfb did not start")


def median(values):
    return statistics.median(values) if values else float("nan")


def p99(values):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))]


def decode_stamps(path):
    """The monotonic ns of every decoded answer a timing build logged."""
    with open(path) as f:
        return [int(l.split()[2]) for l in f if l.startswith("kestrune-timing decoded")]


def decode_latencies(answers, decoded):
    """Milliseconds from each answer's last byte (monotonic ns, in order) to
    the first decode after it and before the next answer's; an answer with
    none there is not counted."""
    lat, j = [], 0
    for a, nxt in zip(answers, answers[1:] + [float("inf")]):
        while j < len(decoded) and decoded[j] < a:
            j += 1
        if j < len(decoded) and decoded[j] < nxt:
            lat.append((decoded[j] - a) / 1e6)
            j += 1
    return lat


# ---- the run ---------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--timing-build", required=True)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--work", required=True)
    # The simulator's --turnaround for every drive: MS, or MIN-MAX for one
    # that varies from answer to answer.
    parser.add_argument("--turnaround")
    # The floor program and the simulator from another build, so that two
    # trees' windows measured at once meet the same drive and the same floor.
    parser.add_argument("--peers-build")
    args = parser.parse_args()

    window = os.path.join(args.build, "kestrune")
    timing_window = os.path.join(args.timing_build, "kestrune")
    peers = args.peers_build or args.build
    floor = os.path.join(peers, "kestrune-bench-floor")
    sim = os.path.join(peers, "kestrune-drive-sim")
    work = args.work

    procs, lines = [], []
    xvfb = watch = relay = None
    try:
        xvfb, display = start_xvfb()
        watch = MapWatch(display)
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("WAYLAND_DISPLAY", None)
        # Each window gets its port from the line it is launched on, or from --port.
        env.pop("KESTRUNE_COM1", None)

        names = [f"{kind}{c}" for kind in ("window", "timing", "mbpoll") for c in CYCLES_MS] + ["start"]
        sim_options = ["--turnaround", args.turnaround] if args.turnaround else []
        lines = {name: Line(name, sim, work, sim_options) for name in names}
        log_path = os.path.join(work, "line.log")
        relay = multiprocessing.get_context("fork").Process(
            target=relay_main, args=([(l.name, l.master, l.drive) for l in lines.values()], log_path),
            daemon=True)
        relay.start()

        def launch(argv, line=None, stderr=subprocess.DEVNULL):
            e = dict(env)
            if line:
                e["KESTRUNE_COM1"] = lines[line].path
            t0 = time.monotonic_ns()
            p = subprocess.Popen(argv, env=e, stdout=subprocess.DEVNULL, stderr=stderr)
            procs.append(p)
            return p, t0

        def xdo(*argv):
            subprocess.run(["xdotool", *argv], env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def place(wid, col, row):
            xdo("windowmove", wid, str(col * (WINDOW_W + 10)), str(row * (WINDOW_H + 20)))

        def select_cycle(wid, cycle):
            x, y = OPTION_XY[cycle]
            xdo("mousemove", "--window", wid, str(x), str(y), "click", "1")

        # Start-up: window and floor alternately on an otherwise quiet display.
        starts = {"window_map": [], "window_poll": [], "floor_map": []}
        for _ in range(args.starts):
            lines["start"].flush()
            p, t0 = launch([window], "start")
            stamp, _ = watch.wait_after(t0)
            starts["window_map"].append((stamp - t0) / 1e6)
            deadline = time.monotonic() + 5
            first = None
            while first is None and time.monotonic() < deadline:
                time.sleep(0.05)
                first = next((t for t in read_log(log_path).get(("req", "start"), []) if t > t0), None)
            if first:
                starts["window_poll"].append((first - t0) / 1e6)
            p.terminate()
            p.wait()
            p, t0 = launch([floor])
            stamp, _ = watch.wait_after(t0)
            starts["floor_map"].append((stamp - t0) / 1e6)
            p.terminate()
            p.wait()

        # Steady state: everything at once.
        running = {}
        timing_logs = {}
        for col, cycle in enumerate(CYCLES_MS):
            p, t0 = launch([window], f"window{cycle}")
            _, wid = watch.wait_after(t0)
            place(wid, col, 0)
            if cycle != 50:
                select_cycle(wid, cycle)
            running[f"window{cycle}"] = p

            log = open(os.path.join(work, f"timing{cycle}.log"), "w")
            timing_logs[cycle] = log.name
            p, t0 = launch([timing_window], f"timing{cycle}", stderr=log)
            _, wid = watch.wait_after(t0)
            place(wid, col, 1)
            if cycle != 50:
                select_cycle(wid, cycle)
            running[f"timing{cycle}"] = p

            p, t0 = launch([floor, str(cycle)])
            _, wid = watch.wait_after(t0)
            place(wid, col, 2)
            running[f"floor{cycle}"] = p

            p, _ = launch(["mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-d", "8", "-s", "1",
                           "-a", "1", "-r", "1", "-c", "26", "-t", "4", "-l", str(cycle),
                           lines[f"mbpoll{cycle}"].path])
            running[f"mbpoll{cycle}"] = p

        # A device that is not there: the window starts with its port closed.
        p, t0 = launch([window, "--port", "1=/nonexistent"])
        _, wid = watch.wait_after(t0)
        place(wid, len(CYCLES_MS), 0)
        running["closed"] = p

        time.sleep(3)
        t1 = time.monotonic_ns()
        before = {name: (cpu_ns(p.pid), stat_ms(p.pid), wakeups(p.pid)) for name, p in running.items()}
        time.sleep(args.seconds)
        t2 = time.monotonic_ns()
        after = {name: (cpu_ns(p.pid), stat_ms(p.pid), wakeups(p.pid)) for name, p in running.items()}
        rss = {name: rss_mb(p.pid) for name, p in running.items()}
        if os.environ.get("KESTRUNE_BENCH_SHOT"):
            subprocess.run(["import", "-display", display, "-window", "root",
                            os.environ["KESTRUNE_BENCH_SHOT"]], check=False)
        # The last answer of the run is decoded a moment later.
        time.sleep(0.3)
        events = read_log(log_path)

        def answers(line):
            return [t for t in events.get(("ans", line), []) if t1 < t <= t2]

        def woke(name):
            return tuple(a - b for a, b in zip(after[name][2], before[name][2]))

        rows = []
        for cycle in CYCLES_MS:
            row = {"cycle": cycle}
            for kind in ("window", "mbpoll", "timing"):
                name = f"{kind}{cycle}"
                n = len(answers(name))
                row[f"{kind}_answers"] = n
                row[kind] = (after[name][0] - before[name][0]) / 1e6 / n if n else float("nan")
                row[f"{kind}_stat"] = (after[name][1] - before[name][1]) / n if n else float("nan")
                if kind != "timing":
                    vol, invol = woke(name)
                    row[f"{kind}_woke"] = (vol + invol) / n if n else float("nan")
                    row[f"{kind}_invol"] = invol / n if n else float("nan")
            ticks = (t2 - t1) / 1e6 / cycle
            name = f"floor{cycle}"
            row["floor"] = (after[name][0] - before[name][0]) / 1e6 / ticks
            row["floor_stat"] = (after[name][1] - before[name][1]) / ticks
            vol, invol = woke(name)
            row["floor_woke"] = (vol + invol) / ticks
            row["floor_invol"] = invol / ticks
            # Every answer the timing window got, matched to the decode it led to.
            decoded = [t for t in decode_stamps(timing_logs[cycle]) if t1 < t <= t2 + 50_000_000]
            lat = decode_latencies(answers(f"timing{cycle}"), decoded)
            row["decoded"] = len(lat)
            row["lat_median"] = median(lat)
            row["lat_p99"] = p99(lat)
            rows.append(row)

        vol, invol = woke("closed")
        span_s = (t2 - t1) / 1e9
        closed = {"woke": (vol + invol) / span_s, "invol": invol / span_s,
                  "cpu": (after["closed"][0] - before["closed"][0]) / 1e6 / span_s}
        print_table(args, rows, rss, starts, closed)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if relay:
            relay.terminate()
            relay.join()
        for line in (lines.values() if isinstance(lines, dict) else []):
            line.stop()
        if watch:
            watch.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()


def print_table(args, rows, rss, starts, closed):
    print(f"kestrune benchmark, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
          f"{args.seconds:g} s side by side, under Xvfb"
          + (f", drives with a turnaround of {args.turnaround} ms" if args.turnaround else ""))
    print()
    print("CPU ms per answered poll (floor: per tick); all threads, from /proc/PID/task/*/schedstat")
    print("| read cycle | window | floor | mbpoll | window / floor | window / mbpoll | answered (window) "
          "| decoded / answered (timing build) | last answer byte to labels (timing build), median | p99 |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['cycle'] / 1000:g} s | {r['window']:.3f} | {r['floor']:.3f} | {r['mbpoll']:.3f} "
              f"| {r['window'] / r['floor']:.2f}x | {r['window'] / r['mbpoll']:.2f}x "
              f"| {r['window_answers']} | {r['decoded']} / {r['timing_answers']} "
              f"| {r['lat_median']:.1f} ms | {r['lat_p99']:.1f} ms |")
    print()
    print("The same from /proc/PID/stat utime+stime (10 ms ticks, coarse at the slow cycles):")
    print("| read cycle | window | floor | mbpoll |")
    print("|---|---|---|---|")
    for r in rows:
        print(f"| {r['cycle'] / 1000:g} s | {r['window_stat']:.2f} | {r['floor_stat']:.2f} | {r['mbpoll_stat']:.2f} |")
    print()
    print("Wake-ups of the main thread per answered poll (floor: per tick): voluntary + involuntary "
          "context switches, from /proc/PID/task/PID/status")
    print("| read cycle | window | floor | mbpoll | window / floor | window, involuntary | floor, involuntary |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['cycle'] / 1000:g} s | {r['window_woke']:.1f} | {r['floor_woke']:.1f} | {r['mbpoll_woke']:.1f} "
              f"| {r['window_woke'] / r['floor_woke']:.2f}x | {r['window_invol']:.2f} | {r['floor_invol']:.2f} |")
    print()
    print("The window with its port closed (--port 1=/nonexistent, default read cycle), main thread")
    print("| wake-ups per second | of them involuntary | read-cycle ticks per second | wake-ups / tick rate "
          "| CPU ms per second, all threads |")
    print("|---|---|---|---|---|")
    rate = 1000 / START_CYCLE_MS
    print(f"| {closed['woke']:.1f} | {closed['invol']:.1f} | {rate:g} | {closed['woke'] / rate:.1f}x "
          f"| {closed['cpu']:.2f} |")
    print()
    w, f, m = rss["window50"], rss["floor50"], rss["mbpoll50"]
    print("RSS at the 0.05 s cycle (VmRSS)")
    print("| window | floor | mbpoll | window / floor |")
    print("|---|---|---|---|")
    print(f"| {w:.1f} MB | {f:.1f} MB | {m:.1f} MB | {w / f:.2f}x |")
    print()
    wm, fm, wp = median(starts["window_map"]), median(starts["floor_map"]), median(starts["window_poll"])
    print(f"Start-up, median of {args.starts} starts each")
    print("| exec to window mapped: window | floor | window / floor | exec to first poll byte: window |")
    print("|---|---|---|---|")
    print(f"| {wm:.0f} ms | {fm:.0f} ms | {wm / fm:.2f}x | {wp:.0f} ms |")


if __name__ == "__main__":
    main()
