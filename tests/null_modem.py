#!/usr/bin/env python3
"""A null-modem cable between two pseudo-terminals, for the Windows tests
under Wine: Wine maps one COM port to each end (scripts/windows-test), the
tool opens one, and the test plays the drive on the other.

    null_modem.py TOOL_LINK PEER_LINK

Links TOOL_LINK and PEER_LINK to the two ends and moves bytes between them,
no more than the receiving end takes: a peer that stops reading fills the
tool's transmit queue, as a stalled line does. Closing the peer's end pulls
the cable: the tool's end hangs up, and a new pair comes up at the same
links. Prints "ready" once the links are there the first time, and runs
until SIGTERM or SIGINT, then removes the links.
"""
import errno
import os
import select
import signal
import sys
import termios
import tty


def relink(target, link):
    tmp = link + ".new"
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(target, tmp)
    os.replace(tmp, link)


def raw_pty():
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    os.set_blocking(master, False)
    return master, slave, os.ttyname(slave)


class Cable:
    def __init__(self, tool_link, peer_link):
        self.tool_master, tool_slave, tool_name = raw_pty()
        self.peer_master, peer_slave, peer_name = raw_pty()
        # The tool's end never hangs up while the cable is in: the tool may
        # close and reopen it. The peer's end hangs up when the test closes
        # it, and that is the unplug.
        self.tool_slave = tool_slave
        os.close(peer_slave)
        self.peer_opened = False
        self.to_peer = b""
        self.to_tool = b""
        relink(tool_name, tool_link)
        relink(peer_name, peer_link)

    def close(self):
        for fd in (self.tool_master, self.tool_slave, self.peer_master):
            os.close(fd)

    def peer_hung_up(self):
        p = select.poll()
        p.register(self.peer_master, select.POLLIN)
        return any(ev & select.POLLHUP for _, ev in p.poll(0))

    def step(self):
        """Moves what it can; False once the peer's end has been closed."""
        if not self.peer_opened:
            # A hang-up until the test first opens it; look again shortly.
            if self.peer_hung_up():
                select.select([], [], [], 0.005)
                return True
            self.peer_opened = True
        readers, writers = [], []
        if not self.to_peer:
            readers.append(self.tool_master)
        else:
            writers.append(self.peer_master)
        if not self.to_tool:
            readers.append(self.peer_master)
        else:
            writers.append(self.tool_master)
        p = select.poll()
        for fd in set(readers + writers):
            p.register(fd, (select.POLLIN if fd in readers else 0) | (select.POLLOUT if fd in writers else 0))
        for fd, ev in p.poll(1000):
            if fd == self.peer_master and ev & (select.POLLHUP | select.POLLERR):
                return False
            if ev & select.POLLIN:
                try:
                    data = os.read(fd, 4096)
                except OSError as e:
                    if e.errno == errno.EIO:
                        return fd != self.peer_master
                    raise
                if fd == self.tool_master:
                    self.to_peer += data
                else:
                    self.to_tool += data
            if ev & select.POLLOUT:
                out = self.to_peer if fd == self.peer_master else self.to_tool
                try:
                    n = os.write(fd, out)
                except BlockingIOError:
                    n = 0
                if fd == self.peer_master:
                    self.to_peer = self.to_peer[n:]
                else:
                    self.to_tool = self.to_tool[n:]
        return True


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip())
    tool_link, peer_link = sys.argv[1], sys.argv[2]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    cable = Cable(tool_link, peer_link)
    print("ready", flush=True)
    while not stopping:
        try:
            if cable.step():
                continue
        except InterruptedError:
            continue
        cable.close()
        cable = Cable(tool_link, peer_link)
    cable.close()
    for link in (tool_link, peer_link):
        try:
            os.unlink(link)
        except FileNotFoundError:
            pass


if __name__ == "__main__":
    main()
