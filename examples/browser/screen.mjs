// A picture of the X screen as PNG: xwd takes the root window, this file
// turns its TrueColor ZPixmap into PNG with Node's zlib. Enough for an
// example that refreshes a few times a second; a real application streams
// video instead.

import { execFile } from 'node:child_process';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';
import zlib from 'node:zlib';

// The root window as an xwd dump.
function xwd(display) {
  return new Promise((resolve, reject) => {
    execFile('xwd', ['-root', '-silent', '-display', display], { encoding: 'buffer', maxBuffer: 256 << 20, timeout: 5000 },
      (err, stdout) => (err ? reject(new Error(`xwd: ${err.message}`)) : resolve(stdout)));
  });
}

// The pixels of an xwd dump, as width, height and RGB rows.
export function parseXwd(dump) {
  const be = dump.readUInt32BE(28) === 1; // byte_order: MSBFirst
  const field = (i) => dump.readUInt32BE(i * 4);
  const headerSize = field(0);
  const format = field(2);
  const width = field(4);
  const height = field(5);
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  const colors = field(19);
  if (format !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) throw new Error('xwd: not a TrueColor ZPixmap');
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const [rs, gs, bs] = [shift(redMask), shift(greenMask), shift(blueMask)];
  const bytes = bitsPerPixel / 8;
  const start = headerSize + colors * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; ++y) {
    const row = start + y * bytesPerLine;
    for (let x = 0; x < width; ++x) {
      const at = row + x * bytes;
      const p = bytes === 4 ? (be ? dump.readUInt32BE(at) : dump.readUInt32LE(at))
        : (be ? dump.readUIntBE(at, 3) : dump.readUIntLE(at, 3));
      const o = (y * width + x) * 3;
      rgb[o] = (p & redMask) >>> rs;
      rgb[o + 1] = (p & greenMask) >>> gs;
      rgb[o + 2] = (p & blueMask) >>> bs;
    }
  }
  return { width, height, rgb };
}

const crcTable = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(buffer) {
  let c = -1;
  for (const byte of buffer) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

export function png({ width, height, rgb }) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; ++y) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bits per sample
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw, { level: 1 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

export async function capture(display) {
  return parseXwd(await xwd(display));
}

// The picture as PNG, made on a thread of its own: converting and
// compressing a screen takes tens of milliseconds, which on the server's
// own thread would hold up the input it forwards.
export function screenMaker(display) {
  const worker = new Worker(new URL(import.meta.url), { workerData: null });
  worker.unref();
  const waiting = [];
  worker.on('message', (answer) => {
    const { resolve, reject } = waiting.shift();
    if (answer.error) reject(new Error(answer.error));
    else resolve({ width: answer.width, height: answer.height, png: Buffer.from(answer.png.buffer) });
  });
  worker.on('error', (err) => {
    for (const { reject } of waiting.splice(0)) reject(err);
  });
  return () => new Promise((resolve, reject) => {
    waiting.push({ resolve, reject });
    worker.postMessage(display);
  });
}

if (!isMainThread) {
  parentPort.on('message', async (display) => {
    try {
      const picture = await capture(display);
      const body = png(picture);
      const copy = new Uint8Array(body);
      parentPort.postMessage({ width: picture.width, height: picture.height, png: copy }, [copy.buffer]);
    } catch (err) {
      parentPort.postMessage({ error: err.message });
    }
  });
}
