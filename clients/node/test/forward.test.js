// session.forward(channel) against a recording session and channels of
// each kind it takes: what each message becomes, what is dropped (and that
// nothing is thrown into the application), and the release on every way a
// channel ends or goes quiet. The browser tests run it for real.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import net from 'node:net';

import client from '../index.cjs';

const { forward } = client;

// A session that checks and records what it is sent, as the real one does
// up to the pipe.
class RecordingSession extends EventEmitter {
  constructor({ text = false } = {}) {
    super();
    this.state = 'running';
    this.lines = [];
    if (text) this.text = (t) => this.lines.push(JSON.stringify({ type: 'text', text: t })) > 0;
  }

  send(event) {
    this.lines.push(client.encodeEvent(event));
    return true;
  }

  release() {
    return this.send({ type: 'release' });
  }

  take() {
    return this.lines.splice(0).map((l) => JSON.parse(l));
  }
}

function forwarding(options, sessionOptions) {
  const session = new RecordingSession(sessionOptions);
  const channel = new EventEmitter();
  const f = client.forward(session, channel, options);
  const say = (m) => channel.emit('message', typeof m === 'string' ? m : JSON.stringify(m));
  return { session, channel, f, say };
}

const keyDown = { type: 'key', code: 'KeyW', down: true, repeat: false, shiftKey: true, capsLock: false };

test('each message becomes its event; flags go where xinject uses them', () => {
  const { session, f, say } = forwarding();
  const cases = [
    [{ type: 'move', x: 10, y: 20, shiftKey: true, capsLock: true }, [{ type: 'move', x: 10, y: 20 }]],
    [{ type: 'button', button: 2, down: true, ctrlKey: false, capsLock: true },
      [{ type: 'button', button: 2, down: true, ctrlKey: false }]],
    [keyDown, [{ type: 'key', code: 'KeyW', down: true, repeat: false, shiftKey: true, capsLock: false }]],
    [{ type: 'key', code: 'KeyW', down: false, repeat: false, capsLock: true }, [{ type: 'key', code: 'KeyW', down: false }]],
    // Split to xinject's 500 units an event, bounded at 100 notches.
    [{ type: 'wheel', dx: 0, dy: 1300 }, [{ type: 'wheel', dx: 0, dy: 500 }, { type: 'wheel', dx: 0, dy: 500 },
      { type: 'wheel', dx: 0, dy: 300 }]],
    [{ type: 'wheel', dy: -1e9 }, Array.from({ length: 8 }, () => ({ type: 'wheel', dx: 0, dy: -500 }))],
    [{ type: 'heartbeat' }, []],
    [{ type: 'release' }, [{ type: 'release' }]],
  ];
  for (const [message, expected] of cases) {
    say(message);
    assert.deepEqual(session.take(), expected, JSON.stringify(message));
  }
  assert.equal(f.dropped, 0);
  assert.equal(f.received, cases.length);
});

test('anything malformed is dropped and counted, never thrown', () => {
  const { session, f, channel, say } = forwarding({ maxMessageBytes: 100 });
  const reasons = [];
  f.on('drop', (reason) => reasons.push(reason));
  const bad = [
    'not json', '[1,2]', 'null', '"move"', JSON.stringify({ type: 'move', x: 'a', y: 1 }),
    JSON.stringify({ type: 'move', x: 1e9, y: 1 }), JSON.stringify({ type: 'button', button: 7, down: true }),
    JSON.stringify({ type: 'button', button: 0, down: 1 }), JSON.stringify({ type: 'key', code: 'keya', down: true }),
    JSON.stringify({ type: 'key', code: 'KeyA', down: true, shiftKey: 'yes' }),
    JSON.stringify({ type: 'wheel', dy: 'x' }), JSON.stringify({ type: 'text', text: 'hi' }),
    JSON.stringify({ type: 'nope' }), JSON.stringify({ type: '__proto__' }), 'x'.repeat(101),
  ];
  for (const m of bad) say(m);
  channel.emit('message', Buffer.from('{"type":"move","x":1,'));
  channel.emit('message', 42);
  assert.equal(f.dropped, bad.length + 2, reasons.join('\n'));
  assert.deepEqual(session.take(), []);
  assert.equal(f.closed, false);
});

test('messages as text, bytes, objects and MessagePortMain events; an EventTarget channel', () => {
  const session = new RecordingSession();
  const target = new EventTarget();
  const f = client.forward(session, target);
  const move = { type: 'move', x: 1, y: 2 };
  const event = (data) => Object.assign(new Event('message'), { data });
  target.dispatchEvent(event(JSON.stringify(move)));
  target.dispatchEvent(event(new TextEncoder().encode(JSON.stringify(move)).buffer));
  target.dispatchEvent(event(move));
  target.dispatchEvent(event({ data: JSON.stringify(move), ports: [] }));
  assert.deepEqual(session.take(), [move, move, move, move]);
  target.dispatchEvent(new Event('close'));
  assert.equal(f.closed, true);
  target.dispatchEvent(event(move));
  assert.deepEqual(session.take(), []);
});

for (const way of ['close', 'end', 'error']) {
  test(`a channel's ${way} releases what is held, at once, and ends the forwarding`, async () => {
    const { session, channel, f, say } = forwarding();
    say(keyDown);
    say({ type: 'button', button: 0, down: true });
    session.take();
    channel.emit(way, new Error('cut'));
    assert.deepEqual(session.take(), [{ type: 'release' }]);
    assert.equal(await f.done, `channel ${way === 'close' ? 'closed' : way === 'end' ? 'ended' : 'error'}`);
    say(keyDown);
    assert.deepEqual(session.take(), []);
  });
}

test('quiet while holding: released after the bound; heartbeats and nothing held keep it from firing', async () => {
  const { session, f, say } = forwarding({ stallMs: 150 });
  // Nothing held: quiet is no stall.
  say({ type: 'move', x: 1, y: 1 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(f.stalls, 0);

  say(keyDown);
  for (let i = 0; i < 6; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    say({ type: 'heartbeat' });
  }
  assert.equal(f.stalls, 0);
  session.take();
  // (The bound's timer does not keep a process alive by itself.)
  const alive = setTimeout(() => {}, 5000);
  await new Promise((resolve) => f.once('stall', resolve));
  clearTimeout(alive);
  assert.deepEqual(session.take(), [{ type: 'release' }]);
  // The connection is still there: what comes next is forwarded.
  say({ type: 'key', code: 'KeyW', down: false });
  assert.equal(session.take().length, 1);
  assert.equal(f.closed, false);
  f.close();
});

test('an event loop busy past the bound is no stall while a heartbeat waits to be read', async () => {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const accepted = new Promise((resolve) => server.once('connection', resolve));
  const client = net.connect(server.address().port, '127.0.0.1');
  const socket = await accepted;
  const channel = new EventEmitter();
  socket.setEncoding('utf8').on('data', (text) => text.split('\n').filter(Boolean).forEach((m) => channel.emit('message', m)));
  const session = new RecordingSession();
  const f = forward(session, channel, { stallMs: 100 });
  const arrived = new Promise((resolve) => channel.once('message', resolve));
  client.write(JSON.stringify(keyDown) + '\n');
  await arrived;
  // The page's heartbeat is in the socket while the application is busy for
  // three times the bound.
  client.write('{"type":"heartbeat"}\n');
  const until = Date.now() + 300;
  while (Date.now() < until);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(f.stalls, 0);
  // And quiet afterwards is a stall.
  await new Promise((resolve) => f.once('stall', resolve));
  f.close();
  client.destroy();
  socket.destroy();
  await new Promise((resolve) => server.close(resolve));
});

test('a false modifier flag on a move lets go of that modifier (not AltRight); a release forgets all', () => {
  const { session, say } = forwarding();
  for (const code of ['ShiftLeft', 'ShiftRight', 'AltRight', 'AltLeft']) say({ type: 'key', code, down: true });
  session.take();
  say({ type: 'move', x: 5, y: 5, shiftKey: false, altKey: false, ctrlKey: false });
  assert.deepEqual(session.take(), [
    { type: 'move', x: 5, y: 5 },
    { type: 'key', code: 'ShiftLeft', down: false },
    { type: 'key', code: 'ShiftRight', down: false },
    { type: 'key', code: 'AltLeft', down: false },
  ]);
  say({ type: 'move', x: 6, y: 6, shiftKey: false });
  assert.deepEqual(session.take(), [{ type: 'move', x: 6, y: 6 }]);
  say({ type: 'release' });
  say({ type: 'move', x: 7, y: 7, altKey: false });
  assert.deepEqual(session.take(), [{ type: 'release' }, { type: 'move', x: 7, y: 7 }]);
});

test('text goes to session.text where the client has it', () => {
  const { session, f, say } = forwarding({}, { text: true });
  say({ type: 'text', text: 'héllo' });
  assert.deepEqual(session.take(), [{ type: 'text', text: 'héllo' }]);
  say({ type: 'text', text: 5 });
  assert.equal(f.dropped, 1);
});

test('the session ending ends the forwarding; wrong channels and options throw at once', async () => {
  const { session, f } = forwarding();
  session.state = 'ended';
  session.emit('exit', { code: 0 });
  assert.equal(await f.done, 'session ended');
  assert.throws(() => client.forward(new RecordingSession(), {}), TypeError);
  assert.throws(() => client.forward(new RecordingSession(), new EventEmitter(), { stallMs: 0 }), RangeError);
  assert.equal(typeof client.Session.prototype.forward, 'function');
});
