// The page module in headless Chromium against the example page, with real
// DOM events from the DevTools protocol, observed on the X server: where
// clicks land (device pixel ratios, letterboxing, object-fit, borders,
// transforms). The buttons and the wheel are browser-buttons.test.js's: a
// browser each, side by side.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startExample, screenBox, click, only, until, containPoint, W, H } from './browser-fixture.js';

let ex;
before(async () => {
  ex = await startExample();
});
after(async () => {
  await ex?.stop();
});

// Where the X pointer is: the server reports no motion to where it already is.
let pointer = null;

async function clickedAt(page, x, y) {
  await click(page, x, y);
  const lines = await until(ex.observer, /^ButtonRelease 1$/);
  assert.deepEqual(only(lines, 'ButtonPress'), ['1'], lines.join('\n'));
  pointer = only(lines, 'MotionNotify').at(-1) ?? pointer;
  return pointer;
}

const corners = [[0, 0], [W - 1, 0], [0, H - 1], [W - 1, H - 1], [W / 2, H / 2], [1, H - 2]];

for (const dpr of [1, 2]) {
  for (const [name, box] of [['bars left and right', [800, 400]], ['bars above and below', [400, 600]]]) {
    test(`corners and centre at device pixel ratio ${dpr}, ${name}`, async () => {
      const page = await ex.open({ dpr, box });
      try {
        const b = await screenBox(page);
        for (const [rx, ry] of corners) {
          const [x, y] = containPoint(b, rx, ry);
          assert.equal(await clickedAt(page, x, y), `${rx} ${ry}`, `remote (${rx}, ${ry}) drawn at (${x}, ${y})`);
        }
        // In the bars: the picture's nearest edge.
        const [, midY] = containPoint(b, 0, H / 2);
        const [midX] = containPoint(b, W / 2, 0);
        const barPoint = box[0] > box[1] * (W / H) ? [b.left + 2, midY] : [midX, b.top + 2];
        const expected = box[0] > box[1] * (W / H) ? `0 ${H / 2}` : `${W / 2} 0`;
        assert.equal(await clickedAt(page, ...barPoint), expected);
      } finally {
        await page.close();
      }
    });
  }
}

// Other ways of drawing the picture, set on the example's element: a point
// given in CSS pixels from the box's top-left corner, and the remote pixel
// it must reach (worked out by hand for the 1024 x 768 screen).
const styles = [
  ['fill, 800 x 400', 'object-fit: fill', [0.5, 0.5], [0, 0]],
  ['fill, far corner', 'object-fit: fill', [799.5, 399.5], [1023, 767]],
  // cover: scale 800/1024 = 0.78125, 600 px tall, top-aligned.
  ['cover at the top', 'object-fit: cover; object-position: 0% 0%', [400, 200], [512, 256]],
  ['cover, lowest visible row', 'object-fit: cover; object-position: 0% 0%', [799.5, 399.5], [1023, 511]],
  // none: unscaled, its bottom-right corner at the box's.
  ['none at the bottom right', 'object-fit: none; object-position: right bottom', [0.5, 0.5], [224, 368]],
  ['none, 10 px from the left', 'object-fit: none; object-position: 10px 0px', [110.5, 50.5], [100, 50]],
  // contain inside 5 px borders and 20 px padding: an 800 x 400 border box
  // holds 750 x 350 content, the picture 466.67 x 350 at 141.67 px.
  ['padding and borders', 'box-sizing: border-box; border: 5px solid red; padding: 20px', [25 + 141.667 + 0.3, 25.3], [0, 0]],
  ['padding and borders, far corner', 'box-sizing: border-box; border: 5px solid red; padding: 20px',
    [25 + 141.667 + 466.5, 25 + 349.8], [1023, 767]],
  // Turned upside down: the box's top-left shows the screen's bottom-right.
  ['rotated 180 degrees', 'object-fit: fill; transform: rotate(180deg)', [0.5, 0.5], [1023, 767]],
  ['scaled by 1/2 from the corner', 'object-fit: fill; transform: scale(0.5); transform-origin: 0 0', [200, 100],
    [512, 384]],
];

test('object-fit, object-position, padding, borders and transforms', async () => {
  const page = await ex.open({ dpr: 1.5, box: [800, 400] });
  try {
    for (const [name, style, [px, py], [rx, ry]] of styles) {
      await page.evaluate(`document.getElementById('screen').style.cssText += ${JSON.stringify(style)}`);
      const b = await screenBox(page);
      // The box before a transform: the element's layout position.
      const origin = await page.evaluate(`(() => { const e = document.getElementById('screen');
        return [e.offsetLeft, e.offsetTop]; })()`);
      const [x, y] = style.includes('transform') ? [origin[0] + px, origin[1] + py] : [b.left + px, b.top + py];
      assert.equal(await clickedAt(page, x, y), `${rx} ${ry}`, name);
      await page.evaluate(`document.getElementById('screen').style.cssText = 'width: 800px; height: 400px'`);
    }
  } finally {
    await page.close();
  }
});

// A plain move goes out before the module looks at the style again; the
// look that follows must still put it right when the placement changed
// with no event in between.
test('a move right after the picture was restyled lands by the new placement', async () => {
  const page = await ex.open({ box: [800, 400] });
  try {
    const b = await screenBox(page);
    const moveTo = async (x, y, expected) => {
      await page.mouse('mouseMoved', b.left + x, b.top + y);
      const lines = await until(ex.observer, new RegExp(`^MotionNotify ${expected}$`), 3000);
      pointer = only(lines, 'MotionNotify').at(-1) ?? pointer;
      return pointer;
    };
    // Letterboxed (contain): the picture 533.3 px wide from 133.3 px.
    assert.equal(await moveTo(600.5, 300.5, '896 576'), '896 576');
    await page.evaluate(`document.getElementById('screen').style.objectFit = 'fill'`);
    // Filled, that point is (256, 192); by the old placement it was (128, 192).
    assert.equal(await moveTo(200.5, 100.5, '256 192'), '256 192');
  } finally {
    await page.close();
  }
});
