// Compiled against the installed package's declarations (ES module side):
// what an application writes must compile, and each line under an
// expect-error mark must not (tsc fails on a mark with no error under it).

import {
  start, findBinary, fromDomEvent, isKeyCode, encodeEvent, KEY_CODES, BUTTONS, REFUSAL, XinjectRefusal, Session,
} from 'xinject';
import type { KeyCode, XinjectEvent, SessionEnd, StartOptions, EndOptions, XinjectKey, AbortError } from 'xinject';
import { attach } from 'xinject/browser';
import type { PageMessage } from 'xinject/browser';
import { EventEmitter } from 'node:events';

// Optional members take undefined as it comes from the environment.
const options: StartOptions = { binary: '/usr/bin/xinject', display: process.env.DISPLAY, signal: undefined };

export async function application(): Promise<SessionEnd> {
  let session: Session;
  try {
    session = await start(options);
  } catch (err) {
    if (err instanceof XinjectRefusal && err.kind === REFUSAL.BINARY_MISSING) console.error(err.stderr.join('\n'));
    throw err;
  }
  const sent: boolean[] = [
    session.key('KeyA'),
    session.key('KeyA', true),
    session.button(BUTTONS.primary),
    session.move(1, 2),
    session.wheel(0, 40),
    session.release(),
    session.send({ type: 'key', code: 'KeyA', down: true, repeat: true, shiftKey: false, capsLock: null }),
    session.send({ type: 'button', button: 2, ctrlKey: true }),
    session.send({ type: 'wheel', dy: 40 }),
  ];
  // @ts-expect-error: not a key code xinject knows
  session.key('Keya', true);
  // @ts-expect-error: a move has no member X
  session.send({ type: 'move', x: 1, y: 2, X: 3 });
  // @ts-expect-error: repeat is a boolean
  session.send({ type: 'key', code: 'KeyA', repeat: 'yes' });
  // @ts-expect-error: a move needs y
  session.send({ type: 'move', x: 1 });

  // A code from the browser is a string until it is checked.
  const code: string = 'KeyB';
  if (isKeyCode(code)) session.tap(code);
  const known: readonly KeyCode[] = KEY_CODES;
  const line: string = encodeEvent({ type: 'key', code: known[0] ?? 'Escape' });

  // The DOM's own events go through fromDomEvent, which checks the button.
  const click = fromDomEvent(new MouseEvent('mousedown'));
  if (click) session.send(click);
  // @ts-expect-error: a button index is 0-4
  session.button(7, true);
  const typed = fromDomEvent(new KeyboardEvent('keydown', { code: 'KeyA' }));
  if (typed) session.send(typed);
  const fromPage: XinjectKey | { type: 'button' } | { type: 'text' } | null =
    fromDomEvent({ type: 'keyup', code: 'KeyA', shiftKey: null });
  // Text: what a remote layout typed, an input method's or a paste's text.
  const remote = fromDomEvent({ type: 'keydown', code: 'KeyQ', key: 'a' }, { typing: 'text' });
  if (remote?.type === 'text') session.text(remote.text);
  session.send({ type: 'text', text: '漢字' });
  // @ts-expect-error: no such typing mode
  fromDomEvent({ type: 'keydown', code: 'KeyQ', key: 'a' }, { typing: 'chars' });
  const events: XinjectEvent[] = fromPage && fromPage.type === 'key' ? [fromPage] : [];
  // The DOM's WheelEvent is not shadowed.
  const wheel: WheelEvent = new WheelEvent('wheel', { deltaY: 100 });
  session.wheel(0, wheel.deltaY);

  // Listeners are typed per event, for adding and for removing.
  const onLine = (text: string): void => console.log(text, line, sent.length, events.length, aborted);
  session.on('stderr', onLine);
  session.off('stderr', onLine);
  session.removeListener('stderr', onLine);
  session.once('display-lost', (display: string, text: string) => console.log(display, text));
  session.prependListener('exit', (end: SessionEnd) => console.log(end.step, end.withdrawn));
  // @ts-expect-error: the exit listener gets a SessionEnd
  session.on('exit', (text: string) => console.log(text));
  // @ts-expect-error: no such event
  session.on('ready', () => {});

  // The page module's messages, and their forwarding from a channel.
  const sentFromPage: PageMessage[] = [];
  const detach = attach(document.createElement('img'), (m: PageMessage) => sentFromPage.push(m), { width: 1024 });
  detach();
  const forwarding = session.forward(new EventEmitter(), { stallMs: 500 });
  forwarding.on('drop', (reason: string) => console.log(reason, forwarding.dropped));
  forwarding.done.then((why: string) => console.log(why));
  session.on('overflow', (lost) => console.log(lost.dx + lost.dy));
  // @ts-expect-error: not an option of forward()
  session.forward(new EventEmitter(), { stall: 5 });
  const aborted = (err: unknown): boolean => (err as AbortError).code === 'ABORT_ERR';

  const resourcesPath: string | undefined = undefined;
  await findBinary({ app: { isPackaged: false }, resourcesPath, devBinary: undefined });
  const quit = new AbortController();
  const waits: EndOptions = { endMs: 2000, signal: quit.signal };
  session.withdraw({ permissionMs: 100 });
  return session.end(waits);
}
