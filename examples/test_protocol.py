#!/usr/bin/env python3
"""Checks that every example in docs/protocol.md is true, against private
Xvfbs watched through observer connections (the sessions are independent
of each other, so they run on several servers side by side).

The document marks each example with an HTML comment just before it:

  <!-- check: events -->  a ```json block of event lines, then a ```text
      block with what the X server receives. The lines are one complete
      session: written to a fresh xinject, whose input is then closed. The
      session must print {"ready":true} and exit 0; the text block lists the
      observer's lines ("(nothing)" for none). The pointer starts at (0, 0).
  <!-- check: state -->  the same as events, but each key and button line
      ends with the modifier state it carries (xinject-observer --state):
      "KeyPress 38 a state Lock", "state -" for none. The lock state is
      left as the previous example left it: set it in the first line.
  <!-- check: shell -->  a ```sh block run by bash in an empty directory with
      xinject on PATH, then a ```text block with its standard output; "…"
      there stands for any text.
  <!-- check: keys -->  the table of key codes that follows: one session
      presses and releases every code in it, and the server must receive
      each row's X keycode, in order.

A ```json or ```sh block without a check is an error, so no example can go
untested.
"""

import argparse
import contextlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xfixture  # noqa: E402

FENCE = re.compile(r"^```(\w*)\s*$")
CHECK = re.compile(r"^<!-- check: (\w+) -->\s*$")
KEY_ROW = re.compile(r"^\|\s*`(\w+)`\s*\|\s*(\d+)\s*\|\s*(\d+)\s*\|")


class Doc:
    """The document as a list of items: ('check', kind, line), ('block',
    lang, text, line) and ('keyrow', code, linux, xkeycode, line)."""

    def __init__(self, path):
        self.items = []
        lines = open(path, encoding="utf-8").read().split("\n")
        i = 0
        while i < len(lines):
            m = FENCE.match(lines[i])
            if m:
                start = i
                body = []
                i += 1
                while i < len(lines) and lines[i].strip() != "```":
                    body.append(lines[i])
                    i += 1
                if i == len(lines):
                    raise xfixture.Fail(f"line {start + 1}: unclosed code block")
                self.items.append(("block", m.group(1), "\n".join(body), start + 1))
            elif CHECK.match(lines[i]):
                self.items.append(("check", CHECK.match(lines[i]).group(1), i + 1))
            elif KEY_ROW.match(lines[i]):
                m = KEY_ROW.match(lines[i])
                self.items.append(("keyrow", m.group(1), int(m.group(2)),
                                   int(m.group(3)), i + 1))
            i += 1


def expected_lines(text):
    lines = [ln for ln in text.split("\n") if ln.strip()]
    return [] if lines == ["(nothing)"] else lines


def matches(pattern, actual):
    rx = "".join(".*" if ch == "…" else re.escape(ch) for ch in pattern)
    return re.fullmatch(rx, actual, re.S) is not None


class Runner:
    def __init__(self, xinject, observer, xvfb):
        self.xinject, self.x = xinject, xvfb
        self.obs = xfixture.Observer(observer, xvfb)
        self.stateobs = xfixture.Observer(observer, xvfb, ["--state"])
        self.dir = tempfile.mkdtemp(prefix="xinject-doc-")
        self.permission = os.path.join(self.dir, "permission")
        open(self.permission, "w").close()
        self.bindir = os.path.join(self.dir, "bin")
        os.mkdir(self.bindir)
        os.symlink(os.path.abspath(xinject), os.path.join(self.bindir, "xinject"))

    def close(self):
        self.obs.close()
        self.stateobs.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def session(self, lines, state=False):
        """Runs one session from (0, 0); returns (observed, problems)."""
        self.park()
        self.stateobs.take()
        out, err, status = xfixture.run_xinject(self.xinject, self.permission,
                                                lines, self.x.env())
        problems = []
        if out != '{"ready":true}\n' or status != 0:
            problems.append(f"session printed {out!r}, exit status {status}, "
                            f"stderr {err!r}")
        seen = self.obs.take()
        seen_state = self.stateobs.take()
        return (seen_state if state else seen), problems

    def park(self):
        xfixture.run_xinject(self.xinject, self.permission,
                             ['{"type":"move","x":1,"y":1}',
                              '{"type":"move","x":0,"y":0}'], self.x.env())
        self.obs.take()

    def shell(self, script):
        work = tempfile.mkdtemp(dir=self.dir)
        env = self.x.env(PATH=self.bindir + os.pathsep + os.environ.get("PATH", ""))
        try:
            done = subprocess.run(["bash", "-c", script], cwd=work, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=20)
        except subprocess.TimeoutExpired:
            raise xfixture.Fail("shell example did not finish within 20 s")
        return done.stdout, done.stderr


def check_doc(doc):
    """The document's checks as jobs, each a function of a Runner returning
    its failures, and the failures found in the document itself."""
    failures, jobs = [], []
    counts = {"events": 0, "state": 0, "shell": 0, "keys": 0}
    items = doc.items
    i = 0
    while i < len(items):
        item = items[i]
        if item[0] == "block" and item[1] in ("json", "sh"):
            failures.append(f"line {item[3]}: ```{item[1]} example with no check before it")
        if item[0] != "check":
            i += 1
            continue
        kind, line = item[1], item[2]
        if kind in ("events", "state", "shell"):
            lang = "sh" if kind == "shell" else "json"
            pair = items[i + 1:i + 3]
            if (len(pair) < 2 or pair[0][:2] != ("block", lang)
                    or pair[1][:2] != ("block", "text")):
                failures.append(f"line {line}: check {kind} needs a ```{lang} "
                                "block and then a ```text block")
                i += 1
                continue
            jobs.append(example_job(kind, pair[0][2], pair[1][2], pair[0][3]))
            counts[kind] += 1
            i += 3
        elif kind == "keys":
            rows = []
            j = i + 1
            while j < len(items) and items[j][0] == "keyrow":
                rows.append(items[j])
                j += 1
            if not rows:
                failures.append(f"line {line}: check keys with no table after it")
            for _, code, linux, keycode, row_line in rows:
                if keycode != linux + 8:
                    failures.append(f"line {row_line}: {code}: X keycode {keycode} "
                                    f"is not Linux key {linux} + 8")
            codes = [r[1] for r in rows]
            if len(set(codes)) != len(codes):
                failures.append(f"line {line}: a code appears twice in the table")
            jobs.append(keys_job(rows, line))
            counts["keys"] += len(rows)
            i = j
        else:
            failures.append(f"line {line}: unknown check {kind!r}")
            i += 1
    return failures, jobs, counts


def example_job(kind, source, want, line):
    def job(run):
        if kind in ("events", "state"):
            lines = [ln for ln in source.split("\n") if ln.strip()]
            seen, problems = run.session(lines, state=kind == "state")
            if seen != expected_lines(want):
                problems.append("the X server received:\n    " +
                                "\n    ".join(seen or ["(nothing)"]))
        else:
            out, err = run.shell(source)
            problems = [] if matches(want.strip("\n"), out.strip("\n")) else [
                f"printed:\n    {out!r}\n    stderr {err!r}"]
        return [f"line {line}: {p}" for p in problems]
    job.shell = kind == "shell"
    return job


def keys_job(rows, line):
    def job(run):
        lines, want = [], []
        for _, code, _, keycode, _ in rows:
            lines += [json.dumps({"type": "key", "code": code, "down": d})
                      for d in (True, False)]
            want += [f"KeyPress {keycode}", f"KeyRelease {keycode}"]
        seen, problems = run.session(lines)
        seen = [" ".join(s.split()[:2]) for s in seen]
        if seen != want:
            diff = [f"{w!r} but {s!r}" for w, s in zip(want, seen) if w != s]
            problems.append(f"key table ({len(rows)} rows): expected "
                            f"{len(want)} events, received {len(seen)}; "
                            + "; ".join(diff[:5]))
        return [f"line {line}: {p}" for p in problems]
    job.shell = False
    return job


def run_jobs(jobs, make_runner, lanes):
    """Runs the jobs and returns their failures in the document's order. The
    sessions go on `lanes` runners side by side (each example is a session
    of its own, and each runner has a server of its own); then the shell
    examples, one after another with nothing beside them: they give xinject
    a fixed time to start."""
    results = [None] * len(jobs)

    def phase(numbers, lanes):
        todo = queue.Queue()
        for n in numbers:
            todo.put(n)

        def lane():
            try:
                with make_runner() as run:
                    while True:
                        try:
                            n = todo.get_nowait()
                        except queue.Empty:
                            return
                        try:
                            results[n] = jobs[n](run)
                        except xfixture.Fail as e:
                            results[n] = [str(e)]
            except xfixture.Fail as e:
                results.append([f"a runner did not start: {e}"])

        threads = [threading.Thread(target=lane) for _ in range(lanes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    phase([n for n, job in enumerate(jobs) if not job.shell], lanes)
    phase([n for n, job in enumerate(jobs) if job.shell], 1)
    failures = []
    for r in results:
        failures += r if r is not None else ["an example was not run"]
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--xinject", required=True)
    ap.add_argument("--observer", required=True)
    ap.add_argument("--doc", required=True)
    args = ap.parse_args()
    xfixture.on_signals_exit()
    doc = Doc(args.doc)
    failures, jobs, counts = check_doc(doc)

    @contextlib.contextmanager
    def runner():
        with xfixture.Xvfb() as x:
            run = Runner(args.xinject, args.observer, x)
            try:
                yield run
            finally:
                run.close()

    failures += run_jobs(jobs, runner, lanes=4)
    for f in failures:
        print("FAIL:", f)
    print(f"{os.path.basename(args.doc)}: {counts['events'] + counts['state']} event examples, "
          f"{counts['shell']} shell examples, {counts['keys']} key codes checked; "
          f"{len(failures)} failures")
    return 1 if failures or not counts["events"] else 0


if __name__ == "__main__":
    sys.exit(main())
