#!/usr/bin/python3
"""A controller written in Python injecting by itself through python-xlib.

Reads the same JSON event lines as xinject from standard input and sends each
one with XTEST fake_input, flushing after every event, in this one process.
Prints {"ready":true} once connected and XTEST is there; makes one round trip
and exits when standard input ends.
"""
import json
import select
import sys

from Xlib import X, display
from Xlib.ext import xtest

# The Linux key numbers of the codes the benchmark sends; X keycode is +8.
KEY_NUMBERS = {"KeyA": 30}


def flush(d):
    """Sends everything queued. python-xlib's own flush writes only what the
    socket takes at that moment and leaves the rest queued until the next
    request, so a busy server would see the last events only at the end."""
    d.flush()
    conn = d.display
    while conn.data_send:
        select.select([], [conn.socket], [], 1.0)
        d.flush()


def main():
    d = display.Display()
    if not d.has_extension("XTEST"):
        sys.stdout.write('{"error":"no XTEST","ready":false}\n')
        return 1
    root = d.screen().root
    sys.stdout.write('{"ready":true}\n')
    sys.stdout.flush()
    readline = sys.stdin.buffer.readline
    while True:
        line = readline()
        if not line:
            break
        ev = json.loads(line)
        kind = ev.get("type")
        if kind == "move":
            xtest.fake_input(d, X.MotionNotify, x=int(ev["x"]), y=int(ev["y"]), root=root)
        elif kind == "key":
            number = KEY_NUMBERS.get(ev.get("code"))
            if number is None:
                continue
            xtest.fake_input(d, X.KeyPress if ev.get("down") else X.KeyRelease, number + 8)
        else:
            continue
        flush(d)
    d.sync()
    d.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
