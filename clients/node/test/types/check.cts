// The CommonJS side of the declarations: require() gets the same types.
import xinject = require('xinject');

const code: xinject.KeyCode = 'KeyA';
// @ts-expect-error: not a key code xinject knows
const wrong: xinject.KeyCode = 'Keya';

export async function application(): Promise<xinject.SessionEnd> {
  const session = await xinject.start({ binary: await xinject.findBinary(), display: process.env.DISPLAY });
  session.key(code, true);
  console.log(wrong, xinject.isKeyCode(code));
  return session.end();
}
