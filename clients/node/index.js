// The ES module entry: the same objects as the CommonJS entry (index.cjs),
// so that a session, a refusal class or a key table is one and the same
// whichever way an application loads the package. Loaded through require,
// which shares that module's cache: importing a CommonJS file makes Node scan
// its source for the names it exports, which took longer than loading it.

import { createRequire } from 'node:module';

const client = createRequire(import.meta.url)('./index.cjs');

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
