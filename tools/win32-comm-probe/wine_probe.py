#!/usr/bin/env python3
"""Runs win32-comm-probe.exe under Wine against a pseudo-terminal whose other
end answers like the drive, and prints the figures as a Markdown table.

    python3 tools/win32-comm-probe/wine_probe.py build-windows/win32-comm-probe.exe
    ... --only open        (or methods, unplug)   --requests 100

COM5 is mapped once, in a Wine prefix of its own, to a symlink that is
pointed at a fresh pty for every run. Each 8-byte request gets the 57-byte
answer whole, in two chunks 16 ms apart (as an FTDI adapter's default
latency delivers it), or no answer (a silent line). CPU is the probe's own
(as it reports it) and the wineserver's over the same run, in % of a core.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
LINES = {0: "whole", 1: "two chunks", 2: "silent"}
METHODS = [("poll", 1), ("poll", 5), ("inque", 1), ("event", 0), ("block", 5), ("block", 20), ("chunk", 1),
           ("chunk", 2), ("anybyte", 0)]


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def drive_answer():
    body = bytes([0x01, 0x03, 52]) + bytes(range(52))
    crc = crc16(body)
    return body + bytes([crc & 0xFF, crc >> 8])


ANSWER = drive_answer()


class Line:
    """A pty: the probe opens its slave as COM5, this end answers on the master."""

    def __init__(self, link, mode):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        tty.setraw(self.slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        self.mode = mode
        self.stopping = False
        self.requests = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pending = bytearray()
        while not self.stopping:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                # No slave open yet: the pty reads EIO until the probe opens it.
                time.sleep(0.01)
                continue
            while len(pending) >= 8:
                del pending[:8]
                self.requests += 1
                if self.mode == 1:
                    os.write(self.master, ANSWER[:20])
                    time.sleep(0.016)
                    os.write(self.master, ANSWER[20:])
                elif self.mode == 0:
                    os.write(self.master, ANSWER)

    def close(self):
        self.stopping = True
        self.thread.join()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Wine:
    def __init__(self, prefix):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.server = None

    def run(self, *args):
        return subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)

    def start_server(self):
        self.server = subprocess.Popen([WINESERVER, "-f", "-p"], env=self.env, stdin=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(f"/proc/{self.server.pid}/cwd/socket"):
                break
            time.sleep(0.05)
        # Wine's services start with the first program and inherit its output.
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_server(self):
        if self.server:
            # SIGINT: the server ends its clients (services included) first.
            self.server.send_signal(signal.SIGINT)
            self.server.wait()

    def server_cpu_s(self):
        with open(f"/proc/{self.server.pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9


def figures(out):
    for line in out.splitlines():
        if line.startswith("method="):
            return dict(kv.split("=", 1) for kv in line.split())
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("probe")
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--only", choices=["methods", "open", "unplug"])
    parser.add_argument("--prefix", help="a Wine prefix to use (and keep); default: a new one, removed after")
    args = parser.parse_args()
    probe = os.path.abspath(args.probe)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    work = tempfile.mkdtemp(prefix="win32-comm-probe-")
    link = os.path.join(work, "com5")
    prefix = os.path.abspath(args.prefix) if args.prefix else os.path.join(work, "prefix")
    wine = Wine(prefix)
    try:
        ready = os.path.join(prefix, "win32-comm-probe-ports")
        if not os.path.exists(ready) or open(ready).read() != link:
            print(f"making the Wine prefix {prefix}", file=sys.stderr)
            wine.run("wineboot", "-i")
            wine.run("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM5", "/d", link, "/f")
            wine.run("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM6", "/d", os.path.join(work, "missing"),
                     "/f")
            subprocess.run([WINESERVER, "-w"], env=wine.env)
            with open(ready, "w") as f:
                f.write(link)
        wine.start_server()

        def probe_run(*probe_args):
            server0 = wine.server_cpu_s()
            t0 = time.monotonic()
            out = wine.run(probe, *probe_args).stdout
            return out, time.monotonic() - t0, wine.server_cpu_s() - server0

        if args.only in (None, "methods"):
            print("| Method | ARG | Line | Answers | Median (ms) | p95 (ms) | Process CPU | wineserver CPU | Other |")
            print("|---|---|---|---|---|---|---|---|---|")
            for mode in LINES:
                for method, arg in METHODS:
                    # Under Wine each anybyte read hangs until the probe gives it up after 2 s.
                    requests = min(args.requests, 5) if method == "anybyte" else args.requests
                    line = Line(link, mode)
                    out, wall, server_cpu = probe_run("COM5", method, str(requests), "50", str(arg))
                    line.close()
                    f = figures(out)
                    if not f:
                        print(f"| {method} | {arg} | {LINES[mode]} | (no figures: {out.strip()!r}) ||||||")
                        continue
                    extra = [f"{k}={v}" for k, v in f.items() if k in ("lost", "errors", "last_error", "wakeups_per_s")]
                    extra += [line for line in out.splitlines() if line.startswith("event_")]
                    print(f"| {method} | {arg} | {LINES[mode]} | {f['answers']}/{requests} | {f['median_ms']} | "
                          f"{f['p95_ms']} | {f['cpu_percent']} % | {100 * server_cpu / wall:.1f} % | "
                          f"{' '.join(extra)} |", flush=True)
            line = Line(link, 0)
            out, _, _ = probe_run("COM5", "syncthread", "50", "50")
            line.close()
            print(f"\nsyncthread: {out.strip()}\n", flush=True)

        if args.only in (None, "open"):
            print("COM9, not mapped:", probe_run("COM9", "open")[0].strip())
            print("COM6, mapped to a path that does not exist:", probe_run("COM6", "open")[0].strip())
            line = Line(link, 0)
            print("COM5, free:", probe_run("COM5", "open")[0].strip())
            holder = subprocess.Popen([WINE, probe, "COM5", "hold", "0", "0", "4000"], env=wine.env,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            holder.stdout.readline()
            print("COM5, held open by another Wine process:", probe_run("COM5", "open")[0].strip())
            holder.wait()
            line.close()
            os.unlink(link)
            print("COM5, its pty gone:", probe_run("COM5", "open")[0].strip(), flush=True)

        if args.only in (None, "unplug"):
            line = Line(link, 0)

            def pull():
                time.sleep(1.0)
                line.close()
            threading.Thread(target=pull, daemon=True).start()
            print("unplug, the pty closed 1 s after the probe started:")
            print(probe_run("COM5", "unplug", "0", "0", "300")[0].rstrip(), flush=True)
    finally:
        wine.stop_server()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
