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

    scripts/bench-line.py --drives N [--seconds N] KESTRUNE [KESTRUNE ...]

Several drives on one line: each program given (a normal build) runs
`--no-window LINE --address 1-N --cycle line --record FILE` against a
simulator serving drives 1 to N with no turnaround, beside the same with
drive N left out of the simulator's list and N+1 asked for instead (a drive
that never answers), and beside one drive alone, all at once, each on a line
of its own: answers a second against the line's limit, and every recorded
row against the simulator's answer log, drive by drive.

    scripts/bench-line.py --survey 2,5,7 KESTRUNE [KESTRUNE ...]

How long `--survey LINE` (addresses 1 to 247) takes on a line with the
drives listed, and which drives it reports.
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


# A poll of 26 registers (8 bytes) and its answer (57 bytes) at 10 bits a
# character, and the 3.5 characters of silence before the next request: the
# most answers a second one line can carry.
LIMIT_PER_S = 1e9 / ((8 + 57) * CHAR_NS + QUIET_NS)


def start_sim(sim, link, *options):
    s = subprocess.Popen([sim, "--link", link, *options], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    if "serving" not in s.stdout.readline():
        raise RuntimeError("the drive simulator did not start")
    return s


def record_rows(path):
    """(address, registers) of each row of a --record file, in order."""
    out = []
    try:
        with open(path, encoding="utf-8-sig") as f:
            next(f, None)
            for line in f:
                cells = line.rstrip("\n").split(",")
                if len(cells) >= 30:
                    out.append((int(cells[3]), tuple(int(c) for c in cells[4:30])))
    except OSError:
        pass
    return out


def logged_answers(path):
    """(address, registers) of each good read answer the simulator logged, in order."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3 or parts[1] != "ok":
                continue
            frame = bytes.fromhex(parts[2])
            if len(frame) < 5 or frame[1] != 3:
                continue
            drive = next((int(p[6:]) for p in parts[3:] if p.startswith("drive=")), frame[0])
            data = frame[3:3 + frame[2]]
            out.append((drive, tuple(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))))
    return out


def compare_per_drive(recorded, logged):
    """Per address: rows recorded, answers logged, rows that are not the
    answer logged in the same place of that drive's order."""
    result = {}
    for address in sorted({a for a, _ in recorded} | {a for a, _ in logged}):
        r = [regs for a, regs in recorded if a == address]
        lg = [regs for a, regs in logged if a == address]
        wrong = sum(1 for i, regs in enumerate(r) if i >= len(lg) or regs != lg[i])
        result[address] = (len(r), len(lg), wrong)
    return result


def several_drives(args, sim):
    n = args.drives
    cases = [(f"{n} drives", f"1-{n}", f"1-{n}"),
             (f"{n} listed, drive {n + 1} silent", f"1-{n}", f"1-{n - 1},{n + 1}" if n > 1 else f"{n + 1}"),
             ("one drive", "1", "1")]
    work = subprocess.check_output(["mktemp", "-d"], text=True).strip()
    sims, tools, cells, relay = [], [], [], None
    try:
        lines = []
        for pi, program in enumerate(args.programs):
            for ci, (label, served, asked) in enumerate(cases):
                name = f"p{pi}c{ci}"
                d = os.path.join(work, name)
                os.mkdir(d)
                log = os.path.join(d, "answers.log")
                sims.append(start_sim(sim, os.path.join(d, "line"), "--address", served, "--answer-log", log))
                master, slave = os.openpty()
                tty.setraw(slave)
                lines.append((name, master, open_raw(os.path.join(d, "line"))))
                cells.append({"name": name, "program": program, "label": label, "asked": asked,
                              "device": os.ttyname(slave), "record": os.path.join(d, "record.csv"), "log": log})
        line_log = os.path.join(work, "line.log")
        relay = multiprocessing.get_context("fork").Process(target=relay_main, args=(lines, line_log), daemon=True)
        relay.start()
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        env.pop("KESTRUNE_COM1", None)
        for c in cells:
            c["tool"] = subprocess.Popen([c["program"], "--no-window", c["device"], "--address", c["asked"],
                                          "--cycle", "line", "--record", c["record"]], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tools.append(c["tool"])
        time.sleep(3)
        for c in cells:
            c["cpu0"], c["rows0"] = cpu_ns(c["tool"].pid), len(record_rows(c["record"]))
        t1 = time.monotonic_ns()
        time.sleep(args.seconds)
        t2 = time.monotonic_ns()
        span = (t2 - t1) / 1e9
        for c in cells:
            c["cpu"], c["rows"] = cpu_ns(c["tool"].pid) - c["cpu0"], len(record_rows(c["record"])) - c["rows0"]
        for t in tools:
            t.terminate()
        for t in tools:
            t.wait(10)
        for s in sims:
            s.terminate()
            s.wait(5)
        reqs, answers = {}, {}
        with open(line_log) as f:
            for line in f:
                kind, name, a, b = line.split()
                if t1 < int(a) <= t2:
                    (reqs if kind == "req" else answers).setdefault(name, []).append(int(b if kind == "ans" else a))

        print(f"kestrune, several drives on one line, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, "
              f"{args.seconds:g} s all at once, --cycle line, no turnaround, on pseudo-terminals")
        print()
        print(f"The line's limit at 19200 8N1: {LIMIT_PER_S:.1f} answers a second "
              f"({1000 / LIMIT_PER_S:.1f} ms each: poll and answer on the wire, and 3.5 characters' silence)")
        print()
        print("| program | case | --address | answers a second | / the limit | ms per answer "
              "| answer's last byte to the next request: median | least | requests < 3.5 chars after an answer "
              "| CPU ms per answer | rows recorded / answers logged | rows not the drive's answer | per drive |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for c in cells:
            per = compare_per_drive(record_rows(c["record"]), logged_answers(c["log"]))
            rec = sum(v[0] for v in per.values())
            logged = sum(v[1] for v in per.values())
            wrong = sum(v[2] for v in per.values())
            rate = c["rows"] / span
            drives = " ".join(f"{a}:{r}/{lg}" for a, (r, lg, _) in per.items())
            # From each answer's last byte to the first request after it.
            rq = sorted(reqs.get(c["name"], []))
            gaps = []
            for end in answers.get(c["name"], []):
                nxt = next((t for t in rq if t >= end), None)
                if nxt is not None:
                    gaps.append((nxt - end) / 1e6)
            print(f"| {c['program']} | {c['label']} | {c['asked']} | {rate:.1f} | {100 * rate / LIMIT_PER_S:.0f} % "
                  f"| {1000 / rate if rate else float('nan'):.1f} | {median(gaps):.2f} ms "
                  f"| {min(gaps) if gaps else float('nan'):.2f} ms "
                  f"| {sum(1 for g in gaps if g < QUIET_NS / 1e6)} of {len(gaps)} "
                  f"| {c['cpu'] / 1e6 / max(1, c['rows']):.3f} "
                  f"| {rec} / {logged} | {wrong} | {drives} |")
    finally:
        for p in tools + sims:
            if p.poll() is None:
                p.kill()
                p.wait()
        if relay:
            relay.terminate()
            relay.join()
        if not os.environ.get("KESTRUNE_BENCH_KEEP"):
            subprocess.run(["rm", "-rf", work])
        else:
            print(work, file=sys.stderr)


def survey(args, sim):
    work = subprocess.check_output(["mktemp", "-d"], text=True).strip()
    expected = sorted({int(a) for a in args.survey.split(",")})
    try:
        print(f"kestrune --survey, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, addresses 1 to 247, "
              f"simulated drives at {args.survey}, one program at a time")
        print()
        print("| program | run | seconds | exit status | drives reported | exactly those on the line |")
        print("|---|---|---|---|---|---|")
        for program in args.programs:
            for run in range(args.rounds):
                link = os.path.join(work, f"line{run}")
                s = start_sim(sim, link, "--address", args.survey)
                env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
                t0 = time.monotonic()
                done = subprocess.run([program, "--survey", link], env=env, capture_output=True, text=True)
                took = time.monotonic() - t0
                s.terminate()
                s.wait(5)
                # One line a drive: "address N: ...".
                found = sorted(int(w[1].rstrip(":")) for w in (l.split() for l in done.stdout.splitlines())
                               if len(w) > 1 and w[0] == "address" and w[1].rstrip(":").isdigit())
                print(f"| {program} | {run + 1} | {took:.2f} | {done.returncode} | "
                      f"{','.join(map(str, found)) or '-'} | {'yes' if found == expected else 'no'} |")
                if found != expected:
                    print(done.stdout + done.stderr, file=sys.stderr)
    finally:
        subprocess.run(["rm", "-rf", work])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--turnaround", default="0")
    parser.add_argument("--drives", type=int, help="several drives on one line, --cycle line (see above)")
    parser.add_argument("--survey", metavar="ADDRESSES", help="time --survey on a line with these drives")
    parser.add_argument("--rounds", type=int, default=2, help="with --survey: runs of each program")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()

    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sim = os.path.join(top, "build", "kestrune-drive-sim")
    if args.drives:
        return several_drives(args, sim)
    if args.survey:
        return survey(args, sim)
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
