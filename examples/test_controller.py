#!/usr/bin/env python3
"""Runs examples/controller.py against a private Xvfb and checks, through an
observer connection, that what it sent reached the X server and that the Shift
it left held was released when it withdrew the permission."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfixture  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONTROLLER = os.path.join(HERE, "controller.py")

EXPECTED = [
    "MotionNotify 200 150",
    "ButtonPress 1", "ButtonRelease 1",
    "KeyPress 50 Shift_L", "KeyPress 43 h", "KeyRelease 43 h", "KeyRelease 50 Shift_L",
    "KeyPress 31 i", "KeyRelease 31 i",
    "KeyPress 50 Shift_L",
    "KeyRelease 50 Shift_L",  # released by xinject when the permission went
]


def run_controller(xinject, env):
    return subprocess.run([sys.executable, CONTROLLER, "--xinject", xinject],
                          env=env, capture_output=True, text=True, timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xinject", required=True)
    ap.add_argument("--observer", required=True)
    args = ap.parse_args()
    xfixture.on_signals_exit()
    failures = []

    with xfixture.Xvfb() as x:
        obs = xfixture.Observer(args.observer, x)
        try:
            done = run_controller(args.xinject, x.env())
            seen = obs.take()
        finally:
            obs.close()
        print(done.stdout, end="")
        print(done.stderr, end="", file=sys.stderr)
        if done.returncode != 0:
            failures.append(f"controller exited {done.returncode}")
        if "with exit status 0" not in done.stdout:
            failures.append("controller did not report exit status 0")
        # xinject does not acknowledge events: on a loaded machine the last
        # Shift press may still be unread when the permission goes, and is
        # then rightly never applied. Either way nothing may stay held.
        if seen != EXPECTED and seen != EXPECTED[:-2]:
            failures.append("observer saw:\n  " + "\n  ".join(seen) +
                            "\nexpected:\n  " + "\n  ".join(EXPECTED))

        # The error path: no X server behind DISPLAY. The controller must say
        # why and fail, not hang or claim success.
        dead = x.env(DISPLAY=":65000")
        done = run_controller(args.xinject, dead)
        if done.returncode != 1 or "did not start" not in done.stderr:
            failures.append(f"with no display: status {done.returncode}, "
                            f"stderr {done.stderr!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"controller example: {'FAILED' if failures else 'ok'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
