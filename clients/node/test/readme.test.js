// The README's example, exactly as written, run as an application would run
// it: 'xinject' resolved as an installed package, the binary found on PATH,
// the display from DISPLAY. And the same from a CommonJS application.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { required, startXvfb, startObserver, testDirs } from './fixture.js';

const xinject = required('XINJECT_BINARY');
const { scratch, tmp } = testDirs();
const packageDir = fileURLToPath(new URL('..', import.meta.url));

let x;
let observer;
let appDir;

before(async () => {
  x = await startXvfb();
  observer = await startObserver(x);
  // An application directory with the package installed in it.
  appDir = path.join(scratch, 'app');
  fs.mkdirSync(path.join(appDir, 'node_modules'), { recursive: true });
  fs.symlinkSync(packageDir, path.join(appDir, 'node_modules', 'xinject'));
});

after(async () => {
  if (observer) await observer.close();
  if (x) await x.stop();
  fs.rmSync(scratch, { recursive: true, force: true });
});

function readmeExample() {
  const readme = fs.readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  const section = readme.slice(readme.indexOf('\n## Example\n'));
  const block = /```js\n([\s\S]*?)```/.exec(section);
  assert.ok(block, 'the README has an example');
  return block[1];
}

function run(file) {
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
  let complete = 0;
  for (let i = 0; i < 20; ++i) {
    // The pointer starts elsewhere, so that the move is seen each time.
    const { code, stdout, stderr } = await run(file);
    assert.equal(code, 0, `run ${i + 1}: ${stderr}`);
    const seen = await observer.takeAtLeast(events.length);
    assert.deepEqual(seen, events, `run ${i + 1}`);
    assert.equal(stdout, "{ code: 0, signal: null, step: 'end', withdrawn: false }\n", `run ${i + 1}`);
    ++complete;
    await moveAway();
  }
  t.diagnostic(`${complete} of 20 runs delivered all ${events.length} events`);
  assert.deepEqual(fs.readdirSync(tmp), []);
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
  const { code, stdout, stderr } = await run(file);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, 'true\nend\n');
  assert.deepEqual(await observer.takeAtLeast(3), ['MotionNotify 640 400', 'KeyPress 43 h', 'KeyRelease 43 h']);
  await moveAway();
});

async function moveAway() {
  const file = path.join(appDir, 'away.mjs');
  fs.writeFileSync(file, `import { start } from 'xinject';
const s = await start({ binary: ${JSON.stringify(xinject)} });
s.move(1, 1);
await s.end();
`);
  assert.equal((await run(file)).code, 0);
  assert.deepEqual(await observer.takeAtLeast(1), ['MotionNotify 1 1']);
}
