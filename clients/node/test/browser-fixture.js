// What the browser tests run: a private Xvfb with the observer on it, the
// example server (examples/browser) serving that display, a proxy of the
// test's own in front of it (to cut or stall the connection: the browser's
// own network emulation leaves an open WebSocket working), and headless
// Chromium on a fresh profile.

import net from 'node:net';

import { required, startXvfb, startObserver } from './fixture.js';
import { startBrowser } from './browser-driver.js';
import { launch } from '../../../examples/browser/launch.mjs';

// A TCP proxy: everything through it can be cut (both sides destroyed at
// once, as a dropped network would) or stalled (nothing more is passed on,
// the connections stay open).
export function startProxyFor(port) {
  const pairs = new Set();
  let stalled = false;
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    const pair = { client, upstream };
    pairs.add(pair);
    const pass = (from, to) => from.on('data', (data) => {
      if (!stalled) to.write(data);
    });
    pass(client, upstream);
    pass(upstream, client);
    const gone = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const s of [client, upstream]) {
      s.on('error', gone);
      s.on('close', gone);
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/`,
    cut() {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
    },
    stall() {
      stalled = true;
    },
    close: () => new Promise((done) => {
      for (const { client, upstream } of pairs) {
        client.destroy();
        upstream.destroy();
      }
      server.close(done);
    }),
  })));
}

// Everything a browser test needs, started together; stop() ends it all.
export async function startExample({ serverEnv = {} } = {}) {
  // What has started so far is stopped again if a later part fails, so that
  // the test fails instead of waiting on a server left running.
  const started = [];
  const step = async (start, stop) => {
    const part = await start();
    started.unshift(() => stop(part));
    return part;
  };
  let xvfb, observer, server, proxy, browser;
  try {
    xvfb = await step(() => startXvfb(), (x) => x.stop());
    observer = await step(() => startObserver(xvfb), (o) => o.close());
    server = await step(() => launch({ ...process.env, DISPLAY: xvfb.display, XINJECT: required('XINJECT_BINARY'),
      PORT: '0', ...serverEnv }), (s) => s.stop());
    proxy = await step(() => startProxyFor(server.port), (p) => p.close());
    browser = await startBrowser();
  } catch (err) {
    for (const stop of started) await Promise.resolve().then(stop).catch(() => {});
    throw err;
  }
  const example = {
    xvfb, observer, server, proxy, browser,
    // The example page, through the proxy, at a device pixel ratio and with
    // the picture fitted into a box of box[0] x box[1] CSS pixels; resolves
    // once its module is attached. One picture of the screen only: no test
    // looks at what it shows, and refreshing it four times a second kept
    // the server, the browser and Xvfb busy all through every test.
    async open({ dpr = 1, box = [800, 450] } = {}) {
      const page = await browser.open(`${example.proxy.url}?box=${box[0]}x${box[1]}&refresh=none`,
        { deviceScaleFactor: dpr });
      await page.waitFor('window.xinjectExample?.ready && window.xinjectExample.frames > 0');
      await observer.take();
      return page;
    },
    async stop() {
      await browser.stop();
      await example.proxy.close();
      await server.stop();
      await observer.close();
      await xvfb.stop();
    },
  };
  return example;
}

// Xvfb's screen (test/fixture.js).
export const W = 1024;
export const H = 768;

// Where a remote pixel's centre is drawn when the picture is fitted into
// the box with object-fit contain and centred (the example page's style).
export function containPoint(box, rx, ry) {
  const s = Math.min(box.width / W, box.height / H);
  const left = box.left + (box.width - W * s) / 2;
  const top = box.top + (box.height - H * s) / 2;
  return [left + (rx + 0.5) * s, top + (ry + 0.5) * s];
}

// The box of the picture's element in CSS pixels of the viewport.
export function screenBox(page) {
  return page.evaluate(`(() => {
    const r = document.getElementById('screen').getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  })()`);
}

export const CDP_BUTTONS = { left: 1, right: 2, middle: 4, back: 8, forward: 16 };

// A press and a release at (x, y), as a real mouse would send them.
export async function click(page, x, y, button = 'left') {
  await page.mouse('mouseMoved', x, y);
  await page.mouse('mousePressed', x, y, { button, buttons: CDP_BUTTONS[button], clickCount: 1 });
  await page.mouse('mouseReleased', x, y, { button, buttons: 0, clickCount: 1 });
}

// Observer lines of one kind, as numbers after the name.
export function only(lines, name) {
  return lines.filter((l) => l.startsWith(name + ' ')).map((l) => l.slice(name.length + 1));
}

// Takes observer lines until one matches (or the deadline passes); returns all taken.
export async function until(observer, pattern, timeoutMs = 10000) {
  const lines = [];
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    lines.push(...(await observer.take()));
    if (lines.some((l) => pattern.test(l)) || Date.now() > deadline) return lines;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Shift and W held from the keyboard, the primary button from a press on
// the picture; resolves once the X server has all three down.
export async function holdInput(ex, page) {
  const b = await screenBox(page);
  const x = b.left + b.width / 2;
  const y = b.top + b.height / 2;
  await page.mouse('mouseMoved', x, y);
  await page.mouse('mousePressed', x, y, { button: 'left', buttons: 1, clickCount: 1 });
  await page.key('rawKeyDown', 'ShiftLeft', { key: 'Shift', windowsVirtualKeyCode: 16, modifiers: 8 });
  await page.key('keyDown', 'KeyW', { key: 'W', text: 'W', windowsVirtualKeyCode: 87, modifiers: 8 });
  const lines = await until(ex.observer, /^KeyPress 25 /);
  const presses = lines.filter((l) => /^(KeyPress|ButtonPress)/.test(l));
  if (presses.join(',') !== 'ButtonPress 1,KeyPress 50 Shift_L,KeyPress 25 w')
    throw new Error(`input was not held as meant:\n${lines.join('\n')}`);
}

// Resolves with the lines up to the release of everything holdInput held
// (or the deadline); of what is still held, where the test released some
// of it already.
export async function released(ex, timeoutMs = 10000,
  releases = ['ButtonRelease 1', 'KeyRelease 50 Shift_L', 'KeyRelease 25 w']) {
  const lines = [];
  const deadline = Date.now() + timeoutMs;
  const done = () => releases.every((l) => lines.includes(l));
  while (!done() && Date.now() < deadline) {
    lines.push(...(await ex.observer.take()));
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return lines;
}
