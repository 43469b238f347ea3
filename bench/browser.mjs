// The browser path's latency, for bench/run: from a pointer event's dispatch
// in a page to the X server processing the move, through xinject/browser,
// the example's WebSocket and session.forward(); beside the same moves sent
// by this script straight to the client (session.move() to the X server).
// Both end when this script reads the observer's line for the move, so the
// observer's own delay is in both alike (the harness's watch mode: motion
// events selected on the root window, each line written at once).
//
// The two paths take turns, one move each, with the example running for
// both (its screen picture refreshed as for a user, the browser open): what
// the page path adds is then measured on the same machine in the same
// moments, not beside a quiet run of the direct one.
//
//   node bench/browser.mjs --display :N --xinject PATH --harness PATH --count N
//
// Prints one JSON line: {"node-direct": {...}, "page, from dispatch": {...},
// "page, from the event": {...}} with median_us, p90_us, p99_us and the
// samples, and "page added" (from dispatch minus direct, at the median and
// p99). "From the event" starts at the event's timeStamp, when the browser
// made it; "from dispatch" when the page got it, which is where the module
// begins: what lies between is the browser's own input path. The page's
// clock is tied to this one by the quickest round trip of a DevTools
// evaluation, before and after the moves ("clock": rtt_us, the error bound
// being half of it).

import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';

import { start } from '../clients/node/index.js';
import { startBrowser } from '../clients/node/test/browser-driver.js';
import { launch } from '../examples/browser/launch.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, v, i, all) => {
  if (v.startsWith('--')) pairs.push([v.slice(2), all[i + 1]]);
  return pairs;
}, []));
for (const name of ['display', 'xinject', 'harness', 'count'])
  if (!args[name]) throw new Error(`--${name} is required`);
const count = Number(args.count);
const env = { ...process.env, DISPLAY: args.display };
delete env.WAYLAND_DISPLAY;
delete env.XDG_SESSION_TYPE;

const now = () => performance.timeOrigin + performance.now();
const children = [];
process.on('exit', () => children.forEach((c) => c.exitCode === null && c.kill('SIGKILL')));

// The observer, with the time each line was read.
function observer() {
  const child = spawn(args.harness, ['watch'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  child.on('exit', (code) => {
    if (code) throw new Error(`the watching harness exited with status ${code}`);
  });
  children.push(child);
  const waiting = new Map();
  let ready;
  const started = new Promise((resolve) => {
    ready = resolve;
  });
  let rest = '';
  child.stdout.setEncoding('utf8').on('data', (text) => {
    const t = now();
    const lines = (rest + text).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (line === 'ready') ready();
      const w = waiting.get(line);
      if (w) {
        waiting.delete(line);
        w(t);
      }
    }
  });
  return {
    started,
    // Resolves with the time the line is read.
    when(line, timeoutMs = 5000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "${line}" within ${timeoutMs} ms`)), timeoutMs);
        waiting.set(line, (t) => {
          clearTimeout(timer);
          resolve(t);
        });
      });
    },
    stop: () => child.stdin.end(),
  };
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median_us: at(0.5), p90_us: at(0.9), p99_us: at(0.99), samples };
}

// Distinct positions, so that the X server reports each move.
const position = (i) => [100 + (i % 2) * 500 + (i % 300), 100 + (i % 500)];

// Moves before the timed ones, so that neither path is timed while it
// warms up (the first message of a page's WebSocket, a first style lookup).
const warmUp = 20;

// This clock minus the page's, from the quickest of some round trips.
async function clockOffset(tab, tries = 100) {
  let best = { rtt: Infinity, offset: 0 };
  for (let i = 0; i < tries; ++i) {
    const a = now();
    const pageNow = await tab.evaluate('performance.timeOrigin + performance.now()');
    const b = now();
    if (b - a < best.rtt) best = { rtt: b - a, offset: (a + b) / 2 - pageNow };
  }
  return best;
}

async function measure(watch) {
  const server = await launch({ ...env, XINJECT: args.xinject, PORT: '0' });
  const browser = await startBrowser();
  let session = null;
  try {
    const size = await (await fetch(new URL('/screen-size', server.url))).json();
    // The picture at its own size: a CSS pixel is a screen pixel.
    const tab = await browser.open(`${server.url}?box=${size.width}x${size.height}`,
      { width: size.width + 100, height: size.height + 100 });
    await tab.waitFor('window.xinjectExample?.ready && window.xinjectExample.frames > 0');
    // The event's creation (timeStamp) and its dispatch to the page, taken
    // by a listener that runs before the module's: the event the module
    // sends on (pointerrawupdate where the browser has it).
    await tab.evaluate(`(() => {
      window.benchStamps = [];
      const type = 'onpointerrawupdate' in window ? 'pointerrawupdate' : 'pointermove';
      window.addEventListener(type, (e) => benchStamps.push([e.timeStamp, performance.now()]), { capture: true });
    })()`);
    const box = await tab.evaluate(`(() => { const r = document.getElementById('screen').getBoundingClientRect();
      return [r.left, r.top]; })()`);
    session = await start({ binary: args.xinject, env });
    const before = await clockOffset(tab);

    const viaPage = async (x, y) => {
      const seen = watch.when(`MotionNotify ${x} ${y}`);
      await tab.mouse('mouseMoved', box[0] + x + 0.5, box[1] + y + 0.5);
      return seen;
    };
    const straight = async (x, y) => {
      const seen = watch.when(`MotionNotify ${x} ${y}`);
      const t0 = now();
      session.move(x, y);
      return (await seen) - t0;
    };
    const direct = [];
    const seenAt = [];
    for (let i = -warmUp; i < count; ++i) {
      // Each pair of moves in turn, who goes first alternating.
      const [dx, dy] = position(2 * (i + warmUp));
      const [px, py] = position(2 * (i + warmUp) + 1);
      let d;
      let p;
      if (i % 2 === 0) {
        d = await straight(dx, dy);
        p = await viaPage(px, py);
      } else {
        p = await viaPage(px, py);
        d = await straight(dx, dy);
      }
      if (i >= 0) {
        direct.push(d * 1000);
        seenAt.push(p);
      }
    }
    const after = await clockOffset(tab);
    const best = before.rtt <= after.rtt ? before : after;
    const stamps = await tab.evaluate('window.benchStamps');
    if (stamps.length < count) throw new Error(`the page saw ${stamps.length} of ${count} moves`);
    const first = stamps.length - count;
    const origin = await tab.evaluate('performance.timeOrigin');
    const since = (which) => seenAt.map((t, i) => (t - (origin + stamps[first + i][which] + best.offset)) * 1000);
    return { direct, created: since(0), dispatched: since(1), rtt: best.rtt * 1000 };
  } finally {
    await session?.end();
    await browser.stop();
    await server.stop();
  }
}

const watch = observer();
await watch.started;
const results = await measure(watch);
watch.stop();
const out = {
  'node-direct': stats(results.direct),
  'page, from dispatch': stats(results.dispatched),
  'page, from the event': stats(results.created),
};
out['page added'] = {
  median_us: out['page, from dispatch'].median_us - out['node-direct'].median_us,
  p99_us: out['page, from dispatch'].p99_us - out['node-direct'].p99_us,
};
out.clock = { rtt_us: results.rtt };
console.log(JSON.stringify(out));
process.exit(0);
