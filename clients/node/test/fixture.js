// What the client's tests run against: a private Xvfb, the observer on it as
// a second X connection, and small fake xinject programs. Everything started
// here is stopped by its process id, also when a test fails half-way.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (ctest sets it; see CMakeLists.txt)`);
  return value;
}

const started = new Set();
process.on('exit', () => {
  for (const child of started) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
});

function track(child) {
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => child.once('exit', resolve));
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited(child);
  clearTimeout(timer);
}

// Lines of a readable stream, taken one at a time.
function lineReader(stream) {
  const lines = [];
  const waiting = [];
  let rest = '';
  let ended = false;
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    const parts = (rest + text).split('\n');
    rest = parts.pop();
    for (const line of parts) {
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  stream.on('end', () => {
    ended = true;
    while (waiting.length) waiting.shift()(null);
  });
  return (timeoutMs, what) => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (ended) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const at = waiting.indexOf(got);
        if (at >= 0) waiting.splice(at, 1);
        reject(new Error(`${what}: nothing within ${timeoutMs} ms`));
      }, timeoutMs);
      const got = (line) => {
        clearTimeout(timer);
        resolve(line);
      };
      waiting.push(got);
    });
  };
}

// Xvfb on a display number it picks itself (-displayfd), so parallel tests
// never race for one; without GLX, which nothing here uses and which was
// half of a server's start-up (tests/harness.cc).
export async function startXvfb(extraArgs = []) {
  const proc = track(spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-extension', 'GLX', '-screen', '0',
    '1024x768x24', ...extraArgs], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const failed = new Promise((resolve, reject) => {
    proc.on('error', reject);
    proc.on('exit', (code, signal) => reject(new Error(`Xvfb exited (${code ?? signal}) before it was ready`)));
  });
  const number = await Promise.race([lineReader(proc.stdio[3])(15000, 'Xvfb display number'), failed]);
  const display = ':' + number.trim();
  return {
    display,
    proc,
    env(extra = {}) {
      const env = { ...process.env, DISPLAY: display, ...extra };
      if (!('WAYLAND_DISPLAY' in extra)) delete env.WAYLAND_DISPLAY;
      if (!('XDG_SESSION_TYPE' in extra)) delete env.XDG_SESSION_TYPE;
      return env;
    },
    stop: () => stop(proc),
  };
}

// xinject-observer on a display: every key, button and motion event the X
// server processed, whoever sent it.
export async function startObserver(xvfb) {
  const proc = track(spawn(required('XINJECT_OBSERVER'), ['--timeout', '300'],
    { env: xvfb.env(), stdio: ['pipe', 'pipe', 'inherit'] }));
  proc.stdin.on('error', () => {});
  const next = lineReader(proc.stdout);
  const first = await next(15000, 'observer start');
  if (first !== 'ready') throw new Error(`observer did not start: ${first}`);
  const observer = {
    // Every event processed so far and not taken yet.
    async take() {
      proc.stdin.write('sync\n');
      const lines = [];
      for (;;) {
        const line = await next(15000, 'observer sync');
        if (line === null) throw new Error('observer exited');
        if (line === 'synced') return lines;
        lines.push(line);
      }
    },
    // Takes events until there are at least count of them. xinject does not
    // acknowledge events, so this is how a test knows they were applied; the
    // deadline only keeps a broken run from hanging.
    async takeAtLeast(count, timeoutMs = 15000) {
      const lines = [];
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        lines.push(...(await observer.take()));
        if (lines.length >= count || Date.now() > deadline) return lines;
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    async close() {
      proc.stdin.end();
      await stop(proc);
    },
  };
  return observer;
}

// A directory for a test's own files, removed by the caller.
export function scratchDir(prefix = 'xinject-node-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A test file's scratch directory, with bin/ for fake binaries and tmp/,
// which becomes os.tmpdir() (and XDG_RUNTIME_DIR is unset): the client makes
// its private directories there,
// so a test can see them go.
export function testDirs() {
  const scratch = scratchDir();
  const bin = path.join(scratch, 'bin');
  const tmp = path.join(scratch, 'tmp');
  fs.mkdirSync(bin);
  fs.mkdirSync(tmp);
  process.env.TMPDIR = tmp;
  // The client prefers $XDG_RUNTIME_DIR; the tests that want it set it.
  delete process.env.XDG_RUNTIME_DIR;
  return { scratch, bin, tmp };
}

// A fake xinject: a shell script that gets the permission path as $1.
export function fakeBinary(dir, name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, '#!/bin/sh\n' + body + '\n', { mode: 0o755 });
  return file;
}

// The real xinject, copied with one of its shared libraries renamed to one
// that does not exist: the loader refuses it before main, as on a machine
// without the library.
export function withoutLibrary(dir) {
  const image = fs.readFileSync(required('XINJECT_BINARY'));
  const from = Buffer.from('libXau.so');
  const to = Buffer.from('libXaX.so');
  let at = image.indexOf(from);
  if (at < 0) throw new Error('xinject does not name libXau');
  for (; at >= 0; at = image.indexOf(from, at + 1)) to.copy(image, at);
  const file = path.join(dir, 'no-library');
  fs.writeFileSync(file, image, { mode: 0o755 });
  return file;
}

// What is left in a directory (the client's private directories live in
// os.tmpdir(), which the tests point at a directory of their own).
export function entries(dir) {
  return fs.readdirSync(dir);
}

// start(), remembering each session so that cleanup() can withdraw what a
// failed test left running (a live child would keep the test file from
// ending).
export function sessionTracker(start) {
  const opened = [];
  return {
    async start(options) {
      const s = await start(options);
      opened.push(s);
      return s;
    },
    async cleanup() {
      const left = opened.splice(0);
      await Promise.all(left.map((s) => s.withdraw({ permissionMs: 2000, stdinMs: 500, sigtermMs: 500 })));
    },
  };
}
