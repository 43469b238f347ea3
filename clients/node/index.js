// The ES module entry: the same objects as the CommonJS entry (index.cjs),
// so that a session, a refusal class or a key table is one and the same
// whichever way an application loads the package.

import client from './index.cjs';

export const {
  KEY_CODES,
  BUTTONS,
  MAX_LINE_BYTES,
  WHEEL_NOTCH,
  MAX_WHEEL,
  REFUSAL,
  XinjectRefusal,
  Session,
  isKeyCode,
  refusalKind,
  encodeEvent,
  fromDomEvent,
  start,
  findBinary,
  forward,
} = client;
