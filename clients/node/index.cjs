'use strict';
// A Node.js client for xinject: starts it on a private permission file, reads
// its status line, streams checked events to it, and ends it either gently
// (end: xinject applies everything sent, releases, exits) or at once
// (withdraw: the permission goes first).
//
// Everything xinject would drop without a word (a NaN that JSON turns into
// null, an unknown key code, a button outside 0-4, a line over 4095 bytes) is
// refused here with a thrown TypeError or RangeError before a byte is written.
//
// This file is the one implementation; index.js hands the same objects to
// ES module importers, so both module systems share one class identity.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// xinject's key table, buttons and limits, printed from its own (see
// protocol.cjs).
const { KEY_CODES, BUTTONS, MAX_LINE_BYTES, WHEEL_NOTCH, MAX_WHEEL } = require('./protocol.cjs');
const knownCodes = new Set(KEY_CODES);

function isKeyCode(value) {
  return typeof value === 'string' && knownCodes.has(value);
}

const REFUSAL = Object.freeze({
  NO_PERMISSION: 'no-permission',
  WAYLAND: 'wayland',
  DISPLAY: 'display',
  XTEST: 'xtest',
  SETUP: 'setup',
  NO_STATUS: 'no-status',
  BINARY_MISSING: 'binary-missing',
  UNKNOWN: 'unknown',
});

// The stable beginnings of xinject's refusal messages (its status line's
// "error"); what follows them says why and is kept whole in the message.
const refusalPrefixes = [
  ['Oturum giriş izni yok', REFUSAL.NO_PERMISSION],
  ['Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın', REFUSAL.WAYLAND],
  ['X11 ekranına erişilemedi', REFUSAL.DISPLAY],
  ['X11 XTEST uzantısına erişilemedi', REFUSAL.XTEST],
  ['Oturum başlatılamadı', REFUSAL.SETUP],
];

function refusalKind(message) {
  for (const [prefix, kind] of refusalPrefixes) if (message.startsWith(prefix)) return kind;
  return REFUSAL.UNKNOWN;
}

// The no-permission status line: what xinject answers when run without an
// argument, before it opens any display (findBinary's check).
const noPermissionMessage = 'Oturum giriş izni yok.';

// The line xinject writes on standard error when the display connection is
// lost mid-session: the prefix, then DISPLAY in double quotes.
const lostPrefix = 'X11 ekran bağlantısı koptu: ';

// The dynamic loader's words when a program cannot run for want of a shared
// library (it then exits 127 before main).
const loaderFailure = /error while loading shared libraries/;

class XinjectRefusal extends Error {
  constructor(kind, message, details = {}) {
    super(message);
    this.name = 'XinjectRefusal';
    this.kind = kind;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? [];
    if (details.cause !== undefined) this.cause = details.cause;
  }
}

// What a promise rejects with when its AbortSignal fires, as Node's own
// APIs do: name AbortError, code ABORT_ERR, the signal's reason as cause.
function abortError(signal) {
  const err = new Error('The operation was aborted', { cause: signal.reason });
  err.name = 'AbortError';
  err.code = 'ABORT_ERR';
  return err;
}

function checkSignal(signal) {
  if (signal === undefined) return;
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function')
    throw new TypeError('signal must be an AbortSignal');
}

// ---- events -------------------------------------------------------------

// Member names that xinject reads, compared without letter case: an extra
// member spelled like one of them ("X", "Down") would overwrite the field.
const fieldNames = new Set(['type', 'x', 'y', 'button', 'down', 'dx', 'dy', 'code', 'text']);

// The optional flags a browser's own events carry; each is a boolean, and
// null or absent leaves it out. On key events all of them, on button events
// the modifier flags; elsewhere xinject ignores them like any other member.
const modifierFlags = ['shiftKey', 'ctrlKey', 'altKey', 'metaKey'];
const flagFields = {
  key: ['repeat', ...modifierFlags, 'capsLock', 'numLock'],
  button: modifierFlags,
};
const flagFieldsLower = Object.fromEntries(
  Object.entries(flagFields).map(([type, names]) => [type, new Set(names.map((n) => n.toLowerCase()))]));

// Which modifier flag covers which keys.
const modifierOfKey = {
  ShiftLeft: 'shiftKey', ShiftRight: 'shiftKey',
  ControlLeft: 'ctrlKey', ControlRight: 'ctrlKey',
  AltLeft: 'altKey', AltRight: 'altKey',
  MetaLeft: 'metaKey', MetaRight: 'metaKey',
};

function finite(value, name) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, not ${typeof value}`);
  if (!Number.isFinite(value)) throw new RangeError(`${name} must be finite, not ${value}`);
  return value;
}

function coordinate(value, name) {
  finite(value, name);
  // xinject rounds halves away from zero and drops a move off the 16-bit range.
  if (!(value > -32768.5 && value < 32767.5))
    throw new RangeError(`${name} ${value} is outside -32768..32767`);
  return value;
}

function pressed(value, name = 'down') {
  if (value === undefined) return false;
  if (typeof value !== 'boolean') throw new TypeError(`${name} must be a boolean, not ${typeof value}`);
  return value;
}

function buttonIndex(value) {
  if (typeof value !== 'number') throw new TypeError(`button must be a number, not ${typeof value}`);
  if (!Number.isInteger(value) || value < 0 || value > 4)
    throw new RangeError(`button ${value} is not one of 0-4`);
  return value;
}

function keyCode(value) {
  if (typeof value !== 'string') throw new TypeError(`code must be a string, not ${typeof value}`);
  if (!knownCodes.has(value)) throw new RangeError(`unknown key code ${JSON.stringify(value)}`);
  return value;
}

function wheelDistance(value, name) {
  if (value === undefined) return 0;
  finite(value, name);
  if (Math.abs(value) > MAX_WHEEL)
    throw new RangeError(`${name} ${value} is beyond ${MAX_WHEEL} in one event (xinject would cut it); split it`);
  return value;
}

function textValue(value) {
  if (typeof value !== 'string') throw new TypeError(`text must be a string, not ${typeof value}`);
  return value;
}

const encoders = {
  move: (e) => ({ type: 'move', x: coordinate(e.x, 'x'), y: coordinate(e.y, 'y') }),
  button: (e) => ({ type: 'button', button: buttonIndex(e.button), down: pressed(e.down) }),
  wheel: (e) => ({ type: 'wheel', dx: wheelDistance(e.dx, 'dx'), dy: wheelDistance(e.dy, 'dy') }),
  key: (e) => ({ type: 'key', code: keyCode(e.code), down: pressed(e.down) }),
  release: () => ({ type: 'release' }),
  text: (e) => ({ type: 'text', text: textValue(e.text) }),
};

// The checked object that becomes the line: xinject's fields, the flags that
// apply, then the other members as given (xinject ignores them).
function normalize(event) {
  if (event === null || typeof event !== 'object' || Array.isArray(event))
    throw new TypeError('an event is an object');
  const encode = Object.hasOwn(encoders, event.type) ? encoders[event.type] : undefined;
  if (!encode) throw new TypeError(`unknown event type ${JSON.stringify(event.type)}`);
  const out = encode(event);
  const flags = flagFields[event.type] ?? [];
  for (const name of flags) {
    const value = event[name];
    if (value === undefined || value === null) continue;
    if (typeof value !== 'boolean') throw new TypeError(`${name} must be a boolean, not ${typeof value}`);
    out[name] = value;
  }
  const flagsLower = flagFieldsLower[event.type];
  for (const name of Object.keys(event)) {
    if (Object.hasOwn(out, name) || flags.includes(name)) continue;
    const lower = name.toLowerCase();
    if (fieldNames.has(lower) || (flagsLower && flagsLower.has(lower)))
      throw new TypeError(`member ${JSON.stringify(name)} is not one of a ${event.type} event's fields`);
    out[name] = event[name];
  }
  return out;
}

function lineOf(out) {
  const line = JSON.stringify(out);
  const bytes = Buffer.byteLength(line, 'utf8');
  if (bytes > MAX_LINE_BYTES)
    throw new RangeError(`event line of ${bytes} bytes is over the limit of ${MAX_LINE_BYTES}`);
  return line;
}

// The text cut into pieces whose text lines fit, each cut between
// user-perceived characters (a letter with its combining marks, an emoji
// with its modifiers stay together) where the line allows it, and never
// inside a code point or between "\r" and "\n".
const textLineOverhead = Buffer.byteLength(JSON.stringify({ type: 'text', text: '' }), 'utf8');
const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

function escapedBytes(piece) {
  return Buffer.byteLength(JSON.stringify(piece), 'utf8') - 2;
}

function textPieces(text) {
  textValue(text);
  const room = MAX_LINE_BYTES - textLineOverhead;
  const pieces = [];
  let current = '';
  let bytes = 0;
  const add = (unit) => {
    const n = escapedBytes(unit);
    if (bytes + n > room && current !== '') {
      pieces.push(current);
      current = '';
      bytes = 0;
    }
    current += unit;
    bytes += n;
  };
  for (const { segment } of graphemes.segment(text)) {
    if (escapedBytes(segment) <= room) add(segment);
    else for (const point of segment) add(point);  // a cluster longer than a line
  }
  if (current !== '') pieces.push(current);
  return pieces;
}

// The protocol line for one event, without its newline. Throws TypeError or
// RangeError for anything xinject would drop or apply otherwise than meant.
function encodeEvent(event) {
  return lineOf(normalize(event));
}

// The event for a browser's KeyboardEvent or MouseEvent, or an object with
// the same members (type, code or button, repeat, shiftKey, ctrlKey, altKey,
// metaKey, and getModifierState() or capsLock/numLock booleans), as a page
// sends them over the network. keydown/keyup give a key event, mousedown/up
// and pointerdown/up a button event; any other type gives null.
const lockKeys = new Set(['CapsLock', 'NumLock']);

function lockState(e, key, member) {
  if (typeof e.getModifierState === 'function') return Boolean(e.getModifierState(key));
  const value = e[member];
  return value === undefined || value === null ? undefined : value;
}

// What the remote side's keys type, in typing: 'text' mode: a printable
// key (e.key one character, not a name such as "Enter") pressed without
// Control, Alt or Meta. AltGraph is allowed: on the remote layout it is how
// some characters are typed, and browsers report altKey false for it.
function typedCharacter(e) {
  const key = e.key;
  if (typeof key !== 'string' || key === '' || [...key].length !== 1) return null;
  if (e.ctrlKey || e.altKey || e.metaKey) return null;
  return key;
}

function positionalKey(e) {
  const down = e.type === 'keydown';
  const out = { type: 'key', code: e.code, down };
  if (down && e.repeat !== undefined && e.repeat !== null) out.repeat = e.repeat;
  for (const name of modifierFlags) if (e[name] !== undefined && e[name] !== null) out[name] = e[name];
  if (down && !lockKeys.has(e.code)) {
    const caps = lockState(e, 'CapsLock', 'capsLock');
    const num = lockState(e, 'NumLock', 'numLock');
    if (caps !== undefined) out.capsLock = caps;
    if (num !== undefined) out.numLock = num;
  }
  return out;
}

// The text a beforeinput or input event carries, for the kinds that insert
// it; composition is left to compositionend.
const insertingInputs = new Set(['insertText', 'insertFromPaste', 'insertReplacementText']);

function insertedText(e) {
  if (!insertingInputs.has(e.inputType) || e.isComposing) return null;
  const data = typeof e.data === 'string' ? e.data : (e.dataTransfer?.getData?.('text/plain') ?? null);
  return typeof data === 'string' && data !== '' ? data : null;
}

function fromDomEvent(e, options = {}) {
  if (e === null || typeof e !== 'object') throw new TypeError('a DOM event is an object');
  if (options === null || typeof options !== 'object') throw new TypeError('options is an object');
  const typing = options.typing ?? 'keys';
  if (typing !== 'keys' && typing !== 'text')
    throw new RangeError(`typing must be 'keys' or 'text', not ${JSON.stringify(typing)}`);
  let out;
  switch (e.type) {
    case 'keydown':
    case 'keyup': {
      if (typing === 'text') {
        // A dead key composes with the next one: the composed character
        // comes as that key's e.key, or as a compositionend.
        // Its key-up goes out as a key-up, which xinject ignores for a key
        // it does not hold: this way one pressed positionally (with Control,
        // say, let go before it) is still released.
        const composing = e.key === 'Dead' || e.isComposing || e.keyCode === 229;
        if (e.type === 'keydown') {
          if (composing) return null;
          const typed = typedCharacter(e);
          if (typed !== null) return normalize({ type: 'text', text: typed });
        } else if (!isKeyCode(e.code)) return null;
      }
      out = positionalKey(e);
      break;
    }
    case 'beforeinput':
    case 'input': {
      // Both are sent by a browser for one insertion: forward one of them.
      const text = insertedText(e);
      return text === null ? null : normalize({ type: 'text', text });
    }
    case 'compositionend':
      return typeof e.data === 'string' && e.data !== '' ? normalize({ type: 'text', text: e.data }) : null;
    case 'mousedown':
    case 'mouseup':
    case 'pointerdown':
    case 'pointerup':
      out = { type: 'button', button: e.button, down: e.type.endsWith('down') };
      for (const name of modifierFlags) if (e[name] !== undefined && e[name] !== null) out[name] = e[name];
      break;
    default:
      return null;
  }
  // The same checks as a send: a code xinject does not know, or a flag that
  // is not a boolean, throws here rather than later.
  return normalize(out);
}

// ---- the queue ----------------------------------------------------------

// While the pipe is full, events wait in a queue that never refuses what
// lets go of something (a key-up, a button-up, release) and stays bounded:
// moves merge into the latest position and wheel distances add up, in order
// with the keys and buttons around them; a press beyond maxQueuedBytes is
// refused (so its release is not needed). What lets go of nothing that the
// session holds is left out once the queue is over its size, which bounds
// it: each release that is kept ends a hold that a press before it made.
//
// Summed wheel distance is kept up to this many units per axis (100 notches);
// a longer scroll behind a stalled pipe is cut there.
const MAX_QUEUED_WHEEL = 100 * WHEEL_NOTCH;

function isMotion(out) {
  return (out.type === 'move' || out.type === 'wheel') && Object.keys(out).length === 3;
}

function letsGo(out) {
  return out.type === 'release' || ((out.type === 'key' || out.type === 'button') && out.down === false);
}

function heldName(out) {
  return out.type === 'key' ? 'k' + out.code : 'b' + out.button;
}

// Lines for a summed wheel entry, none beyond xinject's per-event limit.
function wheelLines(dx, dy) {
  const lines = [];
  do {
    const x = Math.max(-MAX_WHEEL, Math.min(MAX_WHEEL, dx));
    const y = Math.max(-MAX_WHEEL, Math.min(MAX_WHEEL, dy));
    lines.push(JSON.stringify({ type: 'wheel', dx: x, dy: y }));
    dx -= x;
    dy -= y;
  } while (dx !== 0 || dy !== 0);
  return lines;
}

function entryText(entry) {
  if (entry.kind === 'move') return JSON.stringify({ type: 'move', x: entry.x, y: entry.y }) + '\n';
  if (entry.kind === 'wheel') return wheelLines(entry.dx, entry.dy).join('\n') + '\n';
  return entry.text;
}

// ---- the session --------------------------------------------------------

const steps = ['end', 'permission', 'stdin', 'sigterm', 'sigkill'];
const waitNames = ['endMs', 'permissionMs', 'stdinMs', 'sigtermMs'];
const defaultWaits = Object.freeze({ endMs: 5000, permissionMs: 1000, stdinMs: 1000, sigtermMs: 1000 });

// The waits an options object gives (only those it names), checked.
function waitsGiven(given) {
  const out = {};
  if (given === undefined) return out;
  if (given === null || typeof given !== 'object') throw new TypeError('the waits are an object');
  for (const name of waitNames) {
    if (given[name] === undefined) continue;
    if (typeof given[name] !== 'number' || !(given[name] >= 0))
      throw new RangeError(`${name} must be a number of milliseconds, not ${given[name]}`);
    out[name] = given[name];
  }
  return out;
}

const live = new Set();
let exitHookInstalled = false;

// Should this process end with sessions still running, their permission goes
// with it: xinject notices (at once where it can watch the file, else at its
// next 25 ms check), releases and exits.
function removeLeftovers() {
  for (const s of live) s._removeFiles();
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

class Session extends EventEmitter {
  constructor(child, dir, permissionPath, o) {
    super();
    this.permissionPath = permissionPath;
    this.inputError = null;
    this._child = child;
    this._dir = dir;
    this._defaultWaits = o.waits;
    this._maxQueued = o.maxQueuedBytes;
    this._onStderr = o.onStderr;
    this._onDisplayLost = o.onDisplayLost;
    this._state = 'starting';
    this._step = null;
    this._end = null;
    this._inputClosed = false;
    this._stderrLines = [];
    this._ran = false;
    this._stderrRest = '';
    this._failStatus = () => {};

    // The queue (see above) and what the lines accepted so far hold.
    this._queue = [];
    this._queuedLineBytes = 0;
    // What the queue's moves and wheels will take as lines, kept as they
    // merge: queuedBytes, which an application may ask after every send,
    // never walks the queue.
    this._queuedMotionBytes = 0;
    this._segmentStart = 0;
    this._waitingDrain = false;
    this._drainWaiters = [];
    this._held = new Set();
    this._flagSent = new Set();

    // The end, once asked for: the step reached, its start and the waits.
    this._escalation = null;
    this._stepIndex = -1;
    this._stepStarted = 0;
    this._waits = null;
    this._wake = null;

    this.exited = new Promise((resolve) => {
      this._resolveExited = resolve;
    });
    this._stderrDone = new Promise((resolve) => {
      child.stderr.on('close', resolve);
    });

    live.add(this);
    if (!exitHookInstalled) {
      exitHookInstalled = true;
      process.on('exit', removeLeftovers);
    }

    child.on('exit', (code, signal) => this._finish(code, signal));
    child.on('error', (err) => {
      // After a failed spawn there will be no 'exit'; later errors (a signal
      // that could not be sent) change nothing.
      if (child.pid === undefined) {
        this._finish(null, null);
        this._failStatus(spawnRefusal(err));
      }
    });
    child.stdin.on('error', (err) => {
      this.inputError = err;
      this._closeInput();
    });
    child.stdin.on('close', () => this._closeInput());
    child.stdin.on('drain', () => this._flush());
    child.stdout.on('error', () => {});
    child.stderr.on('error', () => {});
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => this._stderrData(text));
    child.stderr.on('end', () => {
      if (this._stderrRest !== '') this._stderrLine(this._stderrRest);
      this._stderrRest = '';
    });
  }

  get pid() {
    return this._child.pid;
  }

  // 'starting', 'running', 'ending', 'withdrawing' or 'ended'.
  get state() {
    return this._state;
  }

  // Bytes accepted but not yet taken by the pipe.
  get queuedBytes() {
    return this._queuedLineBytes + this._queuedMotionBytes + (this._child.stdin.writableLength ?? 0);
  }

  // Entries waiting in the queue (a merged run of moves counts once).
  get queuedEvents() {
    return this._queue.length;
  }

  // True while the pipe is full and further events wait in the queue.
  get needsDrain() {
    return this._waitingDrain;
  }

  move(x, y) {
    return this.send({ type: 'move', x, y });
  }

  button(button, down) {
    return this.send({ type: 'button', button, down: pressed(down) });
  }

  wheel(dx, dy) {
    return this.send({ type: 'wheel', dx, dy });
  }

  key(code, down) {
    return this.send({ type: 'key', code, down: pressed(down) });
  }

  // A press and a release of one key.
  tap(code) {
    const down = normalize({ type: 'key', code, down: true });
    const up = normalize({ type: 'key', code, down: false });
    if (!this._accept(down, lineOf(down))) return false;
    return this._accept(up, lineOf(up));
  }

  release() {
    return this.send({ type: 'release' });
  }

  // Types text as the characters it holds, whatever the local layout: as
  // many text lines as it takes, each cut between characters. True when all
  // were written or queued; false from the first that was not (the rest is
  // not sent).
  text(text) {
    for (const piece of textPieces(text)) {
      const out = normalize({ type: 'text', text: piece });
      if (!this._accept(out, lineOf(out))) return false;
    }
    return true;
  }

  // Checks and sends one event. Throws for an event xinject would not apply
  // as meant. Returns true when the line was written or queued, false when
  // it was not sent: the session is ending or over, its input is closed, or
  // it is a press and the queue holds maxQueuedBytes already.
  send(event) {
    const out = normalize(event);
    return this._accept(out, lineOf(out));
  }

  // Resolves true once everything accepted has been handed to the pipe, false
  // when the session's input closed first.
  drain() {
    if (!this._acceptsInput()) return Promise.resolve(false);
    if (!this._waitingDrain) return Promise.resolve(true);
    return new Promise((resolve) => this._drainWaiters.push(resolve));
  }

  // The gentle end: xinject's input is closed after everything accepted, so
  // it applies all of it, releases what it holds and exits. After endMs the
  // withdrawal steps follow. Resolves with how the session ended.
  end(options) {
    return this._ask('end', options);
  }

  // The immediate revocation: what is still queued is dropped, the permission
  // file goes (xinject notices, releases and exits), then its
  // input is closed, then SIGTERM, then SIGKILL, each step after its wait.
  withdraw(options) {
    return this._ask('permission', options);
  }

  _ask(firstStep, options) {
    const given = waitsGiven(options);
    const signal = options?.signal;
    checkSignal(signal);
    if (!this._escalation) {
      this._waits = { ...this._defaultWaits, ...given };
      this._stepIndex = steps.indexOf(firstStep);
      this._escalation = this._escalate();
    } else {
      // A later call can only hurry the end: shorter waits for the steps
      // left, and a withdrawal cuts a gentle end short.
      for (const [name, ms] of Object.entries(given)) this._waits[name] = Math.min(this._waits[name], ms);
      if (firstStep === 'permission' && this._stepIndex === 0) this._waits.endMs = 0;
      if (this._wake) this._wake();
    }
    if (signal === undefined) return this._escalation;
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        // The wait is given up, not the end: what is left is done at once,
        // and SIGKILL follows SIGTERM after its wait.
        this._waits.endMs = 0;
        this._waits.permissionMs = 0;
        this._waits.stdinMs = 0;
        if (this._wake) this._wake();
        reject(abortError(signal));
      };
      if (signal.aborted && !this._end) {
        onAbort();
        return;
      }
      signal.addEventListener('abort', onAbort, { once: true });
      this._escalation.then((end) => {
        signal.removeEventListener('abort', onAbort);
        resolve(end);
      });
    });
  }

  async _escalate() {
    let acted = -1;
    while (!this._end) {
      const step = steps[this._stepIndex];
      if (acted !== this._stepIndex) {
        acted = this._stepIndex;
        this._step = step;
        this._stepStarted = Date.now();
        this._act(step);
        if (this._end) break;
      }
      if (step === 'sigkill') {
        await this.exited;
        break;
      }
      const left = this._stepStarted + this._waits[step + 'Ms'] - Date.now();
      if (left <= 0) {
        this._stepIndex += 1;
        continue;
      }
      let timer;
      await new Promise((resolve) => {
        this._wake = resolve;
        timer = setTimeout(resolve, left);
        this.exited.then(resolve);
      });
      this._wake = null;
      clearTimeout(timer);
    }
    return this._end;
  }

  _act(step) {
    const stdin = this._child.stdin;
    switch (step) {
      case 'end': {
        this._state = 'ending';
        // Everything accepted goes into the stream, which writes it out
        // before it closes the pipe.
        const data = this._takeQueue();
        if (!this._inputClosed) {
          if (data !== '') stdin.write(data);
          stdin.end();
        }
        this._settleDrain(!this._inputClosed);
        break;
      }
      case 'permission':
        this._state = 'withdrawing';
        this._dropQueue();
        this._removePermission();
        break;
      case 'stdin':
        // destroy(), not end(): the descriptor closes at once, also when a
        // full pipe still holds what end() would wait to write.
        stdin.destroy();
        break;
      case 'sigterm':
        this._child.kill('SIGTERM');
        break;
      case 'sigkill':
        this._child.kill('SIGKILL');
        break;
    }
  }

  _acceptsInput() {
    return this._state === 'running' && !this._inputClosed;
  }

  // What the lines accepted so far hold, as xinject's own tracker sees them.
  _account(out) {
    if (out.type === 'release') this._held.clear();
    else if (out.type === 'key' || out.type === 'button') {
      if (out.down) {
        this._held.add(heldName(out));
        const modifier = modifierOfKey[out.code];
        if (modifier) this._flagSent.delete(modifier);
      } else this._held.delete(heldName(out));
    }
    for (const name of modifierFlags) if (out[name] === false) this._flagSent.add(name);
  }

  // A release that lets go of nothing the session holds: no key or button
  // it names is held, and each false modifier flag it carries either finds
  // no such modifier held or follows another one since its last press.
  _releasesNothing(out) {
    if (out.type === 'release') return this._held.size === 0;
    if (this._held.has(heldName(out))) return false;
    for (const name of modifierFlags) {
      if (out[name] !== false || this._flagSent.has(name)) continue;
      for (const [code, modifier] of Object.entries(modifierOfKey))
        if (modifier === name && this._held.has('k' + code)) return false;
    }
    return true;
  }

  _accept(out, line) {
    if (!this._acceptsInput()) return false;
    const text = line + '\n';
    if (!this._waitingDrain) {
      this._account(out);
      if (!this._child.stdin.write(text)) this._waitingDrain = true;
      return true;
    }
    if (isMotion(out)) {
      this._queueMotion(out);
      return true;
    }
    const bytes = Buffer.byteLength(text, 'utf8');
    const full = this._queuedLineBytes + bytes > this._maxQueued;
    if (letsGo(out)) {
      // Never refused; left out only when it would change nothing.
      if (full && this._releasesNothing(out)) return true;
    } else if (full) return false;
    this._account(out);
    this._queue.push({ kind: 'line', text });
    this._queuedLineBytes += bytes;
    this._segmentStart = this._queue.length;
    return true;
  }

  // The moves and wheels after the last other entry are kept as at most a
  // move, a wheel and a move, in that order: a move takes the place of a move
  // just before it, and a wheel joins the wheel before it, at the latest
  // position.
  _queueMotion(out) {
    const q = this._queue;
    const last = q.length > this._segmentStart ? q[q.length - 1] : null;
    if (out.type === 'move') {
      if (last && last.kind === 'move') {
        last.x = out.x;
        last.y = out.y;
        this._countMotion(last);
      } else this._countMotion(q[q.push({ kind: 'move', x: out.x, y: out.y }) - 1]);
      return;
    }
    let w = -1;
    for (let i = this._segmentStart; i < q.length; ++i) if (q[i].kind === 'wheel') w = i;
    if (w < 0) {
      this._countMotion(q[q.push({ kind: 'wheel', dx: out.dx, dy: out.dy }) - 1]);
      return;
    }
    const wheel = q[w];
    if (w + 1 < q.length) {
      const after = q.pop();
      this._queuedMotionBytes -= after.bytes;
      if (w > this._segmentStart) {
        q[w - 1].x = after.x;
        q[w - 1].y = after.y;
        this._countMotion(q[w - 1]);
      } else {
        const move = { kind: 'move', x: after.x, y: after.y };
        q.splice(w, 0, move);
        this._countMotion(move);
      }
    }
    const cap = (v) => Math.max(-MAX_QUEUED_WHEEL, Math.min(MAX_QUEUED_WHEEL, v));
    const dx = wheel.dx + out.dx;
    const dy = wheel.dy + out.dy;
    wheel.dx = cap(dx);
    wheel.dy = cap(dy);
    this._countMotion(wheel);
    // What the cap cut is said, so that an application can tell.
    if (wheel.dx !== dx || wheel.dy !== dy) this.emit('overflow', { dx: dx - wheel.dx, dy: dy - wheel.dy });
  }

  // A move or wheel entry, new or changed: its lines counted anew.
  _countMotion(entry) {
    const bytes = Buffer.byteLength(entryText(entry));
    this._queuedMotionBytes += bytes - (entry.bytes ?? 0);
    entry.bytes = bytes;
  }

  _takeQueue() {
    const data = this._queue.map(entryText).join('');
    this._queue = [];
    this._queuedLineBytes = 0;
    this._queuedMotionBytes = 0;
    this._segmentStart = 0;
    return data;
  }

  _flush() {
    if (!this._acceptsInput()) return;
    this._waitingDrain = false;
    if (this._queue.length > 0 && !this._child.stdin.write(this._takeQueue())) {
      this._waitingDrain = true;
      return;
    }
    this._settleDrain(true);
  }

  _settleDrain(value) {
    const waiters = this._drainWaiters;
    this._drainWaiters = [];
    for (const resolve of waiters) resolve(value);
  }

  _dropQueue() {
    this._takeQueue();
    this._settleDrain(false);
  }

  _closeInput() {
    this._inputClosed = true;
    this._dropQueue();
  }

  _stderrData(text) {
    const parts = (this._stderrRest + text).split('\n');
    this._stderrRest = parts.pop();
    for (const line of parts) this._stderrLine(line);
  }

  _stderrLine(line) {
    if (!this._ran) this._stderrLines.push(line);
    if (this._onStderr) this._onStderr(line);
    this.emit('stderr', line);
    if (line.startsWith(lostPrefix)) {
      const quoted = line.slice(lostPrefix.length);
      const display = quoted.length >= 2 && quoted.startsWith('"') && quoted.endsWith('"')
        ? quoted.slice(1, -1) : quoted;
      this.displayLost = display;
      if (this._onDisplayLost) this._onDisplayLost(display, line);
      this.emit('display-lost', display, line);
    }
  }

  _removePermission() {
    try {
      fs.unlinkSync(this.permissionPath);
    } catch {
      // Already gone: withdrawn all the same.
    }
  }

  _removeFiles() {
    this._removePermission();
    try {
      fs.rmSync(this._dir, { recursive: true, force: true });
    } catch {
      // Nothing more to do about a directory that will not go; the next
      // start() after this process has gone tries again.
    }
  }

  _finish(code, signal) {
    if (this._end) return;
    let step = this._step;
    // A session that ended by itself with its permission file gone was
    // withdrawn all the same (the file deleted by another hand than ours).
    if (step === null && this._ran && !fs.existsSync(this.permissionPath)) step = 'permission';
    this._end = { code, signal, step, withdrawn: step !== null && step !== 'end' };
    this._state = 'ended';
    live.delete(this);
    this._removeFiles();
    this._closeInput();
    this._resolveExited(this._end);
    this.emit('exit', this._end);
  }

  // Reads the one status line. Resolves when xinject is ready; otherwise
  // rejects with an XinjectRefusal (or the AbortError of signal) once the
  // process has ended.
  _readStatus(timeoutMs, signal) {
    const child = this._child;
    return new Promise((resolve, reject) => {
      let settled = false;
      let chunks = [];
      const onAbort = () => {
        child.kill('SIGKILL');
        this._failStatus(abortError(signal));
      };
      const done = () => {
        settled = true;
        clearTimeout(timer);
        if (signal) signal.removeEventListener('abort', onAbort);
      };
      this._failStatus = (refusal) => {
        if (settled) return;
        done();
        // Whatever is still running after a refusal is told to go.
        const stop = setTimeout(() => child.kill('SIGKILL'), refusal.kind === REFUSAL.NO_STATUS ? 250 : 2000);
        // The refusal carries all of standard error; a descendant that
        // keeps the pipe open is not waited for long.
        const stderrDone = this.exited.then(() => Promise.race([this._stderrDone, delay(500)]));
        Promise.all([this.exited, stderrDone]).then(([end]) => {
          clearTimeout(stop);
          if (refusal instanceof XinjectRefusal) {
            refusal.exitCode = end.code;
            refusal.signal = end.signal;
            refusal.stderr = this._stderrLines;
            // A program that the loader could not start: exit 127 with its
            // words on standard error, and no status line.
            const loader = this._stderrLines.find((line) => loaderFailure.test(line));
            if (refusal.kind === REFUSAL.NO_STATUS && end.code === 127 && loader) {
              refusal.kind = REFUSAL.BINARY_MISSING;
              refusal.message = `cannot start xinject: ${loader}`;
            }
          }
          reject(refusal);
        });
      };
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        this._failStatus(new XinjectRefusal(REFUSAL.NO_STATUS,
          `xinject wrote no status line within ${timeoutMs} ms`));
      }, timeoutMs);
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
      child.stdout.on('data', (chunk) => {
        if (settled) return;
        const nl = chunk.indexOf(10);
        if (nl < 0) {
          chunks.push(chunk);
          return;
        }
        chunks.push(chunk.subarray(0, nl));
        const line = Buffer.concat(chunks).toString('utf8');
        chunks = [];
        let status;
        try {
          status = JSON.parse(line);
        } catch {
          status = null;
        }
        if (status !== null && typeof status === 'object' && status.ready === true) {
          done();
          this._ran = true;
          if (this._state === 'starting') this._state = 'running';
          resolve(this);
        } else if (status !== null && typeof status === 'object' && status.ready === false &&
                   typeof status.error === 'string') {
          this._failStatus(new XinjectRefusal(refusalKind(status.error), status.error));
        } else {
          this._failStatus(new XinjectRefusal(REFUSAL.NO_STATUS,
            `xinject wrote no status line but ${JSON.stringify(line)}`));
        }
      });
      child.stdout.on('end', () => {
        if (settled) return;
        this._failStatus(new XinjectRefusal(REFUSAL.NO_STATUS,
          'xinject closed its output without a status line'));
      });
      // Anything after the status line is not xinject's to write; it is read
      // and dropped so that a pipe never fills.
      child.stdout.resume();
    });
  }
}

function spawnRefusal(err) {
  const missing = ['ENOENT', 'EACCES', 'ENOTDIR', 'ELOOP', 'ENAMETOOLONG', 'EISDIR', 'ENOEXEC'];
  const kind = missing.includes(err.code) ? REFUSAL.BINARY_MISSING : REFUSAL.SETUP;
  return new XinjectRefusal(kind, `cannot start xinject: ${err.message}`, { cause: err });
}

// ---- the private directory ----------------------------------------------

// Private directories are named for the process that made them, so that a
// later start() can remove those of processes that are gone (killed, or
// ended without running their exit handlers).
const privatePrefix = () => `xinject-${process.pid}-`;
const privateName = /^xinject-(\d+)-[A-Za-z0-9]{6}$/;

// $XDG_RUNTIME_DIR when it is a directory of this user's (it is private and
// goes at logout), os.tmpdir() otherwise.
function privateBase() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  if (runtime && path.isAbsolute(runtime)) {
    try {
      const st = fs.statSync(runtime);
      if (st.isDirectory() && st.uid === process.getuid()) return runtime;
    } catch {
      // Not usable: the temporary directory instead.
    }
  }
  return path.resolve(os.tmpdir());
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

function removeStale(base) {
  let names;
  try {
    names = fs.readdirSync(base);
  } catch {
    return;
  }
  for (const name of names) {
    const m = privateName.exec(name);
    if (!m) continue;
    const pid = Number(m[1]);
    if (pid === process.pid || processAlive(pid)) continue;
    const dir = path.join(base, name);
    try {
      const st = fs.lstatSync(dir);
      if (st.isDirectory() && st.uid === process.getuid()) fs.rmSync(dir, { recursive: true, force: true });
    } catch {
      // Someone else's, or gone already.
    }
  }
}

// Starts a session. Resolves with a running Session once xinject has written
// {"ready":true}; rejects with an XinjectRefusal (see REFUSAL) otherwise, by
// which time the process has ended and its private directory is gone.
async function start(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('start() takes an options object');
  const { binary, env = process.env, display, statusTimeoutMs = 5000, maxQueuedBytes = 1 << 20, signal } = options;
  if (typeof binary !== 'string' || binary === '') throw new TypeError('binary must be the path of xinject');
  if (env === null || typeof env !== 'object') throw new TypeError('env must be an object');
  if (display !== undefined && typeof display !== 'string') throw new TypeError('display must be a string');
  if (typeof statusTimeoutMs !== 'number' || !(statusTimeoutMs > 0))
    throw new RangeError('statusTimeoutMs must be a positive number');
  if (typeof maxQueuedBytes !== 'number' || !(maxQueuedBytes >= 0))
    throw new RangeError('maxQueuedBytes must be a number of bytes');
  for (const name of ['onStderr', 'onDisplayLost'])
    if (options[name] !== undefined && typeof options[name] !== 'function')
      throw new TypeError(`${name} must be a function`);
  checkSignal(signal);
  const waits = { ...defaultWaits, ...waitsGiven(options.withdrawWaits) };
  if (signal?.aborted) throw abortError(signal);

  const childEnv = { ...env };
  if (display !== undefined) childEnv.DISPLAY = display;

  // A directory of our own (mode 0700) holds the permission file, created
  // exclusively and empty: nobody else can create, replace or remove it.
  const base = privateBase();
  removeStale(base);
  let dir;
  try {
    dir = await fs.promises.mkdtemp(path.join(base, privatePrefix()));
  } catch (err) {
    throw new XinjectRefusal(REFUSAL.SETUP, `cannot make the private directory: ${err.message}`, { cause: err });
  }
  const permissionPath = path.join(dir, 'permission');
  try {
    const handle = await fs.promises.open(permissionPath, 'wx', 0o600);
    await handle.close();
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new XinjectRefusal(REFUSAL.SETUP, `cannot create the permission file: ${err.message}`, { cause: err });
  }
  if (signal?.aborted) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw abortError(signal);
  }

  let child;
  try {
    child = spawn(binary, [permissionPath], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw spawnRefusal(err);
  }
  const session = new Session(child, dir, permissionPath, {
    waits, maxQueuedBytes, onStderr: options.onStderr, onDisplayLost: options.onDisplayLost,
  });
  return session._readStatus(statusTimeoutMs, signal);
}

// ---- finding the binary -------------------------------------------------

// Runs a candidate without arguments: a working xinject answers with the
// no-permission status line and exit status 1, before it opens any display.
function tryBinary(file, env, timeoutMs) {
  return new Promise((resolve) => {
    let out = '';
    let err = '';
    let child;
    let settled = false;
    const settle = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(linger);
      resolve(why);
    };
    let linger;
    try {
      child = spawn(file, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (e) {
      resolve(e.message);
      return;
    }
    // The bound holds even when a wrapper's own child keeps the output open
    // after the wrapper has gone: the answer is judged without waiting for it.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      child.stdout.destroy();
      child.stderr.destroy();
      settle(`no answer within ${timeoutMs} ms`);
    }, timeoutMs);
    child.stdout.setEncoding('utf8').on('data', (t) => (out += t));
    child.stderr.setEncoding('utf8').on('data', (t) => (err += t));
    child.on('error', (e) => settle(e.message));
    const judge = (code, signal) => {
      let status = null;
      try {
        status = JSON.parse(out.split('\n')[0]);
      } catch {
        // Not a status line: said below.
      }
      if (code === 1 && status?.ready === false && status.error === noPermissionMessage) {
        settle(null);
        return;
      }
      const loader = err.split('\n').find((line) => loaderFailure.test(line));
      if (loader) settle(loader);
      else if (signal) settle(`ended by ${signal}`);
      else settle(`exit status ${code} without xinject's answer${err ? `: ${err.trim().split('\n')[0]}` : ''}`);
    };
    child.on('close', judge);
    // Its output read to the end, or a little after the exit at most.
    child.on('exit', (code, signal) => {
      linger = setTimeout(() => {
        child.stdout.destroy();
        child.stderr.destroy();
        judge(code, signal);
      }, Math.min(250, timeoutMs));
    });
  });
}

// Where xinject is for this application, checked by running it. Packaged
// Electron applications (options.app.isPackaged) ship it in their resources
// directory, outside the asar archive (an asar's files cannot be executed);
// otherwise it is options.devBinary when given, or else the first one on
// PATH, /usr/bin or /usr/local/bin. options.binary names the one file to
// check in every case.
async function findBinary(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('findBinary() takes an options object');
  const { app, binary, env = process.env, timeoutMs = 5000 } = options;
  const resourcesPath = options.resourcesPath ?? process.resourcesPath;
  let candidates;
  if (binary !== undefined) {
    if (typeof binary !== 'string' || binary === '') throw new TypeError('binary must be a path');
    candidates = [binary];
  } else if (app?.isPackaged) {
    if (typeof resourcesPath !== 'string') throw new TypeError('a packaged app needs resourcesPath');
    candidates = [path.join(resourcesPath, 'xinject')];
  } else if (options.devBinary !== undefined) {
    if (typeof options.devBinary !== 'string' || options.devBinary === '')
      throw new TypeError('devBinary must be a path');
    candidates = [options.devBinary];
  } else {
    const dirs = (env.PATH ?? '').split(':').filter((d) => path.isAbsolute(d));
    candidates = [...new Set([...dirs, '/usr/bin', '/usr/local/bin'].map((d) => path.join(d, 'xinject')))];
  }
  const reasons = [];
  for (const file of candidates) {
    const absolute = path.resolve(file);
    if (absolute.split(path.sep).some((part) => part.endsWith('.asar'))) {
      reasons.push(`${absolute}: inside an asar archive, where it cannot be executed (unpack it)`);
      continue;
    }
    try {
      fs.accessSync(absolute, fs.constants.X_OK);
      if (!fs.statSync(absolute).isFile()) throw new Error('not a file');
    } catch (err) {
      if (err.code !== 'ENOENT' || candidates.length === 1)
        reasons.push(`${absolute}: ${err.code ?? err.message}`);
      continue;
    }
    const why = await tryBinary(absolute, env, timeoutMs);
    if (why === null) return absolute;
    reasons.push(`${absolute}: ${why}`);
  }
  throw new XinjectRefusal(REFUSAL.BINARY_MISSING,
    `no usable xinject: ${reasons.length ? reasons.join('; ') : `not found in ${candidates.join(', ')}`}`);
}

module.exports = {
  KEY_CODES,
  BUTTONS,
  MAX_LINE_BYTES,
  WHEEL_NOTCH,
  MAX_WHEEL,
  REFUSAL,
  XinjectRefusal,
  Session,
  isKeyCode,
  refusalKind,
  encodeEvent,
  fromDomEvent,
  start,
  findBinary,
};

// The forwarding of a page's input (xinject/browser), in a file of its own;
// it takes the checks above from these exports, so it is loaded after them.
const { forward } = require('./forward.cjs');

Session.prototype.forward = function (channel, options) {
  return forward(this, channel, options);
};
module.exports.forward = forward;
