// A Node.js client for xinject: starts it on a private permission file, reads
// its status line, streams checked events to it and withdraws in steps.
//
// Everything xinject would drop without a word (a NaN that JSON turns into
// null, an unknown key code, a button outside 0-4, a line over 4095 bytes) is
// refused here with a thrown TypeError or RangeError before a byte is written.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// The W3C KeyboardEvent.code names that xinject knows, in the order of its
// own table (src/input_linux.cc). Any other code does nothing there.
export const KEY_CODES = Object.freeze([
  'Escape', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8',
  'Digit9', 'Digit0', 'Minus', 'Equal', 'Backspace', 'Tab', 'KeyQ', 'KeyW', 'KeyE', 'KeyR',
  'KeyT', 'KeyY', 'KeyU', 'KeyI', 'KeyO', 'KeyP', 'BracketLeft', 'BracketRight', 'Enter',
  'ControlLeft', 'KeyA', 'KeyS', 'KeyD', 'KeyF', 'KeyG', 'KeyH', 'KeyJ', 'KeyK', 'KeyL',
  'Semicolon', 'Quote', 'Backquote', 'ShiftLeft', 'Backslash', 'KeyZ', 'KeyX', 'KeyC', 'KeyV',
  'KeyB', 'KeyN', 'KeyM', 'Comma', 'Period', 'Slash', 'ShiftRight', 'NumpadMultiply',
  'AltLeft', 'Space', 'CapsLock', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10',
  'NumLock', 'ScrollLock', 'Numpad7', 'Numpad8', 'Numpad9', 'NumpadSubtract', 'Numpad4',
  'Numpad5', 'Numpad6', 'NumpadAdd', 'Numpad1', 'Numpad2', 'Numpad3', 'Numpad0',
  'NumpadDecimal', 'IntlBackslash', 'F11', 'F12', 'IntlRo', 'IntlYen', 'NumpadEnter',
  'ControlRight', 'NumpadDivide', 'PrintScreen', 'AltRight', 'Home', 'ArrowUp', 'PageUp',
  'ArrowLeft', 'ArrowRight', 'End', 'ArrowDown', 'PageDown', 'Insert', 'Delete', 'NumpadEqual',
  'Pause', 'MetaLeft', 'MetaRight', 'ContextMenu', 'F13', 'F14', 'F15', 'F16', 'F17', 'F18',
  'F19', 'F20', 'F21', 'F22', 'F23', 'F24',
]);
const knownCodes = new Set(KEY_CODES);

// Button indexes as xinject numbers them (X buttons 1, 2, 3, 8, 9).
export const BUTTONS = Object.freeze({ primary: 0, middle: 1, secondary: 2, back: 3, forward: 4 });

// The longest event line xinject reads, in UTF-8 bytes without the newline.
// A longer one ends its session.
export const MAX_LINE_BYTES = 4095;

// Wheel units to one notch.
export const WHEEL_NOTCH = 40;

export const REFUSAL = Object.freeze({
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

export function refusalKind(message) {
  for (const [prefix, kind] of refusalPrefixes) if (message.startsWith(prefix)) return kind;
  return REFUSAL.UNKNOWN;
}

// The line xinject writes on standard error when the display connection is
// lost mid-session: the prefix, then DISPLAY in double quotes.
const lostPrefix = 'X11 ekran bağlantısı koptu: ';

export class XinjectRefusal extends Error {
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

// ---- events -------------------------------------------------------------

// Member names that xinject reads, compared without letter case: an extra
// member spelled like one of them ("X", "Down") would overwrite the field.
const fieldNames = new Set(['type', 'x', 'y', 'button', 'down', 'dx', 'dy', 'code']);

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

// xinject limits each axis to -500..500 per event and drops the rest; a
// longer scroll is several events (what does not make a notch carries over).
export const MAX_WHEEL = 500;

function wheelDistance(value, name) {
  if (value === undefined) return 0;
  finite(value, name);
  if (Math.abs(value) > MAX_WHEEL)
    throw new RangeError(`${name} ${value} is beyond ${MAX_WHEEL} in one event (xinject would cut it); split it`);
  return value;
}

const encoders = {
  move: (e) => ({ type: 'move', x: coordinate(e.x, 'x'), y: coordinate(e.y, 'y') }),
  button: (e) => ({ type: 'button', button: buttonIndex(e.button), down: pressed(e.down) }),
  wheel: (e) => ({ type: 'wheel', dx: wheelDistance(e.dx, 'dx'), dy: wheelDistance(e.dy, 'dy') }),
  key: (e) => ({ type: 'key', code: keyCode(e.code), down: pressed(e.down) }),
  release: () => ({ type: 'release' }),
};

// The protocol line for one event, without its newline. Throws TypeError or
// RangeError for anything xinject would drop or apply otherwise than meant.
// Members other than xinject's fields are passed on (xinject ignores them).
export function encodeEvent(event) {
  if (event === null || typeof event !== 'object' || Array.isArray(event))
    throw new TypeError('an event is an object');
  const encode = Object.hasOwn(encoders, event.type) ? encoders[event.type] : undefined;
  if (!encode) throw new TypeError(`unknown event type ${JSON.stringify(event.type)}`);
  const out = encode(event);
  for (const name of Object.keys(event)) {
    if (Object.hasOwn(out, name)) continue;
    if (fieldNames.has(name.toLowerCase()))
      throw new TypeError(`member ${JSON.stringify(name)} is not one of a ${event.type} event's fields`);
    out[name] = event[name];
  }
  const line = JSON.stringify(out);
  const bytes = Buffer.byteLength(line, 'utf8');
  if (bytes > MAX_LINE_BYTES)
    throw new RangeError(`event line of ${bytes} bytes is over the limit of ${MAX_LINE_BYTES}`);
  return line;
}

// ---- the session --------------------------------------------------------

const defaultWaits = Object.freeze({ permissionMs: 1000, stdinMs: 1000, sigtermMs: 1000 });

function waitsFrom(given, base) {
  const out = { ...base };
  if (given === undefined) return out;
  if (given === null || typeof given !== 'object') throw new TypeError('withdrawal waits are an object');
  for (const name of Object.keys(defaultWaits)) {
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
// with it: xinject notices within 25 ms, releases and exits.
function removeLeftovers() {
  for (const s of live) s._removeFiles();
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms).unref());
}

export class Session extends EventEmitter {
  constructor(child, dir, permissionPath, o) {
    super();
    this.permissionPath = permissionPath;
    this.inputError = null;
    this._child = child;
    this._dir = dir;
    this._waits = o.waits;
    this._maxQueued = o.maxQueuedBytes;
    this._onStderr = o.onStderr;
    this._onDisplayLost = o.onDisplayLost;
    this._state = 'starting';
    this._step = null;
    this._withdrawal = null;
    this._end = null;
    this._queue = [];
    this._queuedBytes = 0;
    this._waitingDrain = false;
    this._inputClosed = false;
    this._drainWaiters = [];
    this._stderrLines = [];
    this._ran = false;
    this._stderrRest = '';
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

  // 'starting', 'running', 'withdrawing' or 'ended'.
  get state() {
    return this._state;
  }

  // Bytes accepted but not yet taken by the pipe.
  get queuedBytes() {
    return this._queuedBytes + (this._child.stdin.writableLength ?? 0);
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
    const down = encodeEvent({ type: 'key', code, down: true });
    const up = encodeEvent({ type: 'key', code, down: false });
    return this._enqueue(down + '\n' + up + '\n');
  }

  release() {
    return this.send({ type: 'release' });
  }

  // Checks and sends one event. Throws for an event xinject would not apply
  // as meant. Returns true when the line was written or queued behind a full
  // pipe, false when it was not sent: the session is withdrawing or over,
  // its input is closed, or the queue holds maxQueuedBytes already.
  send(event) {
    return this._enqueue(encodeEvent(event) + '\n');
  }

  // Resolves true once everything accepted has been handed to the pipe, false
  // when the session's input closed first.
  drain() {
    if (!this._acceptsInput()) return Promise.resolve(false);
    if (!this._waitingDrain) return Promise.resolve(true);
    return new Promise((resolve) => this._drainWaiters.push(resolve));
  }

  // Ends the session in escalating steps, each given its wait to end it:
  // delete the permission file (xinject releases what it holds and exits 0
  // within 25 ms), close its input, SIGTERM, SIGKILL. Resolves with how it
  // ended; the same promise for every call.
  withdraw(waits) {
    if (!this._withdrawal) this._withdrawal = this._escalate(waitsFrom(waits, this._waits));
    return this._withdrawal;
  }

  async _escalate(waits) {
    if (this._end) return this._end;
    this._state = 'withdrawing';
    this._dropQueue();
    const steps = [
      ['permission', waits.permissionMs, () => this._removePermission()],
      // destroy(), not end(): the descriptor closes at once, also when a
      // full pipe still holds what end() would wait to write.
      ['stdin', waits.stdinMs, () => this._child.stdin.destroy()],
      ['sigterm', waits.sigtermMs, () => this._child.kill('SIGTERM')],
    ];
    for (const [step, ms, act] of steps) {
      this._step = step;
      act();
      if (await this._exitWithin(ms)) return this._end;
    }
    this._step = 'sigkill';
    this._child.kill('SIGKILL');
    return this.exited;
  }

  async _exitWithin(ms) {
    if (this._end) return true;
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), ms);
    });
    const done = await Promise.race([this.exited.then(() => true), timeout]);
    clearTimeout(timer);
    return done;
  }

  _acceptsInput() {
    return this._state === 'running' && !this._inputClosed;
  }

  _enqueue(data) {
    if (!this._acceptsInput()) return false;
    if (this._waitingDrain) {
      const bytes = Buffer.byteLength(data, 'utf8');
      if (this._queuedBytes + bytes > this._maxQueued) return false;
      this._queue.push(data);
      this._queuedBytes += bytes;
      return true;
    }
    if (!this._child.stdin.write(data)) this._waitingDrain = true;
    return true;
  }

  _flush() {
    if (!this._acceptsInput()) return;
    this._waitingDrain = false;
    if (this._queue.length > 0) {
      const data = this._queue.join('');
      this._queue = [];
      this._queuedBytes = 0;
      if (!this._child.stdin.write(data)) {
        this._waitingDrain = true;
        return;
      }
    }
    this._settleDrain(true);
  }

  _settleDrain(value) {
    const waiters = this._drainWaiters;
    this._drainWaiters = [];
    for (const resolve of waiters) resolve(value);
  }

  _dropQueue() {
    this._queue = [];
    this._queuedBytes = 0;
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
      // Nothing more to do about a directory that will not go.
    }
  }

  _finish(code, signal) {
    if (this._end) return;
    this._end = { code, signal, step: this._step, withdrawn: this._step !== null };
    this._state = 'ended';
    live.delete(this);
    this._removeFiles();
    this._closeInput();
    this._resolveExited(this._end);
    this.emit('exit', this._end);
  }

  // Reads the one status line. Resolves when xinject is ready; otherwise
  // rejects with an XinjectRefusal once the process has ended.
  _readStatus(timeoutMs) {
    const child = this._child;
    return new Promise((resolve, reject) => {
      this._failStatus = (refusal) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        // Whatever is still running after a refusal is told to go.
        const stop = setTimeout(() => child.kill('SIGKILL'), refusal.kind === REFUSAL.NO_STATUS ? 250 : 2000);
        // The refusal carries all of standard error; a descendant that
        // keeps the pipe open is not waited for long.
        const stderrDone = this.exited.then(() => Promise.race([this._stderrDone, delay(500)]));
        Promise.all([this.exited, stderrDone]).then(([end]) => {
          clearTimeout(stop);
          refusal.exitCode = end.code;
          refusal.signal = end.signal;
          refusal.stderr = this._stderrLines;
          reject(refusal);
        });
      };
      let settled = false;
      let chunks = [];
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        this._failStatus(new XinjectRefusal(REFUSAL.NO_STATUS,
          `xinject wrote no status line within ${timeoutMs} ms`));
      }, timeoutMs);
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
          settled = true;
          clearTimeout(timer);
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
  const missing = ['ENOENT', 'EACCES', 'ENOTDIR', 'ELOOP', 'ENAMETOOLONG', 'EISDIR'];
  const kind = missing.includes(err.code) ? REFUSAL.BINARY_MISSING : REFUSAL.SETUP;
  return new XinjectRefusal(kind, `cannot start xinject: ${err.message}`, { cause: err });
}

// Starts a session. Resolves with a running Session once xinject has written
// {"ready":true}; rejects with an XinjectRefusal (see REFUSAL) otherwise, by
// which time the process has ended and its private directory is gone.
export async function start(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('start() takes an options object');
  const { binary, env = process.env, display, statusTimeoutMs = 5000, maxQueuedBytes = 1 << 20 } = options;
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
  const waits = waitsFrom(options.withdrawWaits, defaultWaits);

  const childEnv = { ...env };
  if (display !== undefined) childEnv.DISPLAY = display;

  // A directory of our own (mode 0700) holds the permission file, created
  // exclusively and empty: nobody else can create, replace or remove it.
  const dir = await fs.promises.mkdtemp(path.join(path.resolve(os.tmpdir()), 'xinject-'));
  const permissionPath = path.join(dir, 'permission');
  try {
    const handle = await fs.promises.open(permissionPath, 'wx', 0o600);
    await handle.close();
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw new XinjectRefusal(REFUSAL.SETUP, `cannot create the permission file: ${err.message}`, { cause: err });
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
  return session._readStatus(statusTimeoutMs);
}
