#!/usr/bin/env python3
"""Reads a line trace (kestrune --trace=FILE) back and accounts for it: every
byte read from the line ("rx" lines) must belong to exactly one verdict, and
every write sent must have its acknowledgement or be reported unanswered.

    scripts/trace-check.py FILE [FILE ...]

Prints the counts; exits 1 when the bytes read and the bytes judged differ,
or when a write went out that has neither its acknowledgement nor an
unanswered line after it.
"""

import collections
import re
import sys

COVERED = re.compile(r"(\d+)(?: of \d+)? bytes?(?: that begin no frame| ignored)?$")


def check(path):
    read = judged = 0
    verdicts = collections.Counter()
    writes_sent = acks = unanswered = 0
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            event = line.rstrip("\n")[13:]
            if event.startswith("rx "):
                read += (len(event) - 2) // 3
            elif event.startswith("tx ") and not event.startswith("tx poll ") and "(not sent" not in event:
                writes_sent += 1
            elif event.startswith("frame ") or event.startswith("line noise:"):
                name = event.split(":")[0]
                verdicts[name] += 1
                match = COVERED.search(event)
                if match:
                    judged += int(match.group(1))
                if event.startswith("frame acknowledges the write"):
                    acks += 1
            elif event.startswith("write unanswered"):
                unanswered += 1
                verdicts["write unanswered"] += 1
            elif event.startswith("line noisy"):
                verdicts["line noisy"] += 1
    print(f"{path}: {read} bytes read, {judged} judged; {writes_sent} writes sent, {acks} acknowledged, "
          f"{unanswered} unanswered")
    for name, count in sorted(verdicts.items(), key=lambda kv: -kv[1]):
        print(f"  {count:7d}  {name}")
    return read == judged and acks + unanswered == writes_sent


def main():
    ok = all([check(path) for path in sys.argv[1:]])
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
