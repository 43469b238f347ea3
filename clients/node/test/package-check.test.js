// The package as npm publishes it: `npm pack` holds exactly the files it
// should, the licence among them; installed from that tarball, it loads by
// require() and by import, and its declarations compile a small program (and
// the README's example) with TypeScript under strict and
// exactOptionalPropertyTypes. TypeScript comes from the npm registry at the
// versions locked in test/types, installed with `npm ci` in the build
// directory. Without npm this test fails: it is not skipped.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { required } from './fixture.js';

const packageDir = fileURLToPath(new URL('..', import.meta.url));
const typesSource = fileURLToPath(new URL('types', import.meta.url));
const work = required('XINJECT_NODE_WORK');
const npm = process.env.XINJECT_NPM;

function run(file, args, cwd) {
  return new Promise((resolve, reject) => {
    execFile(file, args, {
      cwd,
      env: { ...process.env, npm_config_cache: path.join(work, 'npm-cache'), npm_config_update_notifier: 'false' },
      maxBuffer: 64 << 20,
    }, (err, stdout, stderr) => {
      if (!err) {
        resolve(stdout);
        return;
      }
      // Behind a proxy that re-signs TLS, npm needs that proxy's CA.
      const hint = /SELF_SIGNED_CERT|UNABLE_TO_GET_ISSUER|CERT_/.test(stderr)
        ? '\n(npm does not trust the registry\'s certificate here: NODE_EXTRA_CA_CERTS or npm_config_cafile ' +
          'must name the CA that signs it)' : '';
      reject(new Error(`${path.basename(file)} ${args.join(' ')} failed: ${err.message}\n${stdout}\n${stderr}${hint}`));
    });
  });
}

let packed;
let installed;

before(async () => {
  assert.ok(npm, 'npm was not found when the build was configured (scripts/packages.txt lists it under [tests])');
  fs.rmSync(path.join(work, 'pack'), { recursive: true, force: true });
  fs.rmSync(path.join(work, 'types'), { recursive: true, force: true });
  fs.mkdirSync(path.join(work, 'pack'), { recursive: true });
  // Typescript and Node's types, at the locked versions, installed while the
  // package is packed (the lock file's integrity hashes let npm take a
  // cached copy without asking the registry again); then the package itself
  // from its tarball (npm ci would have removed it).
  const types = path.join(work, 'types');
  fs.cpSync(typesSource, types, { recursive: true });
  const [report] = await Promise.all([
    run(npm, ['pack', '--json', '--pack-destination', path.join(work, 'pack')], packageDir),
    run(npm, ['ci', '--no-audit', '--no-fund', '--prefer-offline'], types),
  ]);
  packed = JSON.parse(report)[0];
  installed = path.join(types, 'node_modules', 'xinject');
  fs.mkdirSync(installed);
  await run('tar', ['-xzf', path.join(work, 'pack', packed.filename), '-C', installed, '--strip-components=1'], types);
});

test('npm pack: exactly the entries, declarations, README, CHANGELOG, the protocol reference, LICENSE and package.json', () => {
  assert.equal(packed.name, 'xinject');
  assert.deepEqual(packed.files.map((f) => f.path).sort(),
    ['CHANGELOG.md', 'LICENSE', 'README.md', 'browser.d.mts', 'browser.mjs', 'forward.cjs', 'index.cjs', 'index.d.cts',
      'index.d.ts', 'index.js', 'package.json', 'protocol.cjs', 'protocol.d.cts', 'protocol.md']);
  const license = fs.readFileSync(path.join(installed, 'LICENSE'), 'utf8');
  assert.equal(license, fs.readFileSync(path.join(packageDir, '..', '..', 'LICENSE'), 'utf8'));
  // The protocol reference as the source tree has it at packing time.
  assert.equal(fs.readFileSync(path.join(installed, 'protocol.md'), 'utf8'),
    fs.readFileSync(path.join(packageDir, '..', '..', 'docs', 'protocol.md'), 'utf8'));
  assert.equal(JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8')).license, 'MIT');
  // Its README links only to what the tarball holds, or to its own headings.
  const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
  const anchors = new Set([...readme.matchAll(/^#+ (.+)$/gm)]
    .map((m) => '#' + m[1].toLowerCase().replace(/[^\w\- ]/g, '').replace(/ /g, '-')));
  for (const [, target] of readme.matchAll(/\]\(([^)]+)\)/g)) {
    if (target.startsWith('#')) assert.ok(anchors.has(target), `README links to ${target}`);
    else assert.ok(fs.existsSync(path.join(installed, target)), `README links to ${target}`);
  }
});

test('installed from the tarball, require() and import give the same client, and xinject/browser its module', async () => {
  const probe = `
    const cjs = require('xinject');
    import('xinject').then((esm) => {
      const names = Object.keys(cjs);
      const same = names.every((name) => esm[name] === cjs[name]) && Object.keys(esm).length === names.length;
      console.log(names.length, same, typeof cjs.start, typeof cjs.findBinary);
    });`;
  const out = await run(process.execPath, ['-e', probe], path.dirname(path.dirname(installed)));
  assert.equal(out, '15 true function function\n');
  const page = await run(process.execPath, ['--input-type=module', '-e',
    "import('xinject/browser').then((m) => console.log(Object.keys(m).sort().join(' ')))"], path.dirname(path.dirname(installed)));
  assert.equal(page, 'attach pictureRect toScreen\n');
});

test('the declarations compile a program and the README example under strict and exactOptionalPropertyTypes', async () => {
  const types = path.dirname(path.dirname(installed));
  const readme = fs.readFileSync(path.join(installed, 'README.md'), 'utf8');
  const example = /```js\n([\s\S]*?)```/.exec(readme.slice(readme.indexOf('\n## Example\n')))[1];
  fs.writeFileSync(path.join(types, 'readme.mts'), example);
  const tsc = path.join(types, 'node_modules', 'typescript', 'bin', 'tsc');
  // And a program that must not compile does not: the checker is awake. One
  // compiler run for both: the project's files with it, its one error the
  // only one expected. TypeScript's own library files (the DOM's, the
  // language's) need no checking; the declarations of the package and of
  // Node's types are checked. Two runs, each with its start-up, took twice
  // the CPU time.
  fs.writeFileSync(path.join(types, 'wrong.mts'), "import { start } from 'xinject';\nawait start({ binary: 1 });\n");
  const project = JSON.parse(fs.readFileSync(path.join(types, 'tsconfig.json'), 'utf8'));
  fs.writeFileSync(path.join(types, 'tsconfig.wrong.json'), JSON.stringify({
    extends: './tsconfig.json',
    compilerOptions: { skipDefaultLibCheck: true },
    files: [...project.files, 'wrong.mts'],
  }));
  const failed = await run(process.execPath, [tsc, '-p', 'tsconfig.wrong.json'], types).then(
    () => assert.fail('the program with a wrong type compiled'), (err) => err.message);
  const errors = failed.split('\n').filter((line) => /error TS\d+/.test(line));
  assert.deepEqual(errors, ["wrong.mts(2,15): error TS2322: Type 'number' is not assignable to type 'string'."],
    failed);
});

test('no exported name is one of the DOM\'s', () => {
  const types = path.dirname(path.dirname(installed));
  const dom = fs.readFileSync(path.join(types, 'node_modules', 'typescript', 'lib', 'lib.dom.d.ts'), 'utf8');
  const domNames = new Set([...dom.matchAll(/^(?:interface|declare var|type|declare function) (\w+)/gm)].map((m) => m[1]));
  const declarations = ['index.d.cts', 'protocol.d.cts']
    .map((file) => fs.readFileSync(path.join(installed, file), 'utf8')).join('\n');
  const ours = [...declarations
    .matchAll(/^export (?:type|interface|declare class|declare const|declare function) (\w+)/gm)].map((m) => m[1]);
  assert.ok(ours.length > 20 && domNames.has('WheelEvent') && domNames.has('KeyboardEvent'));
  assert.deepEqual(ours.filter((name) => domNames.has(name)), []);
});
