// The package as an integrator gets it: its version, its entries for both
// module systems, its declarations, its licence, and the key table it holds
// (printed from xinject's own: the test node_protocol_current keeps it so).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

import * as client from '../index.js';
import { required } from './fixture.js';

const read = (relative) => fs.readFileSync(new URL(relative, import.meta.url), 'utf8');

test('package.json: a dual package without dependencies, at the program\'s version, MIT', () => {
  const pkg = JSON.parse(read('../package.json'));
  assert.equal(pkg.version, required('XINJECT_VERSION'));
  assert.equal(pkg.license, 'MIT');
  assert.equal(pkg.type, 'module');
  assert.equal(pkg.dependencies, undefined);
  assert.deepEqual(pkg.exports['.'], {
    import: { types: './index.d.ts', default: './index.js' },
    require: { types: './index.d.cts', default: './index.cjs' },
  });
  // Every file the package lists is in the tree, but for the protocol
  // reference, which prepack copies in from docs/ (a clone has it only after
  // a first npm pack, and a pack running beside this test rewrites it).
  const madeAtPack = { 'protocol.md': '../../../docs/protocol.md' };
  assert.match(pkg.scripts.prepack, /docs\/protocol\.md', 'protocol\.md'/);
  for (const file of pkg.files)
    assert.ok(fs.existsSync(new URL(madeAtPack[file] ?? `../${file}`, import.meta.url)), file);
  // Node's own modules and the package's own files, nothing else; the page
  // module imports nothing at all.
  const own = new Set(['./index.cjs', './forward.cjs', './protocol.cjs']);
  for (const file of ['../index.cjs', '../forward.cjs']) {
    const requires = [...read(file).matchAll(/require\('([^']+)'\)/g)].map((m) => m[1]);
    assert.ok(requires.length > 0 && requires.every((name) => name.startsWith('node:') || own.has(name)),
      `${file}: ${requires.join(' ')}`);
  }
  assert.doesNotMatch(read('../browser.mjs'), /^\s*import\b|\bimport\(|\brequire\(/m);
  assert.deepEqual(pkg.exports['./browser'], { types: './browser.d.mts', default: './browser.mjs' });
});

test('the ES module entry hands out the CommonJS entry\'s own objects', () => {
  const cjs = createRequire(import.meta.url)('../index.cjs');
  assert.deepEqual(Object.keys(client).sort(), Object.keys(cjs).sort());
  for (const name of Object.keys(cjs)) assert.equal(client[name], cjs[name], name);
});

test('index.d.cts declares every value the module exports, and no other', () => {
  assert.match(read('../index.d.cts'), /^export \* from '\.\/protocol\.cjs';$/m);
  const declared = [...(read('../index.d.cts') + read('../protocol.d.cts'))
    .matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(client).sort());
  assert.match(read('../index.d.ts'), /^export \* from '\.\/index\.cjs';$/m);
});

test('isKeyCode knows exactly the codes of KEY_CODES, which is frozen', () => {
  const names = [...client.KEY_CODES];
  assert.ok(Object.isFrozen(client.KEY_CODES) && names.length > 100 && new Set(names).size === names.length);
  assert.ok(names.every((name) => client.isKeyCode(name)));
  for (const other of ['Keya', 'keya', 'Fn', '', 30, null, undefined]) assert.equal(client.isKeyCode(other), false);
});

test('the package\'s LICENSE is the project\'s', () => {
  const own = read('../LICENSE');
  assert.match(own, /^MIT License\n\nCopyright \(c\) 2026 The xinject developers\n/);
  assert.equal(own, read('../../../LICENSE'));
});
