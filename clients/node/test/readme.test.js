// The README's example, exactly as written, run as an application would run
// it: 'xinject' resolved as an installed package, the binary found on PATH,
// the display from DISPLAY. And the same from a CommonJS application.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { start } from '../index.js';
import { required, startXvfb, startObserver, testDirs } from './fixture.js';

const xinject = required('XINJECT_BINARY');
const { scratch, tmp } = testDirs();
const packageDir = fileURLToPath(new URL('..', import.meta.url));

// The runs are independent, so they go on several displays side by side,
// each with its observer and a session of the test's own that moves the
// pointer away between runs (a node process of its own for that doubled
// the test's time).
const laneCount = 4;
let lanes = [];
let appDir;

before(async () => {
  lanes = await Promise.all(Array.from({ length: laneCount }, async () => {
    const x = await startXvfb();
    const observer = await startObserver(x);
    const mover = await start({ binary: xinject, env: x.env(), statusTimeoutMs: 15000 });
    return { x, observer, mover };
  }));
  // An application directory with the package installed in it.
  appDir = path.join(scratch, 'app');
  fs.mkdirSync(path.join(appDir, 'node_modules'), { recursive: true });
  fs.symlinkSync(packageDir, path.join(appDir, 'node_modules', 'xinject'));
});

after(async () => {
  await Promise.all(lanes.map(async ({ x, observer, mover }) => {
    await mover.withdraw();
    await observer.close();
    await x.stop();
  }));
  fs.rmSync(scratch, { recursive: true, force: true });
});

function readmeExample() {
  const readme = fs.readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  const section = readme.slice(readme.indexOf('\n## Example\n'));
  const block = /```js\n([\s\S]*?)```/.exec(section);
  assert.ok(block, 'the README has an example');
  return block[1];
}

function run(file, { x }) {
  const child = spawn(process.execPath, [file], {
    cwd: appDir,
    env: x.env({ PATH: `${path.dirname(xinject)}:${process.env.PATH}`, TMPDIR: tmp }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (t) => (stdout += t));
  child.stderr.setEncoding('utf8').on('data', (t) => (stderr += t));
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, stdout, stderr })));
}

const events = [
  'MotionNotify 640 400', 'ButtonPress 1', 'ButtonRelease 1',
  'KeyPress 50 Shift_L', 'KeyPress 43 h', 'KeyRelease 43 h', 'KeyRelease 50 Shift_L',
  'ButtonPress 5', 'ButtonRelease 5',
];

test('the README example, run 20 times, delivers every event each time', { timeout: 600000 }, async (t) => {
  const file = path.join(appDir, 'example.mjs');
  fs.writeFileSync(file, readmeExample());
  const runs = 20;
  let complete = 0;
  await Promise.all(lanes.map(async (lane, first) => {
    for (let i = first; i < runs; i += lanes.length) {
      // The pointer starts elsewhere, so that the move is seen each time.
      await moveAway(lane);
      const { code, stdout, stderr } = await run(file, lane);
      assert.equal(code, 0, `run ${i + 1}: ${stderr}`);
      const seen = await lane.observer.takeAtLeast(events.length);
      assert.deepEqual(seen, events, `run ${i + 1}`);
      assert.equal(stdout, "{ code: 0, signal: null, step: 'end', withdrawn: false }\n", `run ${i + 1}`);
      ++complete;
    }
  }));
  t.diagnostic(`${complete} of ${runs} runs delivered all ${events.length} events`);
  // The runs left nothing in the temporary directory: what is there belongs
  // to the test's own sessions.
  const ours = lanes.map(({ mover }) => path.basename(path.dirname(mover.permissionPath)));
  assert.deepEqual(fs.readdirSync(tmp).sort(), ours.sort());
});

// A CommonJS application: require('xinject') gives the same client.
const cjsApp = `
const { start, findBinary, Session } = require('xinject');
(async () => {
  const session = await start({ binary: await findBinary(), display: process.env.DISPLAY });
  console.log(session instanceof Session);
  session.move(640, 400);
  session.tap('KeyH');
  console.log((await session.end()).step);
})();
`;

test('a CommonJS application requires the package', async () => {
  const file = path.join(appDir, 'example.cjs');
  fs.writeFileSync(file, cjsApp);
  const lane = lanes[0];
  await moveAway(lane);
  const { code, stdout, stderr } = await run(file, lane);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, 'true\nend\n');
  assert.deepEqual(await lane.observer.takeAtLeast(3), ['MotionNotify 640 400', 'KeyPress 43 h', 'KeyRelease 43 h']);
});

async function moveAway({ mover, observer }) {
  assert.equal(mover.move(1, 1), true);
  assert.deepEqual(await observer.takeAtLeast(1), ['MotionNotify 1 1']);
}
