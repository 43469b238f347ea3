// The helpers beside a session: fromDomEvent, which turns a browser's own
// events into event lines, and findBinary, which finds an xinject that runs.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { fromDomEvent, encodeEvent, findBinary, REFUSAL } from '../index.js';
import { required, testDirs, fakeBinary, withoutLibrary } from './fixture.js';

const { scratch, bin } = testDirs();
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// What a page sends for each event (see the README), and a live event's
// shape with getModifierState() in place of the lock members.
const page = (e) => ({
  shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, capsLock: false, numLock: true, ...e,
});
class LiveKeyboardEvent {
  constructor(type, code, init) {
    Object.assign(this, { type, code, repeat: false, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false },
      init);
  }
  getModifierState(key) {
    return key === 'CapsLock';
  }
}

test('fromDomEvent turns a recorded sequence of browser events into event lines', () => {
  const recorded = [
    [page({ type: 'keydown', code: 'ShiftLeft', repeat: false, shiftKey: true }),
      '{"type":"key","code":"ShiftLeft","down":true,"repeat":false,"shiftKey":true,"ctrlKey":false,"altKey":false,"metaKey":false,"capsLock":false,"numLock":true}'],
    [page({ type: 'keydown', code: 'KeyA', repeat: false, shiftKey: true }),
      '{"type":"key","code":"KeyA","down":true,"repeat":false,"shiftKey":true,"ctrlKey":false,"altKey":false,"metaKey":false,"capsLock":false,"numLock":true}'],
    [page({ type: 'keydown', code: 'KeyA', repeat: true, shiftKey: true }),
      '{"type":"key","code":"KeyA","down":true,"repeat":true,"shiftKey":true,"ctrlKey":false,"altKey":false,"metaKey":false,"capsLock":false,"numLock":true}'],
    // Key-ups carry the modifiers only.
    [page({ type: 'keyup', code: 'KeyA', repeat: false, shiftKey: true }),
      '{"type":"key","code":"KeyA","down":false,"shiftKey":true,"ctrlKey":false,"altKey":false,"metaKey":false}'],
    [page({ type: 'keyup', code: 'ShiftLeft', repeat: false }),
      '{"type":"key","code":"ShiftLeft","down":false,"shiftKey":false,"ctrlKey":false,"altKey":false,"metaKey":false}'],
    // The lock keys themselves carry no lock state.
    [page({ type: 'keydown', code: 'CapsLock', repeat: false }),
      '{"type":"key","code":"CapsLock","down":true,"repeat":false,"shiftKey":false,"ctrlKey":false,"altKey":false,"metaKey":false}'],
    [page({ type: 'mousedown', button: 2, ctrlKey: true }),
      '{"type":"button","button":2,"down":true,"shiftKey":false,"ctrlKey":true,"altKey":false,"metaKey":false}'],
    [page({ type: 'mouseup', button: 2 }),
      '{"type":"button","button":2,"down":false,"shiftKey":false,"ctrlKey":false,"altKey":false,"metaKey":false}'],
    [{ type: 'pointerdown', button: 0 }, '{"type":"button","button":0,"down":true}'],
    [{ type: 'pointerup', button: 0, altKey: null }, '{"type":"button","button":0,"down":false}'],
    [new LiveKeyboardEvent('keydown', 'Digit1', { altKey: true }),
      '{"type":"key","code":"Digit1","down":true,"repeat":false,"shiftKey":false,"ctrlKey":false,"altKey":true,"metaKey":false,"capsLock":true,"numLock":false}'],
    // A bare event: only what it has.
    [{ type: 'keydown', code: 'Enter' }, '{"type":"key","code":"Enter","down":true}'],
    [{ type: 'mousemove', clientX: 5, clientY: 6 }, null],
    [{ type: 'wheel', deltaY: 100 }, null],
    [{ type: 'keypress', code: 'KeyA' }, null],
  ];
  for (const [event, expected] of recorded) {
    const got = fromDomEvent(event);
    assert.equal(got === null ? null : encodeEvent(got), expected, JSON.stringify(event));
  }
  const refused = [
    [{ type: 'keydown', code: 'Fn' }, RangeError],
    [{ type: 'keydown', code: 'keya' }, RangeError],
    [{ type: 'keydown', code: 'KeyA', repeat: 'yes' }, TypeError],
    [{ type: 'mousedown', button: 5 }, RangeError],
    [{ type: 'mouseup', button: 0, shiftKey: 1 }, TypeError],
    [null, TypeError],
  ];
  for (const [event, kind] of refused) assert.throws(() => fromDomEvent(event), kind, JSON.stringify(event));
});

test('fromDomEvent: events that carry text, and the opt-in typing mode that sends printable keys as text', () => {
  const text = (t) => JSON.stringify({ type: 'text', text: t });
  const key = (type, code, k, init = {}) => ({ type, code, key: k, ...init });
  const cases = [
    // Inserted text, whatever the mode; one of beforeinput and input is forwarded.
    [{ type: 'beforeinput', inputType: 'insertText', data: 'héllo' }, {}, text('héllo')],
    [{ type: 'input', inputType: 'insertFromPaste', data: '粘贴\n' }, {}, text('粘贴\n')],
    [{ type: 'beforeinput', inputType: 'insertFromPaste', data: null,
      dataTransfer: { getData: (t) => (t === 'text/plain' ? 'pasted' : '') } }, {}, text('pasted')],
    [{ type: 'beforeinput', inputType: 'insertCompositionText', data: 'ni', isComposing: true }, {}, null],
    [{ type: 'beforeinput', inputType: 'deleteContentBackward', data: null }, {}, null],
    [{ type: 'compositionend', data: '你好' }, {}, text('你好')],
    [{ type: 'compositionend', data: '' }, {}, null],
    // Positional by default: the key's place, not its character.
    [key('keydown', 'KeyQ', 'a'), {}, '{"type":"key","code":"KeyQ","down":true}'],
    // typing: 'text': a printable key types its character, AltGraph allowed.
    [key('keydown', 'KeyQ', 'a'), { typing: 'text' }, text('a')],
    [key('keydown', 'Digit2', '@', { altKey: false, shiftKey: false }), { typing: 'text' }, text('@')],
    [key('keydown', 'KeyE', '€', { ctrlKey: false, altKey: false }), { typing: 'text' }, text('€')],
    [key('keydown', 'KeyS', '😀'), { typing: 'text' }, text('😀')],
    // Its key-up is a key-up xinject ignores for a key it does not hold.
    [key('keyup', 'KeyQ', 'a'), { typing: 'text' }, '{"type":"key","code":"KeyQ","down":false}'],
    [key('keyup', '', 'a'), { typing: 'text' }, null],
    // Shortcuts and named keys stay positional.
    [key('keydown', 'KeyC', 'c', { ctrlKey: true }), { typing: 'text' },
      '{"type":"key","code":"KeyC","down":true,"ctrlKey":true}'],
    [key('keydown', 'KeyF', 'f', { altKey: true }), { typing: 'text' }, '{"type":"key","code":"KeyF","down":true,"altKey":true}'],
    [key('keydown', 'Enter', 'Enter'), { typing: 'text' }, '{"type":"key","code":"Enter","down":true}'],
    [key('keydown', 'ShiftLeft', 'Shift'), { typing: 'text' }, '{"type":"key","code":"ShiftLeft","down":true}'],
    // A dead key and an IME's keys send nothing until the character comes.
    [key('keydown', 'BracketLeft', 'Dead'), { typing: 'text' }, null],
    [key('keydown', 'KeyN', 'n', { isComposing: true }), { typing: 'text' }, null],
    [key('keydown', '', 'Process', { keyCode: 229 }), { typing: 'text' }, null],
    [{ type: 'compositionend', data: 'é' }, { typing: 'text' }, text('é')],
  ];
  for (const [event, options, expected] of cases) {
    const got = fromDomEvent(event, options);
    assert.equal(got === null ? null : encodeEvent(got), expected, JSON.stringify(event));
  }
  assert.throws(() => fromDomEvent(key('keydown', 'KeyA', 'a'), { typing: 'chars' }), RangeError);
  assert.throws(() => encodeEvent({ type: 'text', text: 5 }), TypeError);
  assert.throws(() => encodeEvent({ type: 'text' }), TypeError);
  assert.throws(() => encodeEvent({ type: 'text', text: 'a', TEXT: 'b' }), TypeError);
  assert.throws(() => encodeEvent({ type: 'text', text: 'x'.repeat(4096) }), RangeError);
});

test('findBinary: the resources directory when packaged, else PATH or devBinary; each checked by running it', async () => {
  const xinject = required('XINJECT_BINARY');
  const resources = path.join(scratch, 'resources');
  const onPath = path.join(scratch, 'on-path');
  const empty = path.join(scratch, 'empty');
  for (const dir of [resources, onPath, empty]) fs.mkdirSync(dir);
  fs.copyFileSync(xinject, path.join(resources, 'xinject'));
  fs.chmodSync(path.join(resources, 'xinject'), 0o755);
  fs.symlinkSync(xinject, path.join(onPath, 'xinject'));
  const packaged = { isPackaged: true };
  const development = { isPackaged: false };

  assert.equal(await findBinary({ app: packaged, resourcesPath: resources }), path.join(resources, 'xinject'));
  assert.equal(await findBinary({ app: development, env: { PATH: `${empty}:${onPath}` } }),
    path.join(onPath, 'xinject'));
  assert.equal(await findBinary({ env: { PATH: `relative:${onPath}` } }), path.join(onPath, 'xinject'));
  assert.equal(await findBinary({ app: development, devBinary: xinject }), xinject);
  assert.equal(await findBinary({ app: packaged, binary: xinject }), xinject);

  fs.writeFileSync(path.join(empty, 'xinject'), '#!/bin/sh\n', { mode: 0o644 });
  const missing = [
    ['a packaged app without it', { app: packaged, resourcesPath: empty }, /EACCES/],
    ['inside an asar archive', { app: packaged, resourcesPath: path.join(scratch, 'app.asar') }, /asar archive/],
    ['a missing shared library', { devBinary: withoutLibrary(bin) },
      /no-library: .*error while loading shared libraries: libXaX/],
    ['a program that is not xinject', { binary: fakeBinary(bin, 'other', `printf '{"ready":true}\\n'`) },
      /other: exit status 0 without xinject's answer/],
    ['one that does not answer', { binary: fakeBinary(bin, 'hangs', 'exec sleep 1000'), timeoutMs: 300 },
      /hangs: no answer within 300 ms/],
    // A wrapper whose own child keeps the output open is not waited for.
    ['a wrapper that waits for its child', { binary: fakeBinary(bin, 'wrapper-waits',
      `sleep 1000 & echo $! > ${path.join(scratch, 'child-1')}; wait`), timeoutMs: 300 },
      /wrapper-waits: no answer within 300 ms/],
    ['a devBinary that is not there', { devBinary: path.join(empty, 'absent') }, /absent: ENOENT/],
  ];
  for (const [what, options, message] of missing) {
    await assert.rejects(findBinary(options), (err) => {
      assert.equal(err.name, 'XinjectRefusal', what);
      assert.equal(err.kind, REFUSAL.BINARY_MISSING, what);
      assert.match(err.message, message, what);
      return true;
    });
  }
  // One that answered and exited, its child still holding the output.
  const answered = fakeBinary(bin, 'wrapper-answers', `"${xinject}"; sleep 1000 & echo $! > ${path.join(scratch, 'child-2')}; exit 1`);
  assert.equal(await findBinary({ binary: answered, timeoutMs: 3000 }), answered);
  for (const name of ['child-1', 'child-2']) process.kill(Number(fs.readFileSync(path.join(scratch, name), 'utf8')));
});
