// The package as an integrator gets it: its version, its declarations, and
// the key table beside xinject's own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import * as client from '../index.js';
import { required } from './fixture.js';

const read = (relative) => fs.readFileSync(new URL(relative, import.meta.url), 'utf8');

test('package.json: an ES module without dependencies, at the program\'s version', () => {
  const pkg = JSON.parse(read('../package.json'));
  assert.equal(pkg.version, required('XINJECT_VERSION'));
  assert.equal(pkg.type, 'module');
  assert.equal(pkg.types, './index.d.ts');
  assert.equal(pkg.dependencies, undefined);
  for (const file of pkg.files) assert.ok(fs.existsSync(new URL(`../${file}`, import.meta.url)), file);
  const imports = [...read('../index.js').matchAll(/^import .* from '([^']+)';$/gm)].map((m) => m[1]);
  assert.ok(imports.length > 0 && imports.every((name) => name.startsWith('node:')), imports.join(' '));
});

test('index.d.ts declares every value the module exports, and no other', () => {
  const declared = [...read('../index.d.ts').matchAll(/^export declare (?:const|function|class) (\w+)/gm)]
    .map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(client).sort());
});

test('KEY_CODES is xinject\'s own key table', () => {
  const source = read('../../../src/input_linux.cc');
  const table = source.slice(source.indexOf('keyCodes = {{'), source.indexOf('}};'));
  const names = [...table.matchAll(/\{"(\w+)", \d+\}/g)].map((m) => m[1]);
  assert.equal(names.length, 120);
  assert.deepEqual([...client.KEY_CODES], names);
});
