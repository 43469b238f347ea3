// Headless Chromium for the browser tests, driven through the DevTools
// protocol over its pipe (--remote-debugging-pipe: commands on descriptor 3,
// answers and events on 4, each message JSON ended by a NUL byte). Every
// test gets a browser of its own with a fresh profile; it is stopped by its
// process id, also when the test fails half-way.

import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';

import { scratchDir } from './fixture.js';

// Debian's chromium, or the one that XINJECT_CHROMIUM names.
export function chromiumPath() {
  const given = process.env.XINJECT_CHROMIUM;
  if (given) return given;
  for (const dir of (process.env.PATH ?? '').split(':').filter(Boolean)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir, name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        return file;
      } catch {
        // Not here.
      }
    }
  }
  return null;
}

const started = new Set();
function killGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // Gone already.
  }
}

process.on('exit', () => {
  for (const child of started) killGroup(child, 'SIGKILL');
});

class Connection extends EventEmitter {
  constructor(child) {
    super();
    this._out = child.stdio[3];
    this._next = 1;
    this._waiting = new Map();
    let rest = Buffer.alloc(0);
    child.stdio[4].on('data', (chunk) => {
      rest = Buffer.concat([rest, chunk]);
      for (let end = rest.indexOf(0); end >= 0; end = rest.indexOf(0)) {
        const message = JSON.parse(rest.subarray(0, end).toString('utf8'));
        rest = rest.subarray(end + 1);
        this._message(message);
      }
    });
    child.stdio[4].on('close', () => {
      for (const { reject } of this._waiting.values()) reject(new Error('the browser went away'));
      this._waiting.clear();
    });
    this._out.on('error', () => {});
  }

  _message(message) {
    if (message.id !== undefined) {
      const waiting = this._waiting.get(message.id);
      if (!waiting) return;
      this._waiting.delete(message.id);
      if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
      else waiting.resolve(message.result);
      return;
    }
    this.emit(message.sessionId ?? '', message.method, message.params);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this._next++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this._waiting.set(id, { resolve, reject, method });
      this._out.write(JSON.stringify(message) + '\0');
    });
  }
}

// One tab: CDP commands of its own session, page events as they come.
class Page extends EventEmitter {
  constructor(connection, targetId, sessionId) {
    super();
    this.connection = connection;
    this.targetId = targetId;
    this.sessionId = sessionId;
    connection.on(sessionId, (method, params) => this.emit(method, params));
  }

  send(method, params) {
    return this.connection.send(method, params, this.sessionId);
  }

  async evaluate(expression) {
    const result = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (result.exceptionDetails) throw new Error(`page: ${result.exceptionDetails.exception?.description ??
      result.exceptionDetails.text}`);
    return result.result.value;
  }

  // Resolves when the expression is truthy in the page.
  async waitFor(expression, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (await this.evaluate(expression)) return;
      if (Date.now() > deadline) throw new Error(`page: ${expression} not true within ${timeoutMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async navigate(url) {
    const loaded = new Promise((resolve) => this.once('Page.loadEventFired', resolve));
    await this.send('Page.navigate', { url });
    await loaded;
  }

  mouse(type, x, y, extra = {}) {
    return this.send('Input.dispatchMouseEvent', { type, x, y, ...extra });
  }

  key(type, code, extra = {}) {
    return this.send('Input.dispatchKeyEvent', { type, code, ...extra });
  }

  close() {
    return this.connection.send('Target.closeTarget', { targetId: this.targetId });
  }
}

export async function startBrowser() {
  const file = chromiumPath();
  if (!file) throw new Error('chromium was not found on PATH (scripts/packages.txt lists it under [tests]); ' +
    'XINJECT_CHROMIUM may name it');
  const profile = scratchDir('xinject-chromium-');
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
    '--remote-debugging-pipe', '--disable-features=Translate,MediaRouter',
    // A tab in the background would have its timers throttled.
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--disable-backgrounding-occluded-windows',
    // One renderer process for all of a test's tabs, which are of one site
    // and open one at a time: a renderer of their own for each page was a
    // fifth of a browser test's CPU time (alone, 63 core-s for the four
    // files against 49). A crashed page takes the renderer with it; the
    // next page gets a new one.
    '--disable-site-isolation-trials', '--renderer-process-limit=1',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  args.push('about:blank');
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  // In a process group of its own, so that stopping it stops its renderers
  // and helpers too.
  const child = spawn(file, args, { env, detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  started.add(child);
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (t) => {
    if (stderr.length < 65536) stderr += t;
  });
  const connection = new Connection(child);
  const failed = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('exit', (code, signal) => reject(new Error(`chromium exited (${code ?? signal}): ${stderr}`)));
  });
  failed.catch(() => {});
  await Promise.race([connection.send('Browser.getVersion'), failed]);

  const browser = {
    child,
    connection,
    // A new tab at url, its page and runtime events on.
    async open(url, { deviceScaleFactor = 1, width = 1000, height = 700 } = {}) {
      const { targetId } = await connection.send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await connection.send('Target.attachToTarget', { targetId, flatten: true });
      const page = new Page(connection, targetId, sessionId);
      await page.send('Page.enable');
      await page.send('Runtime.enable');
      await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor, mobile: false });
      await page.send('Emulation.setFocusEmulationEnabled', { enabled: true });
      if (url) await page.navigate(url);
      return page;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        killGroup(child, 'SIGTERM');
        const timer = setTimeout(() => killGroup(child, 'SIGKILL'), 5000);
        await new Promise((resolve) => child.once('exit', resolve));
        clearTimeout(timer);
      }
      // What is left of the group (a helper that outlived the browser).
      killGroup(child, 'SIGKILL');
      started.delete(child);
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    },
  };
  return browser;
}
