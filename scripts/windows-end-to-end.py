#!/usr/bin/env python3
"""The installed Windows build under Wine against the drive simulator, driven
through its own window. Run by scripts/windows-test, which gives it a Wine
prefix with a wineserver running, and COM5 mapped to PORTS/com5.

It installs the NSIS installer silently, then for each delivery (as the
simulator sends, and in 16 ms bursts, as Windows' FTDI driver hands bytes
on) starts kestrune-drive-sim on PORTS/com5 and the installed kestrune.exe
on COM5 with --record and --trace, under Xvfb with Qt's windows platform,
and checks:
  - every answer the simulator sent intact is recorded, in order, but for
    one at the start of a stretch of polling and those on their way at its
    end, and no row was never sent;
  - a "speed" write, chosen, typed and sent with the window's controls, is
    seen by the simulator and read back;
  - an unplug shows as a closed port: polling stops, and once the adapter
    is back the window opens the port again by itself, after which answers
    are decoded again.
The first run ends by closing the window (Alt+F4), the second by a Wine
log-off (wineboot --end-session); both must end the program with exit code
0. A third run puts the drive behind a gateway: the simulator serves RTU
over TCP on the loopback (Wine's sockets are the host's), kestrune.exe polls
rtu+tcp://127.0.0.1:PORT, the gateway drops the connection and refuses new
ones for a second, and the window must make it again by itself and record
every intact answer as above. Last, the uninstaller removes what the
installer put there.

    DISPLAY=:N windows-end-to-end.py --setup SETUP.exe --sim kestrune-drive-sim --ports DIR --work DIR [--screenshot PNG]
"""
import argparse
import csv
import datetime
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

WINE = "/usr/lib/wine/wine64"
PORT = "COM5"
INSTALL_DIR = "kestrune-e2e"
# The window's client size and its controls' centres in it, from the .ui
# ("Modbus Send" at 712,488; "Driver Statue" at 536,456).
CLIENT_W, CLIENT_H = 950, 613
SEND_KIND_XY = (868, 522)
SEND_DATA_XY = (860, 553)
SEND_BUTTON_XY = (916, 588)
SPEED_REGISTER = 2
SPEED = 1000
REGISTERS = 26
SHIPPED = ["kestrune.exe", "Qt6Core.dll", "Qt6Gui.dll", "Qt6Widgets.dll", "Qt6Network.dll", "platforms/qwindows.dll",
           "libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll", "Uninstall.exe"]
START_MENU = "ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrune/Kestrune.lnk"


class Failed(Exception):
    pass


def say(text):
    print(f"windows-end-to-end: {text}", flush=True)


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise Failed(f"timed out waiting for {what}")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def lines_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\r\n") for line in f]
    except FileNotFoundError:
        return []


class Display:
    """The X display of scripts/windows-test, which Wine's desktop uses."""
    def __init__(self):
        self.name = os.environ["DISPLAY"]

    def env(self):
        return dict(os.environ)

    def xdo(self, *argv):
        out = subprocess.run(["xdotool", *argv], env=self.env(), check=True, capture_output=True, text=True)
        return out.stdout


class Simulator:
    def __init__(self, sim, link, answer_log, options, listen=None):
        for path in (answer_log,):
            if os.path.exists(path):
                os.unlink(path)
        self.answer_log = answer_log
        where = ["--listen", listen] if listen else ["--link", link]
        self.proc = subprocess.Popen([sim, *where, "--answer-log", answer_log, *options],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready = self.proc.stdout.readline()
        if "serving" not in ready:
            raise Failed(f"the simulator did not start: {ready!r}")

    def log(self):
        return [line.split(" ", 2) for line in lines_of(self.answer_log) if line.count(" ") >= 2]

    def event_time(self, name):
        return next((float(t) for t, kind, what in self.log() if kind == "event" and what == name), None)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


class Tool:
    def __init__(self, display, exe, record, trace, device=PORT):
        for path in (record, trace):
            if os.path.exists(path):
                os.unlink(path)
        self.display, self.record, self.trace = display, record, trace
        # Qt's windows platform: the prefix sets offscreen for the tests.
        self.proc = subprocess.Popen(
            [WINE, exe, "-platform", "windows", "--port", f"1={device}", "--record", windows_path(record),
             f"--trace={windows_path(trace)}"],
            env=display.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.window = wait_for("the window", self.find_window, 60)
        # Wine draws the frame itself (no window manager): a border all round
        # and the caption on top.
        geometry = display.xdo("getwindowgeometry", "--shell", self.window)
        g = dict(line.split("=", 1) for line in geometry.split())
        width, height = int(g["WIDTH"]), int(g["HEIGHT"])
        border = (width - CLIENT_W) // 2
        self.origin = (int(g["X"]) + border, int(g["Y"]) + height - CLIENT_H - border)

    def find_window(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune_v5_2$"],
                             env=self.display.env(), capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    def click(self, xy):
        self.display.xdo("mousemove", str(self.origin[0] + xy[0]), str(self.origin[1] + xy[1]), "click", "1")

    def trace_events(self):
        """(seconds since the epoch, event) for every trace line."""
        lines = lines_of(self.trace)
        if not lines or "trace started" not in lines[0]:
            return []
        started = datetime.datetime.fromisoformat(lines[0].split("trace started ", 1)[1]).timestamp()
        events = []
        for line in lines:
            t, _, event = line.strip().partition(" ")
            try:
                events.append((started + float(t), event))
            except ValueError:
                pass
        return events

    def count(self, prefix):
        return sum(1 for _, e in self.trace_events() if e.startswith(prefix))

    def rows(self):
        with open(self.record, newline="", encoding="utf-8-sig") as f:
            rows = list(csv.reader(f))
        header = rows[0]
        first = header.index("reg 0")
        return header, [(r, tuple(int(v) for v in r[first:first + REGISTERS])) for r in rows[1:]]

    def ended(self):
        return self.proc.poll() is not None


def registers_of(answer_hex):
    data = bytes.fromhex(answer_hex)
    if len(data) != 5 + 2 * REGISTERS or data[1] != 0x03:
        return None
    return tuple(int.from_bytes(data[3 + 2 * i:5 + 2 * i], "big") for i in range(REGISTERS))


# An answer the simulator took this little before the line went away (the
# unplug, or the tool closing) may still have been on its way: up to a 16 ms
# burst held back, and the 30 ms of the answer itself.
IN_FLIGHT_S = 0.1


def check_answers(sim, tool):
    """Every intact answer recorded in order, but for one at the start of
    each stretch of polling (the start, the reopen) and those still on their
    way when it ended (the unplug, the end)."""
    stretches = [[]]
    ends = []
    last = 0.0
    for stamp, kind, what in sim.log():
        t = float(stamp)
        last = max(last, t)
        if kind == "event":
            if what == "unplug":
                ends.append(t)
                stretches.append([])
        elif kind == "ok":
            regs = registers_of(what)
            if regs:
                stretches[-1].append((t, regs))
    ends.append(last)
    sent = [(s, end) for s, end in zip(stretches, ends) if s]
    _, rows = tool.rows()
    recorded = [regs for _, regs in rows]
    every = {regs for s, _ in sent for _, regs in s}
    misdecoded = sum(1 for regs in recorded if regs not in every)
    if misdecoded:
        raise Failed(f"{misdecoded} recorded rows are no answer the simulator sent intact")
    at = 0
    for n, (stretch, end) in enumerate(sent):
        answers = [regs for _, regs in stretch]
        got = recorded[at:at + len(answers)]
        # Where the recorded rows of this stretch begin in it.
        start = next((i for i in range(min(2, len(answers))) if got and answers[i] == got[0]), None)
        if start is None:
            raise Failed(f"stretch {n + 1}: the first recorded row is not among its first two answers")
        run = 0
        while at + run < len(recorded) and start + run < len(answers) and recorded[at + run] == answers[start + run]:
            run += 1
        unrecorded = stretch[start + run:]
        if any(t < end - IN_FLIGHT_S for t, _ in unrecorded):
            raise Failed(f"stretch {n + 1}: {len(answers)} answers sent intact, "
                         f"recorded {run} in a row from answer {start + 1}, then not answer {start + run + 1}, "
                         f"sent {end - unrecorded[0][0]:.3f} s before the stretch ended")
        at += run
    if at != len(recorded):
        raise Failed(f"{len(recorded) - at} recorded rows out of order")
    return sum(len(s) for s, _ in sent), len(recorded)


def run(args, display, exe, name, delivery, end_by_logoff, screenshot):
    work = os.path.join(args.work, name)
    os.makedirs(work, exist_ok=True)
    # Long enough before the unplug for the write; the port comes back 1 s later.
    sim = Simulator(args.sim, os.path.join(args.ports, PORT.lower()), os.path.join(work, "answers.log"),
                    [*delivery, "--unplug", "1", "--fault-at", "8"])
    tool = None
    try:
        tool = Tool(display, exe, os.path.join(work, "run.csv"), os.path.join(work, "line.log"))
        wait_for("decoded answers", lambda: tool.count("frame decoded") >= 20, 30)
        if screenshot:
            subprocess.run(["import", "-window", "root", "-crop",
                            f"{CLIENT_W + 8}x{CLIENT_H + 27}+{tool.origin[0] - 4}+{tool.origin[1] - 23}",
                            "+repage", screenshot], env=display.env(), check=True)
            say(f"screenshot: {screenshot}")

        # The write, as an operator makes it: the parameter chosen by typing
        # its name in the open list, the value typed, Send pressed.
        tool.click(SEND_KIND_XY)
        time.sleep(0.3)
        display.xdo("type", "--delay", "50", "speed")
        display.xdo("key", "Return")
        tool.click(SEND_DATA_XY)
        display.xdo("key", "ctrl+a")
        display.xdo("type", "--delay", "20", str(SPEED))
        tool.click(SEND_BUTTON_XY)
        echo = f"0106{SPEED_REGISTER:04x}{SPEED:04x}"
        wait_for("the simulator's echo of the speed write",
                 lambda: any(kind == "ok" and what.startswith(echo) for _, kind, what in sim.log()), 10)
        header, _ = tool.rows()
        column = header.index("set speed (r/min)")
        wait_for("the written speed read back",
                 lambda: any(row[column] == str(SPEED) for row, _ in tool.rows()[1]), 10)

        # The unplug: the window shows the port closed (polling stops); once
        # the adapter is back, the window opens it again by itself.
        unplugged = wait_for("the unplug", lambda: sim.event_time("unplug"), 30)
        replugged = wait_for("the replug", lambda: sim.event_time("replug"), 30)
        late = [t for t, e in tool.trace_events() if e.startswith("tx ") and unplugged + 0.2 < t < replugged]
        if late:
            raise Failed(f"{len(late)} frames sent while the adapter was unplugged")
        wait_for("the port opened again by itself",
                 lambda: tool.count(f"port com1 {PORT}: reopened: the device is back") == 1, 10)
        reopened = max(t for t, e in tool.trace_events() if e.startswith("port com1"))
        wait_for("answers after the reopen",
                 lambda: sum(1 for t, e in tool.trace_events() if t > reopened and e.startswith("frame decoded")) >= 20,
                 30)

        if end_by_logoff:
            subprocess.run([WINE, "wineboot", "--end-session"], env=display.env(), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            display.xdo("mousemove", str(tool.origin[0] + CLIENT_W // 2), str(tool.origin[1] + 10), "click", "1")
            display.xdo("key", "alt+F4")
        wait_for("the program to end", tool.ended, 20)
        # At a log-off the tool gives the port back while Qt says it is about
        # to quit, inside WM_ENDSESSION; once that has returned, Windows ends
        # the process whenever it likes, and wineboot does so at once with
        # TerminateProcess, which kills wine64 (SIGKILL) if the tool has not
        # ended by itself yet.
        ended_well = tool.proc.returncode == 0 or (end_by_logoff and tool.proc.returncode == -signal.SIGKILL)
        if not ended_well:
            raise Failed(f"kestrune.exe ended with exit code {tool.proc.returncode}")
        # Whichever way it ended, every byte read was judged and the write
        # acknowledged: the close ran before the end.
        accounted = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "trace-check.py"),
                                    tool.trace], capture_output=True, text=True)
        if accounted.returncode != 0:
            raise Failed(f"the trace does not account for every byte: {accounted.stdout.strip()}")
        sent, recorded = check_answers(sim, tool)
        decoded = tool.count("frame decoded")
        say(f"{name}: {sent} answers sent intact, {recorded} recorded, {decoded} decoded in the trace, "
            f"0 mis-decoded; speed write echoed and read back; unplug shown closed and reopened by itself; "
            f"every byte of the trace judged; ended by {'a log-off' if end_by_logoff else 'closing the window'} "
            f"({'exit code 0' if tool.proc.returncode == 0 else 'ended by wineboot after WM_ENDSESSION'})")
    finally:
        if tool and not tool.ended():
            tool.proc.terminate()
            tool.proc.wait()
        sim.stop()


def run_behind_gateway(args, display, exe):
    """The drive behind RTU over TCP: polled, the connection dropped by the
    gateway and made again by the window, every intact answer recorded."""
    work = os.path.join(args.work, "rtu-over-tcp")
    os.makedirs(work, exist_ok=True)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        url = f"rtu+tcp://127.0.0.1:{probe.getsockname()[1]}"
    sim = Simulator(args.sim, None, os.path.join(work, "answers.log"), ["--unplug", "1", "--fault-at", "6"], listen=url)
    tool = None
    try:
        tool = Tool(display, exe, os.path.join(work, "run.csv"), os.path.join(work, "line.log"), device=url)
        wait_for("decoded answers over RTU over TCP", lambda: tool.count("frame decoded") >= 20, 30)
        host = url.split("//", 1)[1]
        wait_for("the dropped connection", lambda: tool.count(f"{host}: connection lost") == 1, 30)
        wait_for("the connection made again", lambda: tool.count(f"{host}: reconnected") == 1, 15)
        back = max(t for t, e in tool.trace_events() if e == f"{host}: reconnected")
        wait_for("answers after the reconnection",
                 lambda: sum(1 for t, e in tool.trace_events() if t > back and e.startswith("frame decoded")) >= 20, 30)
        display.xdo("mousemove", str(tool.origin[0] + CLIENT_W // 2), str(tool.origin[1] + 10), "click", "1")
        display.xdo("key", "alt+F4")
        wait_for("the program to end", tool.ended, 20)
        if tool.proc.returncode != 0:
            raise Failed(f"kestrune.exe ended with exit code {tool.proc.returncode}")
        accounted = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "trace-check.py"),
                                    tool.trace], capture_output=True, text=True)
        if accounted.returncode != 0:
            raise Failed(f"the trace does not account for every byte: {accounted.stdout.strip()}")
        sent, recorded = check_answers(sim, tool)
        attempts = tool.count(f"{host}: reconnecting, attempt")
        say(f"rtu-over-tcp: {sent} answers sent intact, {recorded} recorded, 0 mis-decoded; the connection "
            f"dropped and made again by itself ({attempts} attempts); every byte of the trace judged")
    finally:
        if tool and not tool.ended():
            tool.proc.terminate()
            tool.proc.wait()
        sim.stop()


def forget_previous_install(target, display):
    """A run that failed before its uninstall leaves the install, or its
    registry entries, behind; the installer would then run an uninstaller
    that may be gone, and wait for it for ever."""
    uninstaller = os.path.join(target, "Uninstall.exe")
    if os.path.isfile(uninstaller):
        subprocess.run([WINE, f"C:\\{INSTALL_DIR}\\Uninstall.exe", "/S"], env=display.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        wait_for("the earlier install's uninstall", lambda: not os.path.exists(os.path.join(target, "kestrune.exe")), 30)
    for key in (r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune",
                r"HKLM\Software\Kestrune maintainers\Kestrune"):
        subprocess.run([WINE, "reg", "delete", key, "/f"], env=display.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(target, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--setup", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--ports", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    prefix = os.environ["WINEPREFIX"]
    target = os.path.join(prefix, "drive_c", INSTALL_DIR)
    display = Display()
    try:
        forget_previous_install(target, display)
        # makensis' installers can end well having installed nothing: look.
        subprocess.run([WINE, args.setup, "/S", f"/D=C:\\{INSTALL_DIR}"], env=display.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        missing = [f for f in SHIPPED if not os.path.isfile(os.path.join(target, f))]
        if missing:
            raise Failed(f"the silent install lacks {', '.join(missing)}")
        if not os.path.isfile(os.path.join(prefix, "drive_c", START_MENU)):
            raise Failed("the silent install made no Start-menu entry")
        say(f"installed silently into C:\\{INSTALL_DIR} with its Start-menu entry")
        exe = f"C:\\{INSTALL_DIR}\\kestrune.exe"
        run(args, display, exe, "as-sent", [], False, args.screenshot)
        run(args, display, exe, "bursts-16ms", ["--burst", "16"], True, None)
        run_behind_gateway(args, display, exe)

        # The uninstaller runs from a copy of itself and returns at once.
        subprocess.run([WINE, f"C:\\{INSTALL_DIR}\\Uninstall.exe", "/S"],
                       env=display.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        wait_for("the uninstall", lambda: not os.path.exists(os.path.join(target, "kestrune.exe"))
                 and not os.path.exists(os.path.join(prefix, "drive_c", START_MENU)), 30)
        say("the uninstaller removed the program and its Start-menu entry")
    except (Failed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print(f"windows-end-to-end: FAILED: {e}", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
