// The page module in headless Chromium against the example page, with real
// DOM events from the DevTools protocol, observed on the X server: drags
// released outside the element and the viewport, chords, back and forward
// without navigating, the wheel.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startExample, screenBox, click, until, containPoint, W, H, CDP_BUTTONS, only } from './browser-fixture.js';

let ex;
before(async () => {
  ex = await startExample();
});
after(async () => {
  await ex?.stop();
});

test('a drag released outside the element, and outside the viewport, releases there', async () => {
  const page = await ex.open({ box: [800, 400] });
  try {
    const b = await screenBox(page);
    const [cx, cy] = containPoint(b, W / 2, H / 2);
    for (const [button, xButton, [ox, oy], edge] of [
      ['left', '1', [b.left + b.width + 50, cy], `${W - 1} ${H / 2}`],
      ['right', '3', [-200, -100], '0 0'],
      ['middle', '2', [5000, 3000], `${W - 1} ${H - 1}`],
    ]) {
      await page.mouse('mouseMoved', cx, cy);
      await page.mouse('mousePressed', cx, cy, { button, buttons: CDP_BUTTONS[button], clickCount: 1 });
      await page.mouse('mouseMoved', ox, oy, { button, buttons: CDP_BUTTONS[button] });
      await page.mouse('mouseReleased', ox, oy, { button, buttons: 0, clickCount: 1 });
      const lines = await until(ex.observer, new RegExp(`^ButtonRelease ${xButton}$`));
      assert.deepEqual(only(lines, 'ButtonPress'), [xButton], lines.join('\n'));
      assert.deepEqual(only(lines, 'ButtonRelease'), [xButton], lines.join('\n'));
      assert.equal(only(lines, 'MotionNotify').at(-1), edge);
    }
  } finally {
    await page.close();
  }
});

test('chorded buttons, and back and forward without navigating the page', async () => {
  const page = await ex.open();
  try {
    const b = await screenBox(page);
    const [x, y] = containPoint(b, 100, 100);
    await page.mouse('mouseMoved', x, y);
    // A second button while one is held: the browser fires only a
    // pointermove with the new buttons.
    await page.mouse('mousePressed', x, y, { button: 'left', buttons: 1, clickCount: 1 });
    await page.mouse('mousePressed', x, y, { button: 'right', buttons: 3, clickCount: 1 });
    await page.mouse('mouseReleased', x, y, { button: 'left', buttons: 2, clickCount: 1 });
    await page.mouse('mouseReleased', x, y, { button: 'right', buttons: 0, clickCount: 1 });
    let lines = await until(ex.observer, /^ButtonRelease 3$/);
    assert.deepEqual(lines.filter((l) => l.startsWith('Button')),
      ['ButtonPress 1', 'ButtonPress 3', 'ButtonRelease 1', 'ButtonRelease 3']);

    await page.evaluate(`history.pushState(null, '', '#one'); history.pushState(null, '', '#two'); history.back();`);
    await page.waitFor(`location.hash === '#one'`);
    for (const [button, xButton] of [['back', '8'], ['forward', '9']]) {
      await click(page, x, y, button);
      lines = await until(ex.observer, new RegExp(`^ButtonRelease ${xButton}$`));
      assert.deepEqual(lines.filter((l) => l.startsWith('Button')), [`ButtonPress ${xButton}`, `ButtonRelease ${xButton}`]);
    }
    // Give a navigation the time it would take, then look.
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await page.evaluate('location.hash'), '#one');
    assert.equal(await page.evaluate('window.xinjectExample.ready'), true);
  } finally {
    await page.close();
  }
});

// Wheel notches (X buttons 4-7) in what the observer saw.
function notches(lines) {
  const count = { 4: 0, 5: 0, 6: 0, 7: 0 };
  for (const b of only(lines, 'ButtonPress')) if (b in count) count[b] += 1;
  return count;
}

test('the wheel: a flick, every deltaMode, fractions that add up', async () => {
  for (const dpr of [1, 2]) {
    const page = await ex.open({ dpr });
    try {
      const b = await screenBox(page);
      const [x, y] = containPoint(b, 300, 300);
      // A 1300 px flick: 13 notches at 100 px a notch. The protocol's wheel
      // events are pixels divided by the device pixel ratio.
      await page.mouse('mouseMoved', x, y);
      await page.mouse('mouseWheel', x, y, { deltaX: 0, deltaY: 1300 * dpr });
      let lines = await until(ex.observer, /^$/, 300);
      for (let wait = 0; notches(lines)[5] < 13 && wait < 50; ++wait) lines.push(...(await ex.observer.take()));
      assert.deepEqual(notches(lines), { 4: 0, 5: 13, 6: 0, 7: 0 }, `dpr ${dpr}`);
    } finally {
      await page.close();
    }
  }

  // deltaMode 1 and 2 reach a page only as synthetic events, and 25 small
  // touchpad deltas of 4.2 px add up to one notch (105 px) with 5 px left.
  const page = await ex.open();
  try {
    const cases = [
      ['lines: 3 a notch', [{ deltaMode: 1, deltaY: -9 }], { 4: 3, 5: 0, 6: 0, 7: 0 }],
      ['pages: 10 notches a page, 2 pages, then left a page', [{ deltaMode: 2, deltaY: 2 }, { deltaMode: 2, deltaX: -1 }],
        { 4: 0, 5: 20, 6: 10, 7: 0 }],
      ['fractions', Array.from({ length: 25 }, () => ({ deltaMode: 0, deltaX: 4.2 })), { 4: 0, 5: 0, 6: 0, 7: 1 }],
      ['the 5 px left over and 95 more', [{ deltaMode: 0, deltaX: 95 }], { 4: 0, 5: 0, 6: 0, 7: 1 }],
    ];
    for (const [name, events, expected] of cases) {
      await page.evaluate(`(() => { const e = document.getElementById('screen'); const r = e.getBoundingClientRect();
        for (const init of ${JSON.stringify(events)})
          e.dispatchEvent(new WheelEvent('wheel', { ...init, clientX: r.left + 10, clientY: r.top + 10,
            bubbles: true, cancelable: true }));
      })()`);
      const want = Object.values(expected).reduce((a, n) => a + n, 0);
      let lines = [];
      for (let wait = 0; wait < 20; ++wait) {
        lines.push(...(await ex.observer.take()));
        if (Object.values(notches(lines)).reduce((a, n) => a + n, 0) >= want && wait >= 3) break;
        await new Promise((resolve) => setTimeout(resolve, 25));
      }
      assert.deepEqual(notches(lines), expected, name);
    }
  } finally {
    await page.close();
  }
});
