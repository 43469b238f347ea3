// The example page: the screen as a picture refreshed a few times a second,
// and its input forwarded through xinject/browser over a WebSocket on this
// page's own origin. ?box=WIDTHxHEIGHT sets the box the picture is fitted
// into (CSS pixels); ?refresh=MS the pause between pictures (250 ms by
// default), ?refresh=none only a first picture (for the tests, which look at
// where input lands, not at what the screen shows: each picture costs the
// server, the browser and the X server a whole screen's worth of work).

import { attach } from '/browser.mjs';

const screen = document.getElementById('screen');
const status = document.getElementById('status');
const query = new URLSearchParams(location.search);
const box = /^(\d+)x(\d+)$/.exec(query.get('box') ?? '');
if (box) {
  screen.style.width = `${box[1]}px`;
  screen.style.height = `${box[2]}px`;
}

const example = { ready: false, detach: null, socket: null, frames: 0 };
window.xinjectExample = example;

const pauseMs = /^\d+$/.test(query.get('refresh') ?? '') ? Number(query.get('refresh')) : 250;
const once = query.get('refresh') === 'none';

// One picture at a time: the next is asked for once the last has been drawn.
async function refresh() {
  for (;;) {
    const next = new Image();
    next.src = `/screen.png?${Date.now()}`;
    try {
      await next.decode();
      screen.src = next.src;
      example.frames += 1;
      if (once) return;
    } catch {
      // A failed capture: try again after the pause.
    }
    await new Promise((resolve) => setTimeout(resolve, once ? 250 : pauseMs));
  }
}

const { width, height } = await (await fetch('/screen-size')).json();
const socket = new WebSocket(`ws://${location.host}/input`);
example.socket = socket;
socket.addEventListener('message', (e) => {
  const said = JSON.parse(e.data);
  if (said.ready) {
    example.detach = attach(screen, (message) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
    }, { width, height });
    example.ready = true;
    status.textContent = `Remote screen ${width}×${height}: click it to take the keyboard.`;
  } else if (said.error) status.textContent = `xinject refused: ${said.error}`;
});
socket.addEventListener('close', () => {
  status.textContent = 'Disconnected.';
  example.ready = false;
});
refresh();
