#!/usr/bin/env python3
"""The window polling the simulated drive at 0.05 s over the serial line and
over the network, side by side in one run: on a pseudo-terminal at 19200
baud, behind Modbus TCP, and behind RTU over TCP, each on the loopback. For
each: the CPU and the main thread's wake-ups per decoded answer, and the
answers a second.

    scripts/bench-network.py [--build DIR] [--seconds N]
    scripts/bench-network.py --no-answer RATE [--build DIR] [--seconds N]
    scripts/bench-network.py --against-mbpoll [--build DIR] [--seconds N] [--rounds N]
        [--kestrune PATH | --kestrune-before PATH --kestrune-after PATH] [--transport NAME]
        [--pin FIRST_CPU]
    scripts/bench-network.py --publishing [--build DIR] [--seconds N] [--rounds N]
        [--kestrune PATH | --kestrune-before PATH --kestrune-after PATH] [--pin FIRST_CPU]

With --no-answer the simulator leaves that share of the polls unanswered
(behind Modbus TCP its gateway sends no reply for them), and each transport
runs windowless with a line trace: the polls sent, the answers that came,
the rows recorded, the answers traced late and not shown, and the answered
polls a second beside the serial line's.

With --against-mbpoll each transport is run windowless one program at a
time, each kestrune given then mbpoll reading the same 26 holding registers,
in turn for --rounds rounds, each against a simulator of its own started
afresh: the CPU of all threads per answered poll, and the answers counted
from each program's own output (the recording's rows; mbpoll's printed
reads). mbpoll cannot speak RTU over TCP, so there it reads a
pseudo-terminal that socat joins to the socket, and socat's CPU is shown
beside it. Over Modbus TCP the Qt floor runs in turn with them when the
build has it (kestrune-bench-network-floor: the same request from a QTimer
through a QTcpSocket on Qt's own event loop, the registers printed as mbpoll
prints them, nothing decided), once with Qt's buffered socket as the tool
has it and once unbuffered, so that what Qt itself costs stands beside the
tool and mbpoll.

With --publishing the serial line is run windowless four ways at the same
time, for --rounds rounds, each against a simulator of its own: without
publishing, publishing every answer (--publish-every 0) to a mosquitto
broker on the loopback and to a dead broker (a port where nothing listens),
and publishing once a second, the default, to the live one: the CPU of all
threads per answered poll and its ratio to the run without publishing, and
the live broker's CPU beside it. Beside them, as the floor of any
publisher on this machine, two small publishers of this script's own, a
raw MQTT connection each: one that only wakes every 0.05 s, and one that
also sends a message of an answer's size then; the difference is what one
message costs the kernel here, before any work of the tool's own. Given
--kestrune-before and
--kestrune-after, each case runs for both binaries, all eight at the same
time, each ratio against its own binary's run without publishing.

With --pin FIRST_CPU each run (the program and the simulator it talks to,
and socat for mbpoll behind it) is kept to one CPU of its own, FIRST_CPU,
FIRST_CPU + 1, and so on, through sched_setaffinity before it starts, which
its threads inherit; from round to round the CPUs turn by one, so that no
case keeps the same CPU. On a virtual machine whose CPUs differ from moment
to moment, a program's CPU per poll can otherwise differ twice over between
two identical runs started together. The broker is not pinned: its CPU is
shown, not counted.

Prints figures only; it never fails on them. The windows run offscreen, so
only the ratios within one run compare.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import cpu_ns, wakeups  # noqa: E402  the same readings as scripts/bench


def on_cpu(cpu):
    """Popen's arguments that start a process, and so its threads, on that CPU alone (None: anywhere)."""
    if cpu is None:
        return {}
    return {"preexec_fn": lambda: os.sched_setaffinity(0, {cpu})}


def pinned_cpu(args, slot, slots, rnd):
    """The CPU of one run of a round: each run its own, turned by one each round."""
    if args.pin is None:
        return None
    return args.pin + (slot + rnd) % slots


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
    parser.add_argument("--against-mbpoll", action="store_true")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--kestrune", help="the binary to measure (default: the one in --build)")
    parser.add_argument("--kestrune-before")
    parser.add_argument("--kestrune-after")
    parser.add_argument("--publishing", action="store_true")
    parser.add_argument("--pin", type=int, metavar="FIRST_CPU",
                        help="keep each run, with its simulator, to a CPU of its own from this one on")
    parser.add_argument("--transport", choices=["serial line", "Modbus TCP", "RTU over TCP"],
                        help="with --against-mbpoll, run this transport alone")
    parser.add_argument("--floor-publisher", nargs=2, type=int, metavar=("PORT", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.floor_publisher:
        return floor_publisher(*args.floor_publisher)
    sim = os.path.join(args.build, "kestrune-drive-sim")
    tool = os.path.join(args.build, "kestrune")
    if args.no_answer is not None:
        return lossy(args, sim, tool)
    if args.publishing:
        return publishing(args, sim, args.kestrune or tool)
    if args.against_mbpoll or args.kestrune or args.kestrune_before or args.kestrune_after:
        return against_mbpoll(args, sim, tool)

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


# ---- windowless against mbpoll ---------------------------------------------

MBPOLL_READ = ["-a", "1", "-r", "1", "-c", "26", "-t", "4", "-l", "50"]
# mbpoll prints one line per register; the last one closes a read.
LAST_REGISTER = b"[26]:"


class PrintedReads:
    """Counts the reads mbpoll prints, as its output comes. Its stdout is a
    pipe and so block-buffered, as it would be into a file: mark() waits for
    the next block, when the count of whole reads is exact, and reads the CPU
    at that moment, so that the reads counted and the CPU read belong to the
    same instant."""

    def __init__(self, proc):
        self.proc = proc
        self.count = 0
        self.blocks = 0
        self.cond = threading.Condition()
        self.total_line = b""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        tail = b""
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            if not data:
                break
            text = tail + data
            n = text.count(LAST_REGISTER)
            # Keep what may be the start of a marker cut by the block's end.
            keep = len(text) - len(LAST_REGISTER) + 1
            cut = text.rfind(LAST_REGISTER)
            tail = text[max(0, keep, cut + len(LAST_REGISTER) if cut >= 0 else 0):]
            for line in data.splitlines():
                if b"frames transmitted" in line:
                    self.total_line = line.strip()
            with self.cond:
                self.count += n
                self.blocks += 1
                self.cond.notify_all()

    def mark(self, pids):
        with self.cond:
            seen = self.blocks
            if not self.cond.wait_for(lambda: self.blocks > seen, 10):
                raise RuntimeError("mbpoll printed nothing for 10 s")
            return self.count, sum(cpu_ns(p) for p in pids)


def transport_cases(work):
    """(name, simulator arguments, kestrune's device, mbpoll's arguments or
    None when it reads the pseudo-terminal socat makes, socat's address)."""
    link = os.path.join(work, "drive")
    tcp = free_port()
    rtu = free_port()
    bridge = os.path.join(work, "bridge")
    return [
        ("serial line", ["--link", link], link,
         ["-m", "rtu", "-b", "19200", "-P", "none", "-d", "8", "-s", "1", *MBPOLL_READ, link], None),
        ("Modbus TCP", ["--listen", f"tcp://127.0.0.1:{tcp}"], f"tcp://127.0.0.1:{tcp}",
         ["-m", "tcp", *MBPOLL_READ, "-p", str(tcp), "127.0.0.1"], None),
        ("RTU over TCP", ["--listen", f"rtu+tcp://127.0.0.1:{rtu}"], f"rtu+tcp://127.0.0.1:{rtu}",
         ["-m", "rtu", "-b", "19200", "-P", "none", "-d", "8", "-s", "1", *MBPOLL_READ, bridge],
         (bridge, f"tcp:127.0.0.1:{rtu}")),
    ]


def wait_for_path(path, proc, timeout=10):
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > end:
            raise RuntimeError(f"{path} did not appear")
        time.sleep(0.01)


def one_run(args, sim, env, work, case, program, path, cpu=None):
    """One program against a fresh simulator: CPU ns of the program (and of
    socat, for mbpoll behind it) and answers counted, over --seconds once
    warm."""
    name, sim_args, device, mbpoll_args, bridge = case
    helpers = []
    try:
        drive = subprocess.Popen([sim, *sim_args], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, **on_cpu(cpu))
        helpers.append(drive)
        drive.stdout.readline()
        if program != "mbpoll" and not program.startswith("Qt floor"):
            record = os.path.join(work, "run.csv")
            if os.path.exists(record):
                os.unlink(record)
            proc = subprocess.Popen([path, "--no-window", device, "--cycle", "0.05", "--record", record],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, **on_cpu(cpu))
            helpers.append(proc)
            time.sleep(args.warm_up)
            t0, rows0, cpu0 = time.monotonic(), rows(record), cpu_ns(proc.pid)
            time.sleep(args.seconds)
            t1, rows1, cpu1 = time.monotonic(), rows(record), cpu_ns(proc.pid)
            return {"cpu": cpu1 - cpu0, "answers": rows1 - rows0, "side": 0, "elapsed": t1 - t0}
        if program.startswith("Qt floor"):
            # Modbus TCP only: the floor asks the simulator's port itself.
            host, port = device.split("//", 1)[1].rsplit(":", 1)
            unbuffered = ["--unbuffered"] if program.endswith("unbuffered") else []
            proc = subprocess.Popen([path, *unbuffered, host, port], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, **on_cpu(cpu))
            helpers.append(proc)
            reads = PrintedReads(proc)
            time.sleep(args.warm_up)
            count0, cpu0 = reads.mark([proc.pid])
            t0 = time.monotonic()
            time.sleep(args.seconds)
            count1, cpu1 = reads.mark([proc.pid])
            return {"cpu": cpu1 - cpu0, "answers": count1 - count0, "side": 0, "elapsed": time.monotonic() - t0}
        side = []
        if bridge:
            link, address = bridge
            if os.path.lexists(link):
                os.unlink(link)
            socat = subprocess.Popen(["socat", f"pty,raw,echo=0,link={link}", address],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **on_cpu(cpu))
            helpers.append(socat)
            wait_for_path(link, socat)
            side = [socat.pid]
        proc = subprocess.Popen(["mbpoll", *mbpoll_args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **on_cpu(cpu))
        helpers.append(proc)
        reads = PrintedReads(proc)
        time.sleep(args.warm_up)
        count0, cpu0 = reads.mark([proc.pid])
        t0, side0 = time.monotonic(), sum(cpu_ns(p) for p in side)
        time.sleep(args.seconds)
        count1, cpu1 = reads.mark([proc.pid])
        t1, side1 = time.monotonic(), sum(cpu_ns(p) for p in side)
        return {"cpu": cpu1 - cpu0, "answers": count1 - count0, "side": side1 - side0, "elapsed": t1 - t0}
    finally:
        for p in reversed(helpers):
            p.send_signal(signal.SIGINT if p.args[0] == "mbpoll" else signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def pinned_text(args):
    if args.pin is None:
        return ", not pinned"
    return f", each run with its simulator on a CPU of its own from CPU {args.pin} on, turned each round"


def tools_measured(args, default_tool):
    """(label, binary) of each kestrune to measure: before and after, or one."""
    programs = []
    if args.kestrune_before:
        programs.append(("before", args.kestrune_before))
    if args.kestrune_after:
        programs.append(("after", args.kestrune_after))
    if args.kestrune or not programs:
        programs.append(("kestrune", args.kestrune or default_tool))
    return programs


def against_mbpoll(args, sim, default_tool):
    programs = tools_measured(args, default_tool)
    floor = os.path.join(args.build, "kestrune-bench-network-floor")
    if os.path.exists(floor):
        programs.append(("Qt floor", floor))
        programs.append(("Qt floor, unbuffered", floor))
    programs.append(("mbpoll", None))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("KESTRUNE_COM1", None)
    results = {}
    with tempfile.TemporaryDirectory() as work:
        for case in transport_cases(work):
            if args.transport and case[0] != args.transport:
                continue
            for rnd in range(args.rounds):
                for slot, (label, path) in enumerate(programs):
                    if label.startswith("Qt floor") and case[0] != "Modbus TCP":
                        continue
                    cpu = pinned_cpu(args, slot, len(programs), rnd)
                    r = one_run(args, sim, env, work, case, label, path, cpu)
                    results.setdefault((case[0], label), []).append(r)
                    print(f"{case[0]}, round {rnd + 1}, {label}: {r['answers']} answers, "
                          f"{r['cpu'] / 1e6 / max(1, r['answers']):.3f} ms CPU each", file=sys.stderr, flush=True)

    print(f"`scripts/bench-network.py {' '.join(sys.argv[1:])}`, {time.strftime('%Y-%m-%d')}, "
          f"{os.cpu_count()} cores, windowless, read cycle 0.05 s (mbpoll -l 50), one program at a time, "
          f"in turn, {args.seconds:g} s each once warm{pinned_text(args)}")
    print()
    print("| transport | program | CPU per answered poll, each run | all runs | / mbpoll "
          "| answers counted, each run | answers a second |")
    print("|---|---|---|---|---|---|---|")
    for case in transport_cases("."):
        name = case[0]
        if (name, "mbpoll") not in results:
            continue
        m = results[(name, "mbpoll")]
        m_per = sum(r["cpu"] for r in m) / max(1, sum(r["answers"] for r in m))
        for label, _ in programs:
            if (name, label) not in results:
                continue
            runs = results[(name, label)]
            per = sum(r["cpu"] for r in runs) / max(1, sum(r["answers"] for r in runs))
            each = ", ".join(f"{r['cpu'] / 1e6 / max(1, r['answers']):.3f}" for r in runs)
            counts = ", ".join(str(r["answers"]) for r in runs)
            rate = sum(r["answers"] for r in runs) / sum(r["elapsed"] for r in runs)
            print(f"| {name} | {label} | {each} ms | {per / 1e6:.3f} ms | {per / m_per:.2f}x "
                  f"| {counts} | {rate:.1f} |")
        if case[4]:
            side = sum(r["side"] for r in m) / max(1, sum(r["answers"] for r in m))
            each = ", ".join(f"{r['side'] / 1e6 / max(1, r['answers']):.3f}" for r in m)
            print(f"| {name} | socat, for mbpoll | {each} ms | {side / 1e6:.3f} ms | | | |")


def mqtt_packet(kind, body):
    """An MQTT packet: its type byte, the remaining length as a varint, the body."""
    head = bytearray([kind])
    n = len(body)
    while True:
        byte, n = n % 128, n // 128
        head.append(byte | (128 if n else 0))
        if not n:
            return bytes(head) + body


def mqtt_text(text):
    data = text.encode()
    return len(data).to_bytes(2, "big") + data


def floor_publisher(port, size):
    """Connects to the broker and then, every 0.05 s, wakes and (with a size)
    publishes that many bytes at QoS 0, as the tool does for each answer."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(mqtt_packet(0x10, mqtt_text("MQTT") + bytes([4, 2, 0, 0]) + mqtt_text(f"floor-{os.getpid()}")))
        if s.recv(4)[:1] != b"\x20":
            raise RuntimeError("the broker refused the connection")
        message = mqtt_packet(0x30, mqtt_text("bench/floor/state") + b"x" * size)
        tick = time.monotonic()
        while True:
            tick += 0.05
            time.sleep(max(0.0, tick - time.monotonic()))
            if size:
                s.sendall(message)


def publishing_round(args, sim, env, work, runs_given, broker_pid, rnd):
    """Each run's kestrune --no-window at the same time, each on a fresh
    simulator's pseudo-terminal of its own at 0.05 s, so that they share
    whatever else the machine does: each one's CPU ns and answers recorded
    over --seconds once warm, and the broker's CPU ns over that time."""
    helpers = []
    runs = []
    try:
        for n, (key, tool, publish) in enumerate(runs_given):
            cpu = pinned_cpu(args, n, len(runs_given), rnd)
            if tool is None:
                proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--floor-publisher", *publish],
                                        stdin=subprocess.DEVNULL, **on_cpu(cpu))
                helpers.append(proc)
                runs.append({"key": key, "pid": proc.pid, "record": None, "cpu_no": cpu})
                continue
            link = os.path.join(work, f"drive{n}")
            drive = subprocess.Popen([sim, "--link", link], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, **on_cpu(cpu))
            helpers.append(drive)
            drive.stdout.readline()
            record = os.path.join(work, f"run{n}.csv")
            if os.path.exists(record):
                os.unlink(record)
            proc = subprocess.Popen([tool, "--no-window", link, "--cycle", "0.05", "--record", record, *publish],
                                    env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, **on_cpu(cpu))
            helpers.append(proc)
            runs.append({"key": key, "pid": proc.pid, "record": record, "cpu_no": cpu})
        time.sleep(args.warm_up)
        b0 = cpu_ns(broker_pid)
        t0 = time.monotonic()
        for r in runs:
            r["cpu0"], r["rows0"] = cpu_ns(r["pid"]), rows(r["record"]) if r["record"] else 0
        time.sleep(args.seconds)
        for r in runs:
            r["cpu"], r["answers"] = cpu_ns(r["pid"]) - r["cpu0"], rows(r["record"]) - r["rows0"] if r["record"] else 0
        elapsed = time.monotonic() - t0
        for r in runs:
            # The floor's publishers count their cycles of 0.05 s as answers.
            if not r["record"]:
                r["answers"] = round(elapsed / 0.05)
            r["elapsed"] = elapsed
            r["broker"] = cpu_ns(broker_pid) - b0
        return runs
    finally:
        for p in reversed(helpers):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def publishing(args, sim, default_tool):
    programs = tools_measured(args, default_tool)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("KESTRUNE_COM1", None)
    results = {}
    broker_cpu = {}
    with tempfile.TemporaryDirectory() as work:
        port = free_port()
        conf = os.path.join(work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n")
            if os.geteuid() == 0:
                f.write("user root\n")
        broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), 1).close()
                    break
                except OSError:
                    if time.monotonic() > end or broker.poll() is not None:
                        raise RuntimeError("mosquitto did not start")
                    time.sleep(0.05)
            cases = [
                ("no publishing", []),
                ("every answer, live broker", ["--publish", f"mqtt://127.0.0.1:{port}/bench/line1",
                                               "--publish-every", "0"]),
                ("every answer, dead broker", ["--publish", f"mqtt://127.0.0.1:{free_port()}/bench/line1",
                                               "--publish-every", "0"]),
                ("once a second (the default), live broker", ["--publish", f"mqtt://127.0.0.1:{port}/bench/line1"]),
            ]
            # Each binary's own line to its own prefix, so that two live runs
            # never share a topic.
            runs_given = []
            for n, (label, path) in enumerate(programs):
                for name, publish in cases:
                    publish = [a.replace("/bench/line1", f"/bench/line{n + 1}") for a in publish]
                    runs_given.append(((label, name), path, publish))
            floor = [(("floor", "wakes only"), None, [str(port), "0"]),
                     (("floor", "wakes and sends 2200 bytes"), None, [str(port), "2200"])]
            runs_given += floor
            for rnd in range(args.rounds):
                for r in publishing_round(args, sim, env, work, runs_given, broker.pid, rnd):
                    label, name = r["key"]
                    if name == "every answer, live broker":
                        broker_cpu.setdefault(label, []).append((r["broker"], r["answers"]))
                    results.setdefault(r["key"], []).append(r)
                    where = "" if r["cpu_no"] is None else f" (CPU {r['cpu_no']})"
                    print(f"round {rnd + 1}, {label}, {name}{where}: {r['answers']} answers, "
                          f"{r['cpu'] / 1e6 / max(1, r['answers']):.3f} ms CPU each", file=sys.stderr, flush=True)
        finally:
            broker.terminate()
            broker.wait()

    print(f"`scripts/bench-network.py {' '.join(sys.argv[1:])}`, {time.strftime('%Y-%m-%d')}, "
          f"{os.cpu_count()} cores, windowless on the serial line, read cycle 0.05 s, the "
          f"{len(runs_given)} side by side, {args.rounds} rounds of {args.seconds:g} s once warm{pinned_text(args)}")
    print()
    print("| program | publishing | CPU per answered poll, each run | all runs | / none | answers counted, each run "
          "| answers a second |")
    print("|---|---|---|---|---|---|---|")
    for label, _ in programs:
        base = results[(label, "no publishing")]
        base_per = sum(r["cpu"] for r in base) / max(1, sum(r["answers"] for r in base))
        for name, _ in cases:
            runs = results[(label, name)]
            per = sum(r["cpu"] for r in runs) / max(1, sum(r["answers"] for r in runs))
            each = ", ".join(f"{r['cpu'] / 1e6 / max(1, r['answers']):.3f}" for r in runs)
            counts = ", ".join(str(r["answers"]) for r in runs)
            rate = sum(r["answers"] for r in runs) / sum(r["elapsed"] for r in runs)
            print(f"| {label} | {name} | {each} ms | {per / 1e6:.3f} ms | {per / base_per:.3f}x | {counts} "
                  f"| {rate:.1f} |")
    # The broker serves every live run at once: its CPU is shared out by the
    # answers it was sent, an estimate beside the figures, not one of them.
    wake, send = (results[("floor", name)] for name in ("wakes only", "wakes and sends 2200 bytes"))
    for name, runs in (("wakes only", wake), ("wakes and sends 2200 bytes", send)):
        per = sum(r["cpu"] for r in runs) / max(1, sum(r["answers"] for r in runs))
        each = ", ".join(f"{r['cpu'] / 1e6 / max(1, r['answers']):.3f}" for r in runs)
        print(f"| floor, a bare publisher | {name} | {each} ms | {per / 1e6:.3f} ms | | | |")
    per_message = (sum(r["cpu"] for r in send) - sum(r["cpu"] for r in wake)) / max(1, sum(r["answers"] for r in send))
    print(f"| floor, a bare publisher | one message's cost to the kernel | | {per_message / 1e6:.3f} ms | | | |")
    live = sum(n for label, _ in programs for _, n in broker_cpu.get(label, [])) + sum(r["answers"] for r in send)
    live_runs = sum(1 for name, _ in cases if "live" in name) * len(programs) + 1
    spent = sum(c for c, _ in broker_cpu[programs[0][0]]) / max(1, live) if live else 0
    print(f"| mosquitto | per message of the runs sending every answer ({live_runs} live runs at once) | | {spent / 1e6:.3f} ms "
          f"| | | |")


if __name__ == "__main__":
    main()
