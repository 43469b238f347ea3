// The client against the real xinject on a private Xvfb, watched through the
// observer on a second X connection.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { start as startSession, encodeEvent, fromDomEvent, MAX_LINE_BYTES, REFUSAL } from '../index.js';
import { required, startXvfb, startObserver, testDirs, fakeBinary, entries, sessionTracker } from './fixture.js';

const xinject = required('XINJECT_BINARY');
const { scratch, bin, tmp } = testDirs();

const sessions = sessionTracker(startSession);
const start = sessions.start;
// A test that failed half-way leaves neither a session nor events behind.
afterEach(async () => {
  await sessions.cleanup();
  if (observer) await observer.take();
});

let x;
let observer;

before(async () => {
  x = await startXvfb();
  observer = await startObserver(x);
});

after(async () => {
  if (observer) await observer.close();
  if (x) await x.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function session(extra = {}) {
  return start({ binary: xinject, env: x.env(), statusTimeoutMs: 15000, ...extra });
}

// Waits for permission withdrawal to be the step that ends it, however slow
// the machine; the later steps stay quick.
const patient = { permissionMs: 15000, stdinMs: 2000, sigtermMs: 2000 };

test('events reach the X server exactly as sent', async () => {
  const s = await session();
  assert.equal(s.state, 'running');
  const sent = [
    s.move(200, 150),
    s.key('ShiftLeft', true), s.tap('KeyH'), s.key('ShiftLeft', false),
    s.tap('KeyI'),
    s.key('ShiftLeft', true), s.tap('Digit1'), s.key('ShiftLeft', false),
    ...[0, 1, 2, 3, 4].flatMap((b) => [s.button(b, true), s.button(b, false)]),
    s.wheel(0, 120), s.wheel(-40, 0),
    s.move(10.5, 20.4), s.move(1023, 767),
    s.key('ControlLeft', true), s.button(0, true), s.release(),
    s.send({ type: 'key', code: 'Enter', down: true }),
  ];
  assert.ok(sent.every((accepted) => accepted === true));
  const expected = [
    'MotionNotify 200 150',
    'KeyPress 50 Shift_L', 'KeyPress 43 h', 'KeyRelease 43 h', 'KeyRelease 50 Shift_L',
    'KeyPress 31 i', 'KeyRelease 31 i',
    'KeyPress 50 Shift_L', 'KeyPress 10 1', 'KeyRelease 10 1', 'KeyRelease 50 Shift_L',
    'ButtonPress 1', 'ButtonRelease 1', 'ButtonPress 2', 'ButtonRelease 2',
    'ButtonPress 3', 'ButtonRelease 3', 'ButtonPress 8', 'ButtonRelease 8',
    'ButtonPress 9', 'ButtonRelease 9',
    'ButtonPress 5', 'ButtonRelease 5', 'ButtonPress 5', 'ButtonRelease 5',
    'ButtonPress 5', 'ButtonRelease 5', 'ButtonPress 6', 'ButtonRelease 6',
    'MotionNotify 11 20', 'MotionNotify 1023 767',
    'KeyPress 37 Control_L', 'ButtonPress 1', 'ButtonRelease 1', 'KeyRelease 37 Control_L',
    'KeyPress 36 Return',
  ];
  assert.deepEqual(await observer.takeAtLeast(expected.length), expected);
  const end = await s.withdraw(patient);
  assert.deepEqual(end, { code: 0, signal: null, step: 'permission', withdrawn: true });
  // Enter was still held: xinject released it on the way out.
  assert.deepEqual(await observer.take(), ['KeyRelease 36 Return']);
});

// A line whose UTF-8 length is bytes exactly, with multi-byte characters in
// it so that its length in UTF-16 units is smaller.
function keyLineOf(bytes, code) {
  const event = { type: 'key', code, down: true, note: '' };
  const rest = bytes - Buffer.byteLength(encodeEvent(event));
  event.note = 'a'.repeat(rest % 2) + 'ğ'.repeat(Math.floor(rest / 2));
  return event;
}

test('events xinject would drop or misapply are refused before anything is sent', async () => {
  const s = await session();
  const refused = [
    ['a NaN coordinate (JSON null: the pointer to 0)', () => s.move(NaN, 5), RangeError],
    ['an infinite coordinate', () => s.move(5, Infinity), RangeError],
    ['a coordinate beyond the 16-bit range', () => s.move(32767.5, 0), RangeError],
    ['a coordinate that is a string', () => s.move('5', 5), TypeError],
    ['a missing coordinate', () => s.send({ type: 'move', x: 5 }), TypeError],
    ['a NaN wheel distance', () => s.wheel(0, NaN), RangeError],
    ['a wheel distance xinject would cut to 500', () => s.wheel(-500.5, 0), RangeError],
    ['button 5', () => s.button(5, true), RangeError],
    ['button -1', () => s.button(-1, true), RangeError],
    ['a fractional button', () => s.button(1.5, true), RangeError],
    ['down that is not a boolean', () => s.button(0, 1), TypeError],
    ['a key code in the wrong letter case', () => s.key('keya', true), RangeError],
    ['a key code xinject does not know', () => s.tap('Fn'), RangeError],
    ['a key code that is not a string', () => s.key(30, true), TypeError],
    ['an unknown type', () => s.send({ type: 'scroll', dy: 40 }), TypeError],
    ['a member that would overwrite a field', () => s.send({ type: 'move', x: 1, y: 1, X: 900 }), TypeError],
    ['a flag that is not a boolean', () => s.send({ type: 'key', code: 'KeyA', down: true, repeat: 1 }), TypeError],
    ['a flag in another letter case', () => s.send({ type: 'button', button: 0, ShiftKey: false }), TypeError],
    [`a line of ${MAX_LINE_BYTES + 1} bytes`, () => s.send(keyLineOf(MAX_LINE_BYTES + 1, 'KeyQ')), RangeError],
  ];
  for (const [what, send, kind] of refused) assert.throws(send, kind, what);
  assert.equal(s.state, 'running');

  // The longest line xinject takes goes through, and so does what follows.
  const longest = keyLineOf(MAX_LINE_BYTES, 'KeyX');
  assert.equal(Buffer.byteLength(encodeEvent(longest)), MAX_LINE_BYTES);
  assert.equal(s.send(longest), true);
  assert.equal(s.key('KeyX', false), true);
  assert.equal(s.tap('KeyZ'), true);
  assert.equal(s.wheel(0, -500), true, 'the longest scroll in one event: 12 notches');
  const expected = ['KeyPress 53 x', 'KeyRelease 53 x', 'KeyPress 52 z', 'KeyRelease 52 z',
    ...Array(12).fill(['ButtonPress 4', 'ButtonRelease 4']).flat()];
  assert.deepEqual(await observer.takeAtLeast(expected.length), expected);
  assert.equal((await s.withdraw(patient)).step, 'permission');
  assert.deepEqual(await observer.take(), []);
});

test('withdrawal deletes the private permission file and xinject releases what it held', async () => {
  const s = await session();
  const dir = path.dirname(s.permissionPath);
  assert.ok(path.isAbsolute(s.permissionPath));
  assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
  const file = fs.lstatSync(s.permissionPath);
  assert.ok(file.isFile());
  assert.equal(file.size, 0);
  assert.equal(file.mode & 0o777, 0o600);

  s.key('ShiftLeft', true);
  s.button(2, true);
  assert.deepEqual(await observer.takeAtLeast(2), ['KeyPress 50 Shift_L', 'ButtonPress 3']);
  const end = await s.withdraw(patient);
  assert.deepEqual(end, { code: 0, signal: null, step: 'permission', withdrawn: true });
  assert.deepEqual(await observer.take(), ['ButtonRelease 3', 'KeyRelease 50 Shift_L']);
  assert.equal(fs.existsSync(dir), false);
  assert.equal(s.state, 'ended');
  assert.equal(s.key('KeyA', true), false, 'a send after the end is refused by its result');
  assert.equal(await s.drain(), false);
  assert.equal(await s.withdraw(), end);
});

test('xinject\'s refusals sort into their kinds', async () => {
  const noXtest = await startXvfb(['-extension', 'XTEST']);
  try {
    const cases = [
      {
        kind: REFUSAL.NO_PERMISSION, prefix: 'Oturum giriş izni yok.',
        // The file is spoiled with a byte before the real xinject looks at it.
        binary: fakeBinary(bin, 'spoil', 'printf x > "$1"; exec "$XINJECT_BINARY" "$1"'),
        env: x.env({ XINJECT_BINARY: xinject }),
      },
      {
        kind: REFUSAL.WAYLAND, prefix: 'Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın',
        env: x.env({ WAYLAND_DISPLAY: 'wayland-0' }),
      },
      { kind: REFUSAL.DISPLAY, prefix: 'X11 ekranına erişilemedi: ', env: x.env(), display: ':65000' },
      { kind: REFUSAL.XTEST, prefix: 'X11 XTEST uzantısına erişilemedi: ', env: noXtest.env() },
    ];
    // Too few descriptors for the session's own after the display's. Not
    // with a sanitizer build (scripts/sanitize sets these variables): its
    // runtime needs descriptors of its own, and without them takes sound
    // memory for unreadable and reports an error that is none.
    if (!process.env.ASAN_OPTIONS && !process.env.UBSAN_OPTIONS) {
      cases.push({
        kind: REFUSAL.SETUP, prefix: 'Oturum başlatılamadı: ',
        binary: fakeBinary(bin, 'few-fds', 'ulimit -n 5; exec "$XINJECT_BINARY" "$1"'),
        env: x.env({ XINJECT_BINARY: xinject }),
      });
    }
    for (const c of cases) {
      await assert.rejects(
        start({ binary: c.binary ?? xinject, env: c.env, display: c.display, statusTimeoutMs: 15000 }),
        (err) => {
          assert.equal(err.name, 'XinjectRefusal');
          assert.equal(err.kind, c.kind, err.message);
          assert.ok(err.message.startsWith(c.prefix), err.message);
          assert.equal(err.exitCode, 1);
          return true;
        }, c.kind);
      assert.deepEqual(entries(tmp), [], `${c.kind}: private directory removed`);
    }
    assert.deepEqual(await observer.take(), []);
  } finally {
    await noXtest.stop();
  }
});

test('a lost display is reported from standard error', async () => {
  const doomed = await startXvfb();
  const called = [];
  const s = await start({
    binary: xinject, env: doomed.env(), statusTimeoutMs: 15000,
    onDisplayLost: (display) => called.push(display),
  });
  const lines = [];
  s.on('stderr', (line) => lines.push(line));
  const lost = new Promise((resolve) => s.once('display-lost', (display, line) => resolve({ display, line })));
  assert.equal(s.move(10, 10), true);
  await doomed.stop();
  // xinject notices at once while idle, or at the next event at the latest.
  const poke = setInterval(() => s.move(20, 20), 100);
  const got = await lost;
  clearInterval(poke);
  assert.equal(got.display, doomed.display);
  assert.equal(got.line, `X11 ekran bağlantısı koptu: "${doomed.display}"`);
  assert.deepEqual(called, [doomed.display]);
  // A guardian still making its connection when the server went may say
  // that it could not (a line of its own, on the same standard error): the
  // session's lines are the rest.
  assert.deepEqual(lines.filter((line) => !line.startsWith('Koruyucu süreç X11 ekranına bağlanamadı: ')), [got.line]);
  assert.equal(s.state, 'running', 'the session goes on until withdrawn');
  const end = await s.withdraw(patient);
  assert.equal(end.code, 0);
  assert.equal(end.step, 'permission');
});

test('end() lets xinject apply everything sent, release what is held and exit', async () => {
  const s = await session();
  // No drain(): the lines may still be in the client or the pipe.
  s.move(300, 200);
  s.key('ControlLeft', true);
  s.tap('KeyC');
  s.button(1, true);
  const end = await s.end();
  assert.deepEqual(end, { code: 0, signal: null, step: 'end', withdrawn: false });
  assert.deepEqual(await observer.takeAtLeast(7), [
    'MotionNotify 300 200', 'KeyPress 37 Control_L', 'KeyPress 54 c', 'KeyRelease 54 c', 'ButtonPress 2',
    // Still held at the end: xinject released them.
    'ButtonRelease 2', 'KeyRelease 37 Control_L',
  ]);
  assert.equal(fs.existsSync(path.dirname(s.permissionPath)), false);
});

test('100 000 moves without waiting, a key-up among them: it reaches the server and nothing stays held', async (t) => {
  const s = await session();
  assert.equal(s.key('KeyA', true), true);
  let peakEvents = 0;
  let peakBytes = 0;
  let refused = 0;
  const count = 100000;
  for (let i = 0; i < count; ++i) {
    if (!s.move(i % 1000, Math.floor(i / 1000) % 700)) ++refused;
    if (i === count / 2 && !s.key('KeyA', false)) ++refused;
    peakEvents = Math.max(peakEvents, s.queuedEvents);
    if (i % 1000 === 0 || s.queuedEvents > 0) peakBytes = Math.max(peakBytes, s.queuedBytes);
  }
  assert.equal(refused, 0, 'nothing was refused');
  t.diagnostic(`queue peak: ${peakEvents} entries; ${peakBytes} bytes waiting at most (pipe's stream included)`);
  assert.equal(await s.drain(), true);
  // The key-up arrives while the session runs, before any end.
  const seen = [];
  for (let tries = 0; tries < 100 && !seen.includes('KeyRelease 38 a'); ++tries)
    seen.push(...(await observer.takeAtLeast(seen.length + 1, 500)));
  const keys = seen.filter((l) => / 38 a$/.test(l));
  assert.equal(keys[0], 'KeyPress 38 a');
  assert.equal(keys.at(-1), 'KeyRelease 38 a', 'the key-up reached the server');
  assert.equal(keys.filter((l) => l.startsWith('KeyRelease')).length, 1);
  const end = await s.end();
  assert.equal(end.step, 'end');
  const rest = [...seen, ...(await observer.take())];
  assert.equal(rest.filter((l) => / 38 a$/.test(l)).at(-1), 'KeyRelease 38 a');
  assert.equal(rest.filter((l) => l === 'KeyRelease 38 a').length, 1, 'nothing was left to release at the end');
  // The latest position won.
  assert.equal(rest.filter((l) => l.startsWith('MotionNotify')).at(-1), `MotionNotify 999 ${Math.floor((count - 1) / 1000) % 700}`);
  t.diagnostic(`${rest.filter((l) => l.startsWith('MotionNotify')).length} motions reached the server`);
});

// A small application: starts a session on the real xinject, holds Shift,
// says so, and waits to be killed.
const app = `
import { start } from ${JSON.stringify(new URL('../index.js', import.meta.url).href)};
const s = await start({ binary: process.env.XINJECT_BINARY, statusTimeoutMs: 15000 });
s.key('ShiftLeft', true);
await s.drain();
console.log(JSON.stringify({ dir: s.permissionPath }));
setInterval(() => {}, 1000);
`;

test('an application that dies by a signal leaves nothing held, and the next start() removes its directory', async () => {
  const runtime = path.join(scratch, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const script = path.join(scratch, 'app.mjs');
  fs.writeFileSync(script, app);
  try {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGKILL']) {
      const child = spawn(process.execPath, [script], {
        env: x.env({ XDG_RUNTIME_DIR: runtime, XINJECT_BINARY: xinject }), stdio: ['ignore', 'pipe', 'inherit'],
      });
      const said = await new Promise((resolve) => {
        let text = '';
        child.stdout.setEncoding('utf8').on('data', (chunk) => {
          text += chunk;
          if (text.includes('\n')) resolve(JSON.parse(text));
        });
        child.on('exit', () => resolve(null));
      });
      assert.ok(said, `${signal}: the application started its session`);
      assert.deepEqual(await observer.takeAtLeast(1), ['KeyPress 50 Shift_L'], signal);
      const gone = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig)));
      child.kill(signal);
      assert.equal(await gone, signal);
      // xinject sees its input end with the application and releases.
      assert.deepEqual(await observer.takeAtLeast(1), ['KeyRelease 50 Shift_L'], signal);
      process.env.XDG_RUNTIME_DIR = runtime;
      const s = await session();
      assert.deepEqual(entries(runtime), [path.basename(path.dirname(s.permissionPath))],
        `${signal}: the dead application's directory is gone`);
      await s.end();
      assert.deepEqual(entries(runtime), []);
      delete process.env.XDG_RUNTIME_DIR;
    }
  } finally {
    delete process.env.XDG_RUNTIME_DIR;
  }
});

test('events made by fromDomEvent, with the browser\'s flags, reach the X server', async () => {
  const s = await session();
  const flags = { shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, capsLock: false, numLock: false };
  const page = [
    { type: 'keydown', code: 'ShiftLeft', repeat: false, ...flags, shiftKey: true },
    { type: 'keydown', code: 'KeyA', repeat: false, ...flags, shiftKey: true },
    { type: 'keyup', code: 'KeyA', ...flags, shiftKey: true },
    { type: 'keyup', code: 'ShiftLeft', ...flags },
    { type: 'mousedown', button: 0, ...flags },
    { type: 'mouseup', button: 0, ...flags },
  ];
  for (const e of page) assert.equal(s.send(fromDomEvent(e)), true);
  assert.deepEqual(await observer.takeAtLeast(6), [
    'KeyPress 50 Shift_L', 'KeyPress 38 a', 'KeyRelease 38 a', 'KeyRelease 50 Shift_L', 'ButtonPress 1', 'ButtonRelease 1',
  ]);
  assert.equal((await s.end()).step, 'end');
  assert.deepEqual(await observer.take(), []);
});
