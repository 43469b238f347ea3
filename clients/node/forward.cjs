'use strict';
// session.forward(channel): the Node end of xinject/browser. Each message the
// page module sent over a WebSocket or an Electron channel is checked and
// sent to the session; anything malformed is dropped and counted, never
// thrown into the application. Everything held is released the moment the
// channel closes, errors or ends, and when it has been quiet for stallMs
// while something is held (the page sends a heartbeat then, so quiet means
// a stalled network or a page that is gone).

const { EventEmitter } = require('node:events');

// Loaded after index.cjs has set its exports (it requires this file last).
const client = require('./index.cjs');

const modifierFlags = ['shiftKey', 'ctrlKey', 'altKey', 'metaKey'];
const lockFlags = ['capsLock', 'numLock'];

// The keys that a false modifier flag lets go of, as xinject does for key
// and button lines (AltRight is AltGr on many layouts, which browsers report
// as altKey false: it goes with its own key-up).
const keysOfModifier = {
  shiftKey: ['ShiftLeft', 'ShiftRight'],
  ctrlKey: ['ControlLeft', 'ControlRight'],
  altKey: ['AltLeft'],
  metaKey: ['MetaLeft', 'MetaRight'],
};

const defaults = Object.freeze({ stallMs: 1000, maxMessageBytes: 65536, maxWheelNotches: 100 });

class Dropped extends Error {}

function bool(message, name) {
  const v = message[name];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== 'boolean') throw new Dropped(`${name} is not a boolean`);
  return v;
}

function withFlags(out, message, names) {
  for (const name of names) {
    const v = bool(message, name);
    if (v !== undefined) out[name] = v;
  }
  return out;
}

// A message as it comes: text or bytes of JSON (a WebSocket), an object (an
// Electron channel's structured clone), or Electron's MessagePortMain event
// ({data, ports}) around either.
function decode(data, maxBytes) {
  if (data !== null && typeof data === 'object' && !ArrayBuffer.isView(data) && !(data instanceof ArrayBuffer) &&
      !Array.isArray(data) && data.type === undefined && 'data' in data)
    data = data.data;
  if (Array.isArray(data) && data.every((part) => Buffer.isBuffer(part))) data = Buffer.concat(data);
  if (data instanceof ArrayBuffer) data = Buffer.from(data);
  else if (ArrayBuffer.isView(data)) data = Buffer.from(data.buffer, data.byteOffset, data.byteLength);
  if (Buffer.isBuffer(data)) {
    if (data.length > maxBytes) throw new Dropped('message too long');
    data = data.toString('utf8');
  }
  if (typeof data === 'string') {
    if (data.length > maxBytes) throw new Dropped('message too long');
    try {
      data = JSON.parse(data);
    } catch {
      throw new Dropped('not JSON');
    }
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data)) throw new Dropped('not an object');
  return data;
}

// Listens on an EventEmitter (ws, Electron's MessagePortMain, a Node socket)
// or an EventTarget (a WHATWG WebSocket); returns what undoes it.
function listen(channel, handlers) {
  const undo = [];
  for (const [type, fn] of Object.entries(handlers)) {
    if (typeof channel.on === 'function') {
      channel.on(type, fn);
      undo.push(() => (channel.off ?? channel.removeListener).call(channel, type, fn));
    } else {
      // An EventTarget's listener gets an event; the message is its data.
      const listener = type === 'message' ? (e) => fn(e.data) : fn;
      channel.addEventListener(type, listener);
      undo.push(() => channel.removeEventListener(type, listener));
    }
  }
  return () => undo.forEach((fn) => fn());
}

class Forwarding extends EventEmitter {
  constructor(session, channel, options) {
    super();
    this.session = session;
    this.received = 0;
    this.dropped = 0;
    this.refused = 0;
    this.stalls = 0;
    this.closed = false;
    this._o = options;
    this._keys = new Set();
    this._buttons = new Set();
    this._timer = null;
    this._last = 0;
    this._done = new Promise((resolve) => {
      this._resolveDone = resolve;
    });
    this._unlisten = listen(channel, {
      message: (data) => this._message(data),
      close: () => this.close('channel closed'),
      end: () => this.close('channel ended'),
      error: () => this.close('channel error'),
    });
    this._onExit = () => this.close('session ended');
    session.once('exit', this._onExit);
    if (session.state === 'ended') this.close('session ended');
  }

  // Resolves with why forwarding stopped.
  get done() {
    return this._done;
  }

  get holding() {
    return this._keys.size + this._buttons.size > 0;
  }

  // Stops forwarding; what is held is released.
  close(reason = 'closed') {
    if (this.closed) return;
    this.closed = true;
    this._unlisten();
    this.session.off('exit', this._onExit);
    this._releaseAll();
    this.emit('close', reason);
    this._resolveDone(reason);
  }

  _releaseAll() {
    clearTimeout(this._timer);
    this._timer = null;
    if (!this.holding) return;
    this._keys.clear();
    this._buttons.clear();
    this.session.release();
  }

  _drop(reason, data) {
    this.dropped += 1;
    this.emit('drop', reason, data);
  }

  _message(data) {
    if (this.closed) return;
    this.received += 1;
    let message;
    try {
      message = decode(data, this._o.maxMessageBytes);
      this._apply(message);
    } catch (err) {
      // A session that refuses a member (a code it does not know) throws
      // TypeError or RangeError; everything else was said as Dropped.
      if (err instanceof Dropped || err instanceof TypeError || err instanceof RangeError) this._drop(err.message, data);
      else throw err;
    }
    this._watch();
  }

  // The quiet bound, counted from the latest message while anything is held.
  // When the timer comes, the channel's input that waits to be read is read
  // first (an immediate runs after the poll for input): an application whose
  // event loop was busy for longer than the bound has heartbeats waiting,
  // not a stalled page.
  _watch() {
    this._last = Date.now();
    if (!this.holding || this.closed) {
      clearTimeout(this._timer);
      this._timer = null;
      return;
    }
    if (this._timer === null) this._arm(this._o.stallMs);
  }

  _arm(ms) {
    const timer = setTimeout(() => {
      setImmediate(() => this._check(timer));
    }, ms);
    this._timer = timer;
    timer.unref?.();
  }

  _check(timer) {
    if (this._timer !== timer) return;
    this._timer = null;
    if (!this.holding || this.closed) return;
    const quiet = Date.now() - this._last;
    if (quiet < this._o.stallMs) {
      this._arm(this._o.stallMs - quiet);
      return;
    }
    this.stalls += 1;
    this._releaseAll();
    this.emit('stall');
  }

  _send(event) {
    const sent = this.session.send(event);
    if (!sent) this.refused += 1;
    return sent;
  }

  // A false modifier flag on a move lets go of what the session holds of
  // that modifier (xinject does so itself for key and button lines).
  _mendModifiers(flags) {
    for (const [name, codes] of Object.entries(keysOfModifier)) {
      if (flags[name] !== false) continue;
      for (const code of codes) {
        if (!this._keys.has(code)) continue;
        this._keys.delete(code);
        this._send({ type: 'key', code, down: false });
      }
    }
  }

  _apply(m) {
    switch (m.type) {
      case 'heartbeat':
        return;
      case 'move': {
        const flags = withFlags({}, m, modifierFlags);
        this._send({ type: 'move', x: m.x, y: m.y });
        this._mendModifiers(flags);
        return;
      }
      case 'button': {
        const down = bool(m, 'down') ?? false;
        const event = withFlags({ type: 'button', button: m.button, down }, m, modifierFlags);
        if (this._send(event)) {
          if (down) this._buttons.add(m.button);
          else this._buttons.delete(m.button);
        }
        for (const name of modifierFlags) if (event[name] === false) keysOfModifier[name].forEach((c) => this._keys.delete(c));
        return;
      }
      case 'key': {
        const down = bool(m, 'down') ?? false;
        const names = down ? ['repeat', ...modifierFlags, ...lockFlags] : modifierFlags;
        const event = withFlags({ type: 'key', code: m.code, down }, m, names);
        if (!client.isKeyCode(m.code)) throw new Dropped(`unknown key code ${JSON.stringify(m.code)}`);
        for (const name of modifierFlags)
          if (event[name] === false) keysOfModifier[name].forEach((c) => c !== m.code && this._keys.delete(c));
        if (this._send(event)) {
          if (down) this._keys.add(m.code);
          else this._keys.delete(m.code);
        }
        return;
      }
      case 'wheel': {
        const dx = m.dx ?? 0;
        const dy = m.dy ?? 0;
        if (typeof dx !== 'number' || typeof dy !== 'number' || !Number.isFinite(dx) || !Number.isFinite(dy))
          throw new Dropped('wheel distances are not finite numbers');
        // A long scroll from a page of another making is split, up to a bound.
        const limit = this._o.maxWheelNotches * client.WHEEL_NOTCH;
        let x = Math.max(-limit, Math.min(limit, dx));
        let y = Math.max(-limit, Math.min(limit, dy));
        do {
          const cx = Math.max(-client.MAX_WHEEL, Math.min(client.MAX_WHEEL, x));
          const cy = Math.max(-client.MAX_WHEEL, Math.min(client.MAX_WHEEL, y));
          this._send({ type: 'wheel', dx: cx, dy: cy });
          x -= cx;
          y -= cy;
        } while (x !== 0 || y !== 0);
        return;
      }
      case 'text':
        if (typeof this.session.text !== 'function') throw new Dropped('this client does not type text');
        if (typeof m.text !== 'string') throw new Dropped('text is not a string');
        if (!this.session.text(m.text)) this.refused += 1;
        return;
      case 'release':
        this._keys.clear();
        this._buttons.clear();
        this.session.release();
        return;
      default:
        throw new Dropped(`unknown message type ${JSON.stringify(m.type)}`);
    }
  }
}

function checkOptions(options) {
  if (options === null || typeof options !== 'object') throw new TypeError('the options are an object');
  const o = { ...defaults };
  for (const name of Object.keys(defaults)) {
    if (options[name] === undefined) continue;
    if (typeof options[name] !== 'number' || !(options[name] > 0))
      throw new RangeError(`${name} must be a positive number, not ${options[name]}`);
    o[name] = options[name];
  }
  return o;
}

function forward(session, channel, options = {}) {
  if (channel === null || typeof channel !== 'object' ||
      (typeof channel.on !== 'function' && typeof channel.addEventListener !== 'function'))
    throw new TypeError('a channel is an EventEmitter or an EventTarget');
  return new Forwarding(session, channel, checkOptions(options));
}

module.exports = { forward, Forwarding };
