#!/usr/bin/env python3
"""The shortest correct integration of xinject, in Python 3 (standard library).

It creates a permission file, starts xinject on it, checks the status line,
streams a few events (a move, a click, "Hi" typed with Shift, Shift held
down), then withdraws the permission by deleting the file and reports how
xinject ended. Deleting the file is all it takes: xinject notices within
25 ms, releases what it still holds (here Shift) and exits with status 0.

    DISPLAY=:1 examples/controller.py --xinject build/xinject

Exit status: 0 when xinject started and ended with status 0, 1 otherwise.
"""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


def find_xinject(given):
    if given:
        return given
    if os.environ.get("XINJECT"):
        return os.environ["XINJECT"]
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, os.pardir, "build", "xinject")
    if os.access(built, os.X_OK):
        return os.path.normpath(built)
    return shutil.which("xinject") or "xinject"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--xinject", help="path of the xinject program")
    ap.add_argument("--x", type=int, default=200, help="where to click, root pixels")
    ap.add_argument("--y", type=int, default=150)
    args = ap.parse_args()

    # The permission file must be an empty regular file, named by an absolute
    # path. A private directory keeps other users from creating or removing it.
    workdir = tempfile.mkdtemp(prefix="xinject-controller-")
    permission = os.path.join(workdir, "permission")
    os.close(os.open(permission, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))

    proc = subprocess.Popen([find_xinject(args.xinject), permission],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, bufsize=1)
    try:
        # Exactly one status line, then nothing more on standard output.
        if not select.select([proc.stdout], [], [], 5)[0]:
            print("controller: no status line within 5 s", file=sys.stderr)
            return 1
        line = proc.stdout.readline()
        status = json.loads(line) if line.strip() else {}
        if status.get("ready") is not True:
            print(f"controller: xinject did not start: {status.get('error', line.strip())}",
                  file=sys.stderr)
            print(f"controller: exit status {proc.wait(5)}")
            return 1
        print(f"controller: status line {line.strip()}")

        def send(**event):
            proc.stdin.write(json.dumps(event, separators=(",", ":")) + "\n")
            proc.stdin.flush()

        def tap(code):
            send(type="key", code=code, down=True)
            send(type="key", code=code, down=False)

        send(type="move", x=args.x, y=args.y)            # root-window pixels
        send(type="button", button=0, down=True)          # 0 = primary button
        send(type="button", button=0, down=False)
        send(type="key", code="ShiftLeft", down=True)     # key codes are W3C
        tap("KeyH")                                        # `code` names: the
        send(type="key", code="ShiftLeft", down=False)    # physical key, not
        tap("KeyI")                                        # the character
        send(type="key", code="ShiftLeft", down=True)     # left held down
        print("controller: sent a move, a click, Hi, and Shift held down")

        # xinject sends no acknowledgements; give the events a moment to
        # reach the desktop before taking the permission away.
        time.sleep(0.2)
        withdrawn = time.monotonic()
        os.unlink(permission)
        code = proc.wait(5)
        took = (time.monotonic() - withdrawn) * 1000
        print(f"controller: permission withdrawn; xinject ended {took:.0f} ms later "
              f"with exit status {code}")
        return 0 if code == 0 else 1
    except BrokenPipeError:
        code = proc.wait(5)
        print(f"controller: xinject stopped reading early; exit status {code}", file=sys.stderr)
        return 1
    except subprocess.TimeoutExpired:
        print("controller: xinject did not end in time", file=sys.stderr)
        return 1
    finally:
        if proc.poll() is None:
            proc.terminate()  # SIGTERM too makes xinject release and exit 0
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdin, proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # xinject has gone; nothing was left to write
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
