"""A private Xvfb and an observer on it, for the example and protocol tests.

Standard library only. Everything started here is stopped by process id when
the fixture closes, also when the test fails half-way.
"""

import os
import select
import signal
import subprocess
import tempfile
import time


class Fail(Exception):
    pass


def _kill(proc, timeout=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout)


class Xvfb:
    """Xvfb on a free display number, chosen by the server itself; without
    GLX, which nothing here uses and which was half of a server's start-up
    (tests/harness.cc)."""

    def __init__(self, width=1024, height=768):
        self.width, self.height = width, height
        self.dir = tempfile.mkdtemp(prefix="xinject-xvfb-")
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
             "-extension", "GLX", "-screen", "0", f"{width}x{height}x24"],
            pass_fds=[write_fd], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 15
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_fd], [], [], left)[0]:
                    raise Fail("Xvfb did not report a display number in time")
                chunk = os.read(read_fd, 16)
                if not chunk:
                    raise Fail("Xvfb exited before it was ready")
                number += chunk
        except BaseException:
            _kill(self.proc)
            raise
        finally:
            os.close(read_fd)
        self.display = ":" + number.decode().strip()

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XDG_SESSION_TYPE", None)
        env.update(extra)
        return env

    def close(self):
        _kill(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Observer:
    """xinject-observer on a display: what the X server processed."""

    def __init__(self, path, xvfb, args=()):
        self.proc = subprocess.Popen(
            [path, "--timeout", "300", *args], env=xvfb.env(), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self._line(10)
        if line != "ready":
            self.close()
            raise Fail(f"observer did not start: {line!r}")

    def _line(self, timeout):
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            raise Fail("observer gave no answer in time")
        return self.proc.stdout.readline().rstrip("\n")

    def take(self):
        """Every event processed so far and not yet taken, as lines."""
        self.proc.stdin.write("sync\n")
        self.proc.stdin.flush()
        lines = []
        deadline = time.monotonic() + 10
        while True:
            line = self._line(max(0.1, deadline - time.monotonic()))
            if line == "synced":
                return lines
            if not line and self.proc.poll() is not None:
                raise Fail("observer exited")
            lines.append(line)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        _kill(self.proc)
        self.proc.stdout.close()


def run_xinject(xinject, permission, lines, env, timeout=10):
    """Runs one session that reads `lines`; returns (stdout, stderr, status)."""
    data = "".join(line + "\n" for line in lines)
    try:
        done = subprocess.run([xinject, permission], input=data, env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Fail(f"xinject did not end within {timeout} s")
    return done.stdout, done.stderr, done.returncode


def on_signals_exit():
    """Turns SIGTERM (ctest's timeout) into an exception, so cleanup runs."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
