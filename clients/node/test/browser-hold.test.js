// Held input from a real browser page over a connection that stays open:
// a stalled connection releases after the quiet bound, while a page that
// keeps its heartbeat keeps what it holds; the browser's own key repeats;
// a modifier whose key-up never came, mended by the next move.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startExample, startProxyFor, holdInput, released, screenBox, until } from './browser-fixture.js';

let ex;
before(async () => {
  ex = await startExample();
});
after(async () => {
  await ex?.stop();
});

test('a stalled connection: everything released after the quiet bound', async () => {
  const page = await ex.open();
  try {
    await holdInput(ex, page);
    ex.proxy.stall();
    const lines = await released(ex);
    for (const line of ['ButtonRelease 1', 'KeyRelease 50 Shift_L', 'KeyRelease 25 w'])
      assert.ok(lines.includes(line), `${line} missing:\n${lines.join('\n')}`);
  } finally {
    await page.close();
    await ex.proxy.close();
  }
});

test('held with its heartbeat going, input stays held past the quiet bound', async () => {
  // A proxy of its own: the last test stalled the first one for good.
  ex.proxy = await startProxyFor(ex.server.port);
  const page = await ex.open();
  try {
    await holdInput(ex, page);
    // Three times the bound (1 s).
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.deepEqual((await ex.observer.take()).filter((l) => /Release/.test(l)), []);
    await page.key('keyUp', 'KeyW', { key: 'W', windowsVirtualKeyCode: 87, modifiers: 8 });
    const lines = await until(ex.observer, /^KeyRelease 25 /);
    assert.deepEqual(lines.filter((l) => /Release/.test(l)), ['KeyRelease 25 w']);
  } finally {
    await page.close();
    // W is up already: waiting for its release too would wait out the
    // whole deadline.
    await released(ex, 10000, ['ButtonRelease 1', 'KeyRelease 50 Shift_L']);
  }
});

test("the browser's key repeats are typed as repeats, and a lost Shift key-up is mended by a move", async () => {
  const page = await ex.open();
  try {
    const b = await screenBox(page);
    await page.mouse('mousePressed', b.left + 10, b.top + 10, { button: 'left', buttons: 1, clickCount: 1 });
    await page.mouse('mouseReleased', b.left + 10, b.top + 10, { button: 'left', buttons: 0, clickCount: 1 });
    await page.key('keyDown', 'KeyA', { key: 'a', text: 'a', windowsVirtualKeyCode: 65 });
    for (let i = 0; i < 3; ++i)
      await page.key('keyDown', 'KeyA', { key: 'a', text: 'a', windowsVirtualKeyCode: 65, autoRepeat: true });
    await page.key('keyUp', 'KeyA', { key: 'a', windowsVirtualKeyCode: 65 });
    let lines = await until(ex.observer, /^KeyRelease 38 a$/);
    for (let wait = 0; lines.filter((l) => l === 'KeyRelease 38 a').length < 4 && wait < 50; ++wait)
      lines.push(...(await ex.observer.take()));
    assert.deepEqual(lines.filter((l) => l.startsWith('Key')),
      ['KeyPress 38 a', 'KeyRelease 38 a', 'KeyPress 38 a', 'KeyRelease 38 a', 'KeyPress 38 a', 'KeyRelease 38 a',
        'KeyPress 38 a', 'KeyRelease 38 a']);

    // Shift down, its key-up lost (the user let go of it in another window):
    // the next move says shiftKey false.
    await page.key('rawKeyDown', 'ShiftLeft', { key: 'Shift', windowsVirtualKeyCode: 16, modifiers: 8 });
    await until(ex.observer, /^KeyPress 50 /);
    await page.mouse('mouseMoved', b.left + 100, b.top + 100, { modifiers: 0 });
    lines = await until(ex.observer, /^KeyRelease 50 /);
    assert.ok(lines.includes('KeyRelease 50 Shift_L'), lines.join('\n'));
  } finally {
    await page.close();
  }
});

// What the page sends for text: the messages themselves, as they leave it
// (typing them is xinject's text event, tested on its own).
test('text input and an IME commit go as text; a key press is not sent a second time as text', async () => {
  const page = await ex.open();
  try {
    await page.evaluate(`(() => {
      const socket = window.xinjectExample.socket;
      const send = socket.send.bind(socket);
      window.sentMessages = [];
      socket.send = (m) => { sentMessages.push(JSON.parse(m)); send(m); };
    })()`);
    const b = await screenBox(page);
    await page.mouse('mousePressed', b.left + 10, b.top + 10, { button: 'left', buttons: 1, clickCount: 1 });
    await page.mouse('mouseReleased', b.left + 10, b.top + 10, { button: 'left', buttons: 0, clickCount: 1 });
    // A key with text: the key goes, its text (a beforeinput) does not.
    await page.key('keyDown', 'KeyA', { key: 'a', text: 'a', windowsVirtualKeyCode: 65 });
    await page.key('keyUp', 'KeyA', { key: 'a', windowsVirtualKeyCode: 65 });
    // Text inserted without a key (a paste, an on-screen keyboard), then an
    // input method's composition and its commit.
    await page.send('Input.insertText', { text: 'hé' });
    await page.send('Input.imeSetComposition', { text: 'k', selectionStart: 1, selectionEnd: 1 });
    await page.send('Input.imeSetComposition', { text: '확', selectionStart: 1, selectionEnd: 1 });
    await page.send('Input.insertText', { text: '확' });
    await page.waitFor('window.sentMessages.filter((m) => m.type === "text").length >= 2');
    const sent = await page.evaluate('window.sentMessages.filter((m) => m.type === "key" || m.type === "text")');
    assert.deepEqual(sent.map((m) => (m.type === 'key' ? `${m.code} ${m.down}` : m.text)),
      ['KeyA true', 'KeyA false', 'hé', '확']);
    assert.equal(await page.evaluate(`document.activeElement.value`), '');
  } finally {
    await page.close();
  }
});
