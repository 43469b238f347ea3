// The client against stand-ins for xinject that misbehave on purpose: no
// status line, a process that ignores its input or its signals, one that
// closes its input at once, one that never reads.

import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { start as startSession, REFUSAL } from '../index.js';
import { testDirs, fakeBinary, entries, sessionTracker } from './fixture.js';

const { scratch, bin, tmp } = testDirs();

const sessions = sessionTracker(startSession);
const start = sessions.start;
afterEach(() => sessions.cleanup());

after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const ready = `printf '{"ready":true}\\n'`;

function fake(name, body) {
  return fakeBinary(bin, name, body);
}

test('refusals without xinject\'s word sort into their kinds', async () => {
  fs.writeFileSync(path.join(bin, 'not-executable'), '#!/bin/sh\n');
  const cases = [
    { what: 'a missing binary', binary: path.join(bin, 'missing'), kind: REFUSAL.BINARY_MISSING, exitCode: null },
    { what: 'a directory', binary: bin, kind: REFUSAL.BINARY_MISSING, exitCode: null },
    { what: 'a file without execute permission', binary: path.join(bin, 'not-executable'),
      kind: REFUSAL.BINARY_MISSING, exitCode: null },
    { what: 'an exit without a line', binary: fake('silent', 'exit 3'), kind: REFUSAL.NO_STATUS, exitCode: 3 },
    { what: 'a line that is not a status line', binary: fake('garbled', 'echo hello; exit 1'),
      kind: REFUSAL.NO_STATUS, exitCode: 1, message: /"hello"/ },
    { what: 'a status line cut short', binary: fake('cut', `printf '{"ready":tr'; exit 0`),
      kind: REFUSAL.NO_STATUS, exitCode: 0 },
    { what: 'no line in time', binary: fake('mute', 'exec sleep 1000'), statusTimeoutMs: 300,
      kind: REFUSAL.NO_STATUS, exitCode: null, signal: 'SIGKILL', message: /within 300 ms/ },
    { what: 'an error it does not know',
      binary: fake('other', `echo warning >&2; printf '{"error":"Başka bir şey","ready":false}\\n'; exit 1`),
      kind: REFUSAL.UNKNOWN, exitCode: 1, message: /^Başka bir şey$/, stderr: ['warning'] },
  ];
  for (const c of cases) {
    await assert.rejects(start({ binary: c.binary, statusTimeoutMs: c.statusTimeoutMs ?? 15000 }), (err) => {
      assert.equal(err.name, 'XinjectRefusal');
      assert.equal(err.kind, c.kind, `${c.what}: ${err.message}`);
      assert.equal(err.exitCode, c.exitCode, c.what);
      if (c.signal) assert.equal(err.signal, c.signal, c.what);
      if (c.message) assert.match(err.message, c.message, c.what);
      if (c.stderr) assert.deepEqual(err.stderr, c.stderr, c.what);
      return true;
    }, c.what);
    assert.deepEqual(entries(tmp), [], `${c.what}: private directory removed`);
  }
});

test('withdrawal escalates until a step ends the process', async () => {
  const quick = 100;
  // Each step before the one expected gets a short wait (its process cannot
  // end there); the expected one a long wait, so that a slow machine does
  // not push the end to the next step.
  const cases = [
    { step: 'stdin', body: `${ready}; exec cat > /dev/null`, code: 0, signal: null,
      waits: { permissionMs: quick, stdinMs: 15000 } },
    { step: 'sigterm', body: `${ready}; exec sleep 1000`, code: null, signal: 'SIGTERM',
      waits: { permissionMs: quick, stdinMs: quick, sigtermMs: 15000 } },
    { step: 'sigkill', body: `trap '' TERM; ${ready}; exec sleep 1000`, code: null, signal: 'SIGKILL',
      waits: { permissionMs: quick, stdinMs: quick, sigtermMs: 300 } },
  ];
  for (const c of cases) {
    const s = await start({ binary: fake(`ends-at-${c.step}`, c.body), statusTimeoutMs: 15000 });
    assert.equal(s.key('KeyA', true), true);
    const withdrawal = s.withdraw(c.waits);
    assert.equal(s.state, 'withdrawing');
    assert.equal(s.key('KeyA', false), false, `${c.step}: no sends while withdrawing`);
    const end = await withdrawal;
    assert.deepEqual(end, { code: c.code, signal: c.signal, step: c.step, withdrawn: true }, c.step);
    assert.equal(await s.exited, end);
    assert.deepEqual(entries(tmp), [], `${c.step}: private directory removed`);
  }
});

// Sends until send() gives way or what stopWhen watches happens; yields to
// the event loop now and then so that pipe errors can arrive.
async function flood(s, stopWhen = () => false) {
  for (let i = 0; i < 200000; ++i) {
    if (!s.move(i % 1000, 7)) return i;
    if (stopWhen()) return i;
    if (i % 100 === 99) await new Promise((resolve) => setImmediate(resolve));
  }
  return -1;
}

test('a process that closes its input: sends fail by their result, nothing is thrown', async () => {
  const s = await start({ binary: fake('closes-input', `${ready}; exec 0<&-; sleep 0.5`), statusTimeoutMs: 15000 });
  const sent = await flood(s);
  assert.ok(sent >= 0, 'a send was refused');
  assert.equal(await s.drain(), false);
  assert.equal(s.inputError?.code, 'EPIPE');
  const end = await s.exited;
  assert.deepEqual(end, { code: 0, signal: null, step: null, withdrawn: false });
  assert.equal(await s.withdraw(), end, 'withdrawing an ended session reports its end');
  assert.equal(s.release(), false);
});

test('a process that never reads: the queue is bounded and drain() waits', async () => {
  const limit = 64 * 1024;
  const s = await start({ binary: fake('never-reads', `${ready}; exec sleep 1000`), statusTimeoutMs: 15000,
    maxQueuedBytes: limit });
  const sent = await flood(s);
  assert.ok(sent > 0, 'sends were refused once the queue was full');
  assert.equal(s.needsDrain, true);
  assert.ok(s.queuedBytes > 0);
  let drained;
  const drain = s.drain().then((value) => {
    drained = value;
  });
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(drained, undefined, 'drain() waits while the pipe is full');
  const end = await s.withdraw({ permissionMs: 50, stdinMs: 50, sigtermMs: 15000 });
  assert.equal(end.step, 'sigterm');
  await drain;
  assert.equal(drained, false);
  assert.equal(s.queuedBytes, 0);
});

test('a process that reads late: drain() resolves once the queue has gone', async () => {
  // It starts reading once the test has seen the pipe full.
  const go = path.join(scratch, 'go');
  const s = await start({
    binary: fake('reads-late', `${ready}; while [ ! -e "$GO" ]; do sleep 0.01; done; exec cat > /dev/null`),
    env: { ...process.env, GO: go }, statusTimeoutMs: 15000,
  });
  await flood(s, () => s.needsDrain);
  assert.equal(s.needsDrain, true);
  fs.writeFileSync(go, '');
  assert.equal(await s.drain(), true);
  assert.equal(s.needsDrain, false);
  assert.equal(s.move(1, 2), true);
  assert.equal((await s.withdraw({ permissionMs: 50, stdinMs: 15000 })).step, 'stdin');
});

test('standard error lines are passed on, the lost-display line also as its own event', async () => {
  const lost = 'X11 ekran bağlantısı koptu: ":9"';
  const s = await start({
    binary: fake('complains', `${ready}; read line; printf 'first\\n${lost}\\nunterminated' >&2; exec cat > /dev/null`),
    statusTimeoutMs: 15000,
  });
  const lines = [];
  const losses = [];
  s.on('stderr', (line) => lines.push(line));
  s.on('display-lost', (display, line) => losses.push([display, line]));
  s.release();
  await new Promise((resolve) => s.once('display-lost', resolve));
  await s.withdraw({ permissionMs: 50, stdinMs: 15000 });
  // The unterminated last piece comes with the end of the stream.
  await new Promise((resolve) => (lines.length === 3 ? resolve() : s.on('stderr', () => lines.length === 3 && resolve())));
  assert.deepEqual(lines, ['first', lost, 'unterminated']);
  assert.deepEqual(losses, [[':9', lost]]);
  assert.equal(s.displayLost, ':9');
});
