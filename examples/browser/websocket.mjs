// The server side of a WebSocket (RFC 6455), small enough for an example
// with no dependencies: text and binary messages in, text messages out,
// ping answered, close answered. A client frame that is not masked, a
// message over maxBytes or any other breach closes the connection, which
// the forwarding helper takes as the channel's end.

import { createHash } from 'node:crypto';
import { EventEmitter } from 'node:events';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export class WebSocketConnection extends EventEmitter {
  constructor(socket, maxBytes) {
    super();
    this._socket = socket;
    this._maxBytes = maxBytes;
    this._buffer = Buffer.alloc(0);
    this._parts = [];
    this._partsBytes = 0;
    this._partsBinary = false;
    this._closed = false;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this._data(chunk));
    // A peer that cuts the connection may leave only an end, or an error.
    socket.on('end', () => this._gone());
    socket.on('close', () => this._gone());
    socket.on('error', () => this._gone());
  }

  get closed() {
    return this._closed;
  }

  send(text) {
    if (this._closed) return;
    this._frame(0x1, Buffer.from(text, 'utf8'));
  }

  close(code = 1000) {
    if (this._closed) return;
    const body = Buffer.alloc(2);
    body.writeUInt16BE(code);
    this._frame(0x8, body);
    this._socket.end();
    this._gone(false);
  }

  _frame(opcode, payload) {
    let header;
    if (payload.length < 126) header = Buffer.from([0x80 | opcode, payload.length]);
    else if (payload.length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 126;
      header.writeUInt16BE(payload.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 127;
      header.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this._socket.write(Buffer.concat([header, payload]));
  }

  _gone(destroy = true) {
    if (this._closed) return;
    this._closed = true;
    if (destroy) this._socket.destroy();
    this.emit('close');
  }

  _data(chunk) {
    this._buffer = this._buffer.length ? Buffer.concat([this._buffer, chunk]) : chunk;
    while (!this._closed) {
      const b = this._buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      if ((b[1] & 0x80) === 0 || (b[0] & 0x70) !== 0) return this.close(1002);
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        const big = b.readBigUInt64BE(2);
        if (big > BigInt(this._maxBytes)) return this.close(1009);
        length = Number(big);
        at = 10;
      }
      if (length > this._maxBytes) return this.close(1009);
      if (b.length < at + 4 + length) return;
      const mask = b.subarray(at, at + 4);
      const payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i & 3];
      this._buffer = b.subarray(at + 4 + length);
      this._frameIn(fin, opcode, payload);
    }
  }

  _frameIn(fin, opcode, payload) {
    if (opcode === 0x8) return this.close();
    if (opcode === 0x9) return this._frame(0xa, payload);
    if (opcode === 0xa) return undefined;
    if (opcode === 0x1 || opcode === 0x2) {
      if (this._parts.length) return this.close(1002);
      this._partsBinary = opcode === 0x2;
    } else if (opcode !== 0x0 || !this._parts.length) return this.close(1002);
    this._parts.push(payload);
    this._partsBytes += payload.length;
    if (this._partsBytes > this._maxBytes) return this.close(1009);
    if (!fin) return undefined;
    const message = Buffer.concat(this._parts);
    this._parts = [];
    this._partsBytes = 0;
    this.emit('message', this._partsBinary ? message : message.toString('utf8'), this._partsBinary);
    return undefined;
  }
}

// Answers an HTTP upgrade request; returns the connection, or null after
// refusing it. Only pages of this server's own origin are let in: any other
// page the user has open could otherwise drive the desktop.
export function accept(req, socket, { maxBytes = 65536 } = {}) {
  const key = req.headers['sec-websocket-key'];
  const origin = req.headers.origin;
  const ok = req.headers.upgrade?.toLowerCase() === 'websocket' && typeof key === 'string' &&
    req.headers['sec-websocket-version'] === '13' && origin === `http://${req.headers.host}`;
  if (!ok) {
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    return null;
  }
  const answer = createHash('sha1').update(key + GUID).digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${answer}\r\n\r\n`);
  return new WebSocketConnection(socket, maxBytes);
}
