// The example: a web server whose page shows this X display and sends the
// remote user's input back into it through xinject.
//
//   DISPLAY=:N [XINJECT=/path/to/xinject] [PORT=8080] node examples/browser/server.mjs
//
// STALL_MS sets how long a connection may go quiet while input is held
// before it is released (default 1000).
//
// It listens on the loopback address only and lets only its own page's
// WebSocket in; each connection gets an xinject session of its own, which
// ends with the connection.

import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

import { start, findBinary } from '../../clients/node/index.js';
import { accept } from './websocket.mjs';
import { screenMaker } from './screen.mjs';

const display = process.env.DISPLAY;
if (!display) {
  console.error('DISPLAY is not set: name the X display to share');
  process.exit(2);
}
const port = Number(process.env.PORT ?? 8080);
const stallMs = process.env.STALL_MS ? Number(process.env.STALL_MS) : undefined;
const binary = process.env.XINJECT ? process.env.XINJECT : await findBinary();

const here = (name) => fileURLToPath(new URL(name, import.meta.url));
const files = {
  '/': [here('index.html'), 'text/html; charset=utf-8'],
  '/page.mjs': [here('page.mjs'), 'text/javascript; charset=utf-8'],
  '/browser.mjs': [here('../../clients/node/browser.mjs'), 'text/javascript; charset=utf-8'],
};

// One capture at a time, shared by the requests that wait for it.
const makePicture = screenMaker(display);
let pending = null;
function picture() {
  pending ??= makePicture().finally(() => {
    pending = null;
  });
  return pending;
}
const first = await picture();
const size = JSON.stringify({ width: first.width, height: first.height });

const server = http.createServer(async (req, res) => {
  const path = new URL(req.url, 'http://localhost').pathname;
  const headers = { 'Cache-Control': 'no-store' };
  try {
    if (files[path]) {
      const [file, type] = files[path];
      res.writeHead(200, { ...headers, 'Content-Type': type });
      res.end(fs.readFileSync(file));
    } else if (path === '/screen-size') {
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
      res.end(size);
    } else if (path === '/screen.png') {
      const { png } = await picture();
      res.writeHead(200, { ...headers, 'Content-Type': 'image/png' });
      res.end(png);
    } else {
      res.writeHead(404);
      res.end();
    }
  } catch (err) {
    res.writeHead(500, { 'Content-Type': 'text/plain' });
    res.end(err.message);
  }
});

const sessions = new Set();
server.on('upgrade', async (req, socket) => {
  if (new URL(req.url, 'http://localhost').pathname !== '/input') {
    socket.destroy();
    return;
  }
  const ws = accept(req, socket);
  if (!ws) return;
  let session;
  try {
    session = await start({ binary, display, onStderr: (line) => console.error(`xinject: ${line}`) });
  } catch (err) {
    ws.send(JSON.stringify({ error: err.message }));
    ws.close();
    return;
  }
  sessions.add(session);
  session.exited.then(() => sessions.delete(session));
  if (ws.closed) {
    session.end();
    return;
  }
  const forwarding = session.forward(ws, { stallMs });
  forwarding.on('drop', (reason) => console.error(`dropped a message: ${reason}`));
  forwarding.done.then(() => session.end());
  ws.send(JSON.stringify({ ready: true }));
});

server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    server.close();
    await Promise.all([...sessions].map((s) => s.end()));
    process.exit(0);
  });
}
