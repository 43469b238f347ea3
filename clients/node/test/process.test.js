// The client against stand-ins for xinject that misbehave on purpose: no
// status line, a process that ignores its input or its signals, one that
// closes its input at once, one that never reads or reads late; and the
// real xinject missing a shared library.

import { test, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { start as startSession, REFUSAL } from '../index.js';
import { testDirs, fakeBinary, withoutLibrary, entries, sessionTracker } from './fixture.js';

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
    { what: 'a binary missing a shared library', binary: withoutLibrary(bin), kind: REFUSAL.BINARY_MISSING,
      exitCode: 127, message: /^cannot start xinject: .*libXaX\.so.*cannot open shared object file/ },
    { what: 'an exit without a line', binary: fake('silent', 'exit 3'), kind: REFUSAL.NO_STATUS, exitCode: 3 },
    { what: 'exit 127 without the loader\'s words', binary: fake('127', 'echo other >&2; exit 127'),
      kind: REFUSAL.NO_STATUS, exitCode: 127 },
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

test('a private directory that cannot be made is a setup refusal', async () => {
  const binary = fake('never-started', `touch "${scratch}/started"; ${ready}`);
  const cases = [
    ['TMPDIR does not exist', { TMPDIR: path.join(scratch, 'absent') }],
    ['TMPDIR is a file', { TMPDIR: binary }],
    ['TMPDIR is not writable', { TMPDIR: '/proc' }],
  ];
  try {
    for (const [what, set] of cases) {
      Object.assign(process.env, set);
      await assert.rejects(start({ binary, statusTimeoutMs: 15000 }), (err) => {
        assert.equal(err.name, 'XinjectRefusal', what);
        assert.equal(err.kind, REFUSAL.SETUP, `${what}: ${err.message}`);
        assert.match(err.message, /^cannot make the private directory: /, what);
        return true;
      });
    }
    assert.equal(fs.existsSync(path.join(scratch, 'started')), false, 'nothing was started');
  } finally {
    process.env.TMPDIR = tmp;
  }
});

test('the private directory is in XDG_RUNTIME_DIR when that is usable, and start() removes those of gone processes', async () => {
  const runtime = path.join(scratch, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  // A process that has ended, and one that runs.
  const gone = spawnSync('sh', ['-c', 'echo $$'], { encoding: 'utf8' }).stdout.trim();
  const stale = path.join(runtime, `xinject-${gone}-AbC123`);
  const alive = path.join(runtime, `xinject-${process.ppid}-XyZ789`);
  const other = path.join(runtime, 'xinject-not-ours');
  for (const dir of [stale, alive, other]) {
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'permission'), '');
  }
  const binary = fake('reads', `${ready}; exec cat > /dev/null`);
  try {
    process.env.XDG_RUNTIME_DIR = runtime;
    const s = await start({ binary, statusTimeoutMs: 15000 });
    assert.equal(path.dirname(path.dirname(s.permissionPath)), runtime);
    assert.match(path.basename(path.dirname(s.permissionPath)), new RegExp(`^xinject-${process.pid}-\\w{6}$`));
    assert.deepEqual(entries(tmp), []);
    assert.equal(fs.existsSync(stale), false, 'the directory of a gone process is removed');
    assert.ok(fs.existsSync(alive), 'that of a running process stays');
    assert.ok(fs.existsSync(other), 'a name not of this client\'s stays');
    assert.equal((await s.end()).step, 'end');
    assert.deepEqual(entries(runtime).sort(), [path.basename(alive), path.basename(other)].sort());

    // Not a directory of this user's: os.tmpdir() instead.
    process.env.XDG_RUNTIME_DIR = path.join(scratch, 'absent');
    const t = await start({ binary, statusTimeoutMs: 15000 });
    assert.equal(path.dirname(path.dirname(t.permissionPath)), tmp);
    await t.end();
  } finally {
    delete process.env.XDG_RUNTIME_DIR;
  }
});

test('the end and the withdrawal escalate until a step ends the process', async () => {
  const quick = 100;
  // Each step before the one expected gets a short wait (its process cannot
  // end there); the expected one a long wait, so that a slow machine does
  // not push the end to the next step.
  const cases = [
    { how: 'withdraw', step: 'stdin', body: `${ready}; exec cat > /dev/null`, code: 0, signal: null,
      waits: { permissionMs: quick, stdinMs: 15000 } },
    { how: 'withdraw', step: 'sigterm', body: `${ready}; exec sleep 1000`, code: null, signal: 'SIGTERM',
      waits: { permissionMs: quick, stdinMs: quick, sigtermMs: 15000 } },
    { how: 'withdraw', step: 'sigkill', body: `trap '' TERM; ${ready}; exec sleep 1000`, code: null,
      signal: 'SIGKILL', waits: { permissionMs: quick, stdinMs: quick, sigtermMs: 300 } },
    { how: 'end', step: 'end', body: `${ready}; exec cat > /dev/null`, code: 0, signal: null,
      waits: { endMs: 15000 } },
    // It never reads, so it never sees the end of its input.
    { how: 'end', step: 'sigterm', body: `${ready}; exec sleep 1000`, code: null,
      signal: 'SIGTERM', waits: { endMs: quick, permissionMs: quick, stdinMs: quick, sigtermMs: 15000 } },
  ];
  for (const c of cases) {
    const s = await start({ binary: fake(`${c.how}-at-${c.step}`, c.body), statusTimeoutMs: 15000 });
    assert.equal(s.key('KeyA', true), true);
    const ending = s[c.how](c.waits);
    assert.equal(s.state, c.how === 'end' ? 'ending' : 'withdrawing');
    assert.equal(s.key('KeyA', false), false, `${c.how}, ${c.step}: no sends once it is ending`);
    const end = await ending;
    assert.deepEqual(end, { code: c.code, signal: c.signal, step: c.step, withdrawn: c.step !== 'end' },
      `${c.how}, ${c.step}`);
    assert.equal(await s.exited, end);
    assert.deepEqual(entries(tmp), [], `${c.step}: private directory removed`);
  }
});

const forever = { endMs: 600000, permissionMs: 600000, stdinMs: 600000, sigtermMs: 600000 };

test('a second withdraw() shortens the steps left; a withdraw() cuts end() short', { timeout: 120000 }, async () => {
  const stubborn = fake('stubborn', `trap '' TERM; ${ready}; exec sleep 1000`);
  // A first call with waits of ten minutes: the test ends only if the second
  // call's waits take over.
  const s = await start({ binary: stubborn, statusTimeoutMs: 15000 });
  const first = s.withdraw(forever);
  await new Promise((resolve) => setTimeout(resolve, 50));
  const second = s.withdraw({ permissionMs: 0, stdinMs: 0, sigtermMs: 100 });
  assert.equal(second, first, 'the same promise');
  assert.deepEqual(await first, { code: null, signal: 'SIGKILL', step: 'sigkill', withdrawn: true });

  // end() with long waits, then withdraw(): the gentle wait is given up.
  const t = await start({ binary: fake('no-eof', `${ready}; exec sleep 1000`), statusTimeoutMs: 15000 });
  const ending = t.end(forever);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(t.withdraw({ permissionMs: 50, stdinMs: 50, sigtermMs: 15000 }), ending);
  assert.deepEqual(await ending, { code: null, signal: 'SIGTERM', step: 'sigterm', withdrawn: true });
});

test('AbortSignal: start() and the waits of end() and withdraw()', { timeout: 120000 }, async () => {
  const isAbort = (err) => {
    assert.equal(err.name, 'AbortError');
    assert.equal(err.code, 'ABORT_ERR');
    return true;
  };
  const started = path.join(scratch, 'started-aborted');
  const marks = fake('marks', `touch "${started}"; ${ready}`);
  await assert.rejects(start({ binary: marks, signal: AbortSignal.abort() }), isAbort);
  assert.equal(fs.existsSync(started), false, 'an aborted signal starts nothing');

  const controller = new AbortController();
  const starting = start({ binary: fake('mute-until-killed', 'exec sleep 1000'), statusTimeoutMs: 600000,
    signal: controller.signal });
  setTimeout(() => controller.abort(new Error('quitting')), 100);
  await assert.rejects(starting, (err) => isAbort(err) && err.cause?.message === 'quitting');
  assert.deepEqual(entries(tmp), [], 'aborted start: private directory removed');

  // Aborting the wait rejects at once; the steps left go at once, SIGKILL
  // after sigtermMs.
  const s = await start({ binary: fake('stubborn-again', `trap '' TERM; ${ready}; exec sleep 1000`),
    statusTimeoutMs: 15000 });
  const quit = new AbortController();
  const withdrawal = s.withdraw({ ...forever, sigtermMs: 100, signal: quit.signal });
  setTimeout(() => quit.abort(), 50);
  await assert.rejects(withdrawal, isAbort);
  assert.deepEqual(await s.exited, { code: null, signal: 'SIGKILL', step: 'sigkill', withdrawn: true });

  const t = await start({ binary: fake('no-eof-again', `${ready}; exec sleep 1000`), statusTimeoutMs: 15000 });
  await assert.rejects(t.end({ ...forever, sigtermMs: 15000, signal: AbortSignal.abort() }), isAbort);
  assert.equal((await t.exited).step, 'sigterm');
  assert.deepEqual(entries(tmp), []);
});

// Sends until send() gives way or what stopWhen watches happens; yields to
// the event loop now and then so that pipe errors can arrive.
async function flood(s, stopWhen = () => false, send = (i) => s.move(i % 1000, 7)) {
  for (let i = 0; i < 200000; ++i) {
    if (!send(i)) return i;
    if (stopWhen()) return i + 1;
    if (i % 100 === 99) await new Promise((resolve) => setImmediate(resolve));
  }
  return -1;
}

test('a process that closes its input: sends fail by their result, nothing is thrown', async () => {
  const s = await start({ binary: fake('closes-input', `${ready}; exec 0<&-; sleep 0.5`), statusTimeoutMs: 15000 });
  const sent = await flood(s, () => false, (i) => s.key(i % 2 ? 'KeyA' : 'KeyB', true));
  assert.ok(sent >= 0, 'a send was refused');
  assert.equal(await s.drain(), false);
  assert.equal(s.inputError?.code, 'EPIPE');
  const end = await s.exited;
  assert.deepEqual(end, { code: 0, signal: null, step: null, withdrawn: false });
  assert.equal(await s.withdraw(), end, 'withdrawing an ended session reports its end');
  assert.equal(await s.end(), end);
  assert.equal(s.release(), false);
});

test('a permission file deleted by another hand ends as a withdrawal', async () => {
  const s = await start({ binary: fake('watches-permission', `${ready}; while [ -e "$1" ]; do sleep 0.02; done`),
    statusTimeoutMs: 15000 });
  fs.unlinkSync(s.permissionPath);
  assert.deepEqual(await s.exited, { code: 0, signal: null, step: 'permission', withdrawn: true });
});

const line = (event) => JSON.stringify(event);
const keyLine = (code, down) => line({ type: 'key', code, down });

test('behind a full pipe, releases are never refused, moves and wheels merge, presses wait or are refused', async () => {
  const go = path.join(scratch, 'go-queue');
  const out = path.join(scratch, 'received');
  const limit = 2048;
  const s = await start({
    binary: fake('reads-late-to-file', `${ready}; while [ ! -e "$GO" ]; do sleep 0.01; done; exec cat > "$OUT"`),
    env: { ...process.env, GO: go, OUT: out }, statusTimeoutMs: 15000, maxQueuedBytes: limit,
  });
  const flooded = await flood(s, () => s.needsDrain);
  assert.equal(s.needsDrain, true);
  const expected = Array.from({ length: flooded }, (_, i) => line({ type: 'move', x: i % 1000, y: 7 }));

  const accepted = [
    s.key('ShiftLeft', true),
    s.move(1, 1), s.move(2, 2),            // one move
    s.button(0, true),
    s.move(3, 3), s.wheel(0, 10), s.move(4, 4), s.move(5, 5), s.wheel(0, 15), s.wheel(-5, 0),
    s.move(6, 6),                           // a move, a wheel at the latest position, a move
  ];
  assert.ok(accepted.every(Boolean));
  expected.push(keyLine('ShiftLeft', true), line({ type: 'move', x: 2, y: 2 }),
    line({ type: 'button', button: 0, down: true }),
    line({ type: 'move', x: 5, y: 5 }), line({ type: 'wheel', dx: -5, dy: 25 }), line({ type: 'move', x: 6, y: 6 }));

  // Presses until the queue is full: the next press is refused.
  let presses = 0;
  while (s.key('KeyQ', true)) ++presses;
  assert.ok(presses > 0 && presses * 42 <= limit, `${presses} presses queued`);
  for (let i = 0; i < presses; ++i) expected.push(keyLine('KeyQ', true));
  assert.equal(s.button(1, true), false, 'a press beyond the limit is refused');
  assert.equal(s.tap('KeyW'), false, 'so is a tap, and its release with it');

  // Over the limit: every release that lets go of something is queued; one
  // that lets go of nothing, or a move, takes no room.
  const before = s.queuedEvents;
  const releases = [
    [() => s.key('KeyQ', false), keyLine('KeyQ', false)],
    [() => s.key('KeyQ', false), null],                        // no longer held
    [() => s.key('KeyZ', false), null],                        // never pressed
    [() => s.button(1, false), null],                          // refused above, so not held
    [() => s.send({ type: 'key', code: 'KeyZ', down: false, shiftKey: false }),
      line({ type: 'key', code: 'KeyZ', down: false, shiftKey: false })],  // Shift is held: the flag may release it
    [() => s.send({ type: 'key', code: 'KeyZ', down: false, shiftKey: false }), null],  // said already
    [() => s.button(0, false), line({ type: 'button', button: 0, down: false })],
    [() => s.move(9, 9), line({ type: 'move', x: 9, y: 9 })],
    [() => s.move(10, 10), null],
    [() => s.release(), line({ type: 'release' })],             // Shift is still held
    [() => s.release(), null],
    [() => s.key('ShiftLeft', false), null],
  ];
  for (const [send, sent] of releases) {
    assert.equal(send(), true);
    if (sent) expected.push(sent);
  }
  expected[expected.length - 2] = line({ type: 'move', x: 10, y: 10 });
  assert.equal(s.queuedEvents, before + 5);

  fs.writeFileSync(go, '');
  assert.equal(await s.drain(), true);
  assert.deepEqual(await s.end(), { code: 0, signal: null, step: 'end', withdrawn: false });
  assert.deepEqual(fs.readFileSync(out, 'utf8').split('\n'), [...expected, '']);
});

test('a process that never reads: the queue stays bounded and drain() waits', async () => {
  const limit = 64 * 1024;
  const s = await start({ binary: fake('never-reads', `${ready}; exec sleep 1000`), statusTimeoutMs: 15000,
    maxQueuedBytes: limit });
  let peak = 0;
  const sent = await flood(s, () => {
    peak = Math.max(peak, s.queuedBytes);
    return false;
  }, (i) => (i % 3 === 0 ? s.key('KeyA', i % 2 === 0) : i % 3 === 1 ? s.move(i % 1000, 7) : s.wheel(0, 1)));
  assert.ok(sent > 0, 'a press was refused once the queue was full');
  assert.equal(s.needsDrain, true);
  assert.ok(peak < 2 * limit + 65536, `at most ${peak} bytes waiting`);
  // Wheel distance past the queue's 100 notches is cut, and said.
  const cut = [];
  s.on('overflow', (lost) => cut.push(lost));
  for (let i = 0; i < 10; ++i) s.wheel(0, 500);
  assert.ok(cut.length > 0 && cut.every((lost) => lost.dx === 0 && lost.dy > 0), JSON.stringify(cut));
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

test('text(): lines that fit, cut between characters, that put the text back together', async () => {
  const got = path.join(scratch, 'text-lines');
  const s = await start({ binary: fake('records', `${ready}; exec cat > "$OUT"`), env: { ...process.env, OUT: got },
    statusTimeoutMs: 15000 });
  // A cluster of a letter and combining marks, an emoji with a skin tone,
  // "\r\n", CJK and characters that JSON escapes, past several lines.
  const unit = 'e\u0301\u0323 👍🏽 \r\n 漢字 "\\" \u0001 ';
  const text = unit.repeat(400);
  assert.equal(s.text(text), true);
  assert.equal(s.text(''), true);
  assert.throws(() => s.text(5), TypeError);
  await s.end();
  const lines = fs.readFileSync(got, 'utf8').split('\n').filter((l) => l !== '');
  assert.ok(lines.length > 1, `${lines.length} line(s)`);
  const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  let joined = '';
  for (const l of lines) {
    assert.ok(Buffer.byteLength(l, 'utf8') <= 4095, `a line of ${Buffer.byteLength(l, 'utf8')} bytes`);
    const e = JSON.parse(l);
    assert.deepEqual(Object.keys(e), ['type', 'text']);
    // Each piece ends where a character ends.
    assert.equal([...graphemes.segment(joined + e.text)].length,
      [...graphemes.segment(joined)].length + [...graphemes.segment(e.text)].length);
    joined += e.text;
  }
  assert.equal(joined, text);
});
