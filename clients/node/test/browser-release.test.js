// Keys and a button held from a real browser page, then the page goes in
// every way tried: closed, crashed, navigated away, hidden, its connection
// cut. Everything held is released in each case. The example server's quiet
// bound is set far beyond the test's deadline here, so that each release
// can only come from the page's going itself.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startExample, holdInput, released } from './browser-fixture.js';

let ex;
before(async () => {
  ex = await startExample({ serverEnv: { STALL_MS: '600000' } });
});
after(async () => {
  await ex?.stop();
});

const ways = [
  ['the page closed', (page) => page.close()],
  // The renderer killed: nothing of the page runs any more.
  ['the page crashed', (page) => {
    page.send('Page.crash').catch(() => {});
  }],
  ['the page navigated away', (page) => page.navigate('about:blank')],
  // Headless Chromium hides a page, and takes its window's focus, when
  // another tab is brought to the front and the page stops emulating focus.
  ['the page hidden', async (page) => {
    const other = await ex.browser.open('about:blank');
    await ex.browser.connection.send('Target.activateTarget', { targetId: other.targetId });
    await page.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    await page.waitFor(`document.visibilityState === 'hidden'`);
    await other.close();
  }],
  ['the connection cut', () => ex.proxy.cut()],
  ['focus moved to another element', (page) => page.evaluate(`(() => {
    const input = document.createElement('input');
    document.body.appendChild(input);
    input.focus();
  })()`)],
  ['the module detached', (page) => page.evaluate('window.xinjectExample.detach()')],
];

for (const [name, act] of ways) {
  test(`${name}: Shift, W and button 1 are released`, async () => {
    const page = await ex.open();
    try {
      await holdInput(ex, page);
      await act(page);
      const lines = await released(ex);
      for (const line of ['ButtonRelease 1', 'KeyRelease 50 Shift_L', 'KeyRelease 25 w'])
        assert.ok(lines.includes(line), `${line} missing:\n${lines.join('\n')}`);
      // Nothing pressed again after.
      assert.deepEqual(lines.filter((l) => /Press/.test(l)), []);
    } finally {
      await page.close().catch(() => {});
    }
  });
}
