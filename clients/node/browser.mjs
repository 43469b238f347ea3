// xinject/browser: the remote user's end. attach() forwards the pointer,
// wheel, keyboard and text input that an element showing the remote screen
// receives, as plain objects handed to send(); the Node side gives them to
// session.forward(channel). A plain ES module with no imports, so that a page
// can load it as it is, without a bundler.
//
// What it promises: whatever it pressed is let go of when the press ends
// anywhere (pointer capture: outside the element or the window too), when
// focus leaves the element or the window, when the page is hidden, left or
// detached; a modifier whose key-up was lost is mended by the next pointer
// event, which carries the modifier flags; wheel deltas of every deltaMode
// become whole notches that fit one event each; while anything is held, a
// heartbeat says the page is still there, so that the Node side can tell a
// stalled connection from a held key.

// Units xinject counts to one wheel notch, and whole notches per event (its
// limit is 500 units an axis).
const NOTCH = 40;
const NOTCHES_PER_MESSAGE = 12;

// MouseEvent.buttons bits, in the order of the button indexes (0 primary, 1
// middle, 2 secondary, 3 back, 4 forward).
const BUTTON_BITS = [1, 4, 2, 8, 16];

const defaults = Object.freeze({
  heartbeatMs: 250,
  pixelsPerNotch: 100,
  linesPerNotch: 3,
  notchesPerPage: 10,
  // A flick of more notches than this in one event scrolls this many.
  maxNotchesPerEvent: 100,
  text: true,
  textChunk: 1000,
});

function lengthOf(value) {
  const n = parseFloat(value);
  return Number.isFinite(n) ? n : 0;
}

// The drawn picture's intrinsic size, when the element has one.
function intrinsicSize(element) {
  const tag = element.localName;
  if (tag === 'video' && element.videoWidth > 0) return [element.videoWidth, element.videoHeight];
  if (tag === 'img' && element.naturalWidth > 0) return [element.naturalWidth, element.naturalHeight];
  if (tag === 'canvas' && element.width > 0) return [element.width, element.height];
  return null;
}

const replaced = new Set(['video', 'img', 'canvas', 'object', 'embed']);

// One axis of object-position: where the picture starts in the box, given
// the room left over (negative when it is larger than the box).
function positionOffset(token, room) {
  if (token === undefined || token === 'center') return room / 2;
  if (token === 'left' || token === 'top') return 0;
  if (token === 'right' || token === 'bottom') return room;
  const calc = /^calc\(\s*(-?[\d.]+)%\s*([+-])\s*(-?[\d.]+)px\s*\)$/.exec(token);
  if (calc) return (room * parseFloat(calc[1])) / 100 + (calc[2] === '-' ? -1 : 1) * parseFloat(calc[3]);
  if (token.endsWith('%')) return (room * parseFloat(token)) / 100;
  return lengthOf(token);
}

function splitPosition(value) {
  // Tokens, keeping calc(...) whole.
  const tokens = value.match(/calc\([^)]*\)|\S+/g) ?? [];
  let [x, y] = tokens;
  if (x === 'top' || x === 'bottom') [x, y] = [y ?? 'center', x];
  return [x, y];
}

// Where the picture is drawn, in the element's padding-box coordinates
// (those of MouseEvent.offsetX/offsetY): left, top, width, height.
export function pictureRect(element, screenWidth, screenHeight) {
  const cs = getComputedStyle(element);
  const pad = {
    l: lengthOf(cs.paddingLeft), r: lengthOf(cs.paddingRight),
    t: lengthOf(cs.paddingTop), b: lengthOf(cs.paddingBottom),
  };
  let w = lengthOf(cs.width);
  let h = lengthOf(cs.height);
  if (cs.boxSizing === 'border-box') {
    w -= pad.l + pad.r + lengthOf(cs.borderLeftWidth) + lengthOf(cs.borderRightWidth);
    h -= pad.t + pad.b + lengthOf(cs.borderTopWidth) + lengthOf(cs.borderBottomWidth);
  }
  if (!replaced.has(element.localName)) return { left: pad.l, top: pad.t, width: w, height: h };
  const [iw, ih] = intrinsicSize(element) ?? [screenWidth, screenHeight];
  let dw = w;
  let dh = h;
  const contain = Math.min(w / iw, h / ih);
  switch (cs.objectFit) {
    case 'contain':
      dw = iw * contain;
      dh = ih * contain;
      break;
    case 'cover': {
      const s = Math.max(w / iw, h / ih);
      dw = iw * s;
      dh = ih * s;
      break;
    }
    case 'none':
      dw = iw;
      dh = ih;
      break;
    case 'scale-down': {
      const s = Math.min(1, contain);
      dw = iw * s;
      dh = ih * s;
      break;
    }
    default:
      break;
  }
  const [px, py] = splitPosition(cs.objectPosition || '50% 50%');
  return { left: pad.l + positionOffset(px, w - dw), top: pad.t + positionOffset(py, h - dh), width: dw, height: dh };
}

// The remote pixel under a point given in the element's padding-box
// coordinates; a point off the picture goes to its nearest edge.
export function toScreen(rect, localX, localY, screenWidth, screenHeight) {
  const axis = (v, start, size, pixels) => {
    const p = Math.floor(((v - start) * pixels) / size);
    return Number.isFinite(p) ? Math.max(0, Math.min(pixels - 1, p)) : 0;
  };
  return [axis(localX, rect.left, rect.width, screenWidth), axis(localY, rect.top, rect.height, screenHeight)];
}

// The point of a mouse, pointer or wheel event in the element's padding-box
// coordinates. offsetX/offsetY are fractional for pointer events and undo
// every CSS transform; they are the target's, which is the element itself
// for captured pointers. For a child's event the box is scaled from the
// bounding rectangle (right unless the element is rotated or skewed).
function localPoint(element, e) {
  if (e.target === element) return [e.offsetX, e.offsetY];
  const r = element.getBoundingClientRect();
  const sx = element.offsetWidth > 0 ? r.width / element.offsetWidth : 1;
  const sy = element.offsetHeight > 0 ? r.height / element.offsetHeight : 1;
  return [(e.clientX - r.left) / sx - element.clientLeft, (e.clientY - r.top) / sy - element.clientTop];
}

function flags(e) {
  const out = { shiftKey: e.shiftKey, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey };
  if (typeof e.getModifierState === 'function') {
    out.capsLock = e.getModifierState('CapsLock');
    out.numLock = e.getModifierState('NumLock');
  }
  return out;
}

const textInputs = new Set(['insertText', 'insertFromPaste', 'insertReplacementText', 'insertFromDrop']);

// Forwards element's input through send(message) until the returned
// detach() is called. options: width and height, the remote screen in
// pixels (default: the picture's own size); heartbeatMs; pixelsPerNotch,
// linesPerNotch, notchesPerPage (wheel scale per deltaMode);
// maxNotchesPerEvent; text (false: no text input is forwarded).
export function attach(element, send, options = {}) {
  if (!element || typeof element.addEventListener !== 'function') throw new TypeError('attach() needs an element');
  if (typeof send !== 'function') throw new TypeError('attach() needs a send function');
  const o = { ...defaults, ...options };
  const doc = element.ownerDocument;
  const win = doc.defaultView;

  let buttons = 0; // what was pressed and not let go of, as a buttons mask
  let ignored = 0; // buttons still down from before a release: not pressed again
  const keys = new Set();
  const wheelRest = { x: 0, y: 0 };
  let heartbeat = null;
  let lastMove = null;
  let attached = true;

  const emit = (message) => {
    try {
      send(message);
    } catch {
      // A channel that is closing: the Node side releases when it closes.
    }
  };

  const held = () => buttons !== 0 || keys.size !== 0;
  const beat = () => {
    if (held() && heartbeat === null) heartbeat = win.setInterval(() => emit({ type: 'heartbeat' }), o.heartbeatMs);
    else if (!held() && heartbeat !== null) {
      win.clearInterval(heartbeat);
      heartbeat = null;
    }
  };

  const screenSize = () => {
    if (o.width > 0 && o.height > 0) return [o.width, o.height];
    const own = intrinsicSize(element);
    if (own) return own;
    return [Math.max(1, Math.round(element.clientWidth)), Math.max(1, Math.round(element.clientHeight))];
  };

  // Where the picture is drawn, as of the latest look at the element's
  // style (the costliest part of an event: after an idle moment, reading
  // the computed style takes a tenth of a millisecond).
  let placement = null;
  const look = () => {
    const [w, h] = screenSize();
    placement = { w, h, rect: pictureRect(element, w, h) };
    return placement;
  };

  // soon: a plain move, which goes out with the placement of the previous
  // event and is checked against a fresh look once it is on its way; one
  // that the look changes (the element resized or restyled in between) is
  // sent again at once. A press, a release and a wheel look first.
  const moveTo = (e, soon = false) => {
    const [lx, ly] = localPoint(element, e);
    const f = flags(e);
    const go = ({ w, h, rect }) => {
      const [x, y] = toScreen(rect, lx, ly, w, h);
      const key = `${x},${y},${f.shiftKey},${f.ctrlKey},${f.altKey},${f.metaKey}`;
      if (key === lastMove) return;
      lastMove = key;
      emit({ type: 'move', x, y, ...f });
    };
    if (soon && placement !== null) go(placement);
    go(look());
  };

  const releaseAll = () => {
    if (!held()) return;
    ignored |= buttons;
    buttons = 0;
    keys.clear();
    emit({ type: 'release' });
    beat();
  };

  // The buttons that changed, by comparing masks: a second button pressed
  // while one is held comes only as a pointermove with new buttons.
  const syncButtons = (e) => {
    ignored &= e.buttons;
    const now = e.buttons & ~ignored;
    if (now === buttons) return;
    const f = flags(e);
    for (let index = 0; index < BUTTON_BITS.length; ++index) {
      const bit = BUTTON_BITS[index];
      if ((now & bit) === (buttons & bit)) continue;
      const down = (now & bit) !== 0;
      emit({ type: 'button', button: index, down, shiftKey: f.shiftKey, ctrlKey: f.ctrlKey, altKey: f.altKey,
        metaKey: f.metaKey });
    }
    buttons = now;
    beat();
  };

  // The text sink: keyboard focus for the element, and the editable place
  // that text input and IME composition need (they reach no canvas or video).
  const sink = doc.createElement('textarea');
  sink.setAttribute('aria-label', 'remote keyboard');
  sink.setAttribute('autocomplete', 'off');
  sink.setAttribute('autocapitalize', 'off');
  sink.setAttribute('spellcheck', 'false');
  sink.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0;padding:0;border:0;' +
    'resize:none;overflow:hidden;pointer-events:none;z-index:-1';
  (doc.body ?? doc.documentElement).appendChild(sink);
  const ours = (node) => node === sink || node === element;
  const takeFocus = () => {
    if (doc.activeElement !== sink) sink.focus({ preventScroll: true });
  };

  const listeners = [];
  const on = (target, type, fn, opts) => {
    target.addEventListener(type, fn, opts);
    listeners.push([target, type, fn, opts]);
  };

  on(element, 'pointerdown', (e) => {
    if (!e.isPrimary) return;
    // No focus change, text selection or drag of the picture; the sink
    // takes the keyboard instead.
    e.preventDefault();
    takeFocus();
    try {
      element.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone.
    }
    moveTo(e);
    syncButtons(e);
  });
  // pointerrawupdate comes as soon as the input does, where pointermove
  // waits for the next animation frame; both are taken (the second of the
  // two for one position changes nothing), since a chord's button may come
  // with either.
  const moved = (e) => {
    if (!e.isPrimary) return;
    moveTo(e, true);
    syncButtons(e);
  };
  on(element, 'pointermove', moved);
  if ('onpointerrawupdate' in win) on(element, 'pointerrawupdate', moved);
  on(element, 'pointerup', (e) => {
    if (!e.isPrimary) return;
    // Cancelled, so that back and forward do not navigate this page.
    e.preventDefault();
    moveTo(e);
    syncButtons(e);
  });
  const lost = () => {
    if (buttons === 0) return;
    ignored |= buttons;
    for (let index = 0; index < BUTTON_BITS.length; ++index)
      if (buttons & BUTTON_BITS[index]) emit({ type: 'button', button: index, down: false });
    buttons = 0;
    beat();
  };
  on(element, 'pointercancel', lost);
  on(element, 'lostpointercapture', (e) => {
    // The capture goes with the last button; one lost while buttons are
    // still down (the element moved in the document, say) lets go of them.
    if (e.buttons === 0 && buttons !== 0) syncButtons(e);
    else if (buttons !== 0) lost();
  });
  // A second button's press comes as mousedown without pointerdown; it
  // would move the focus. Back and forward navigate on the mouseup.
  for (const type of ['mousedown', 'mouseup', 'auxclick', 'contextmenu', 'dragstart', 'selectstart'])
    on(element, type, (e) => e.preventDefault());

  on(element, 'wheel', (e) => {
    e.preventDefault();
    moveTo(e);
    const scale = e.deltaMode === 1 ? NOTCH / o.linesPerNotch
      : e.deltaMode === 2 ? NOTCH * o.notchesPerPage : NOTCH / o.pixelsPerNotch;
    const limit = o.maxNotchesPerEvent * NOTCH;
    const notches = {};
    for (const [axis, delta] of [['x', e.deltaX], ['y', e.deltaY]]) {
      if (!Number.isFinite(delta)) continue;
      const sum = Math.max(-limit, Math.min(limit, wheelRest[axis] + delta * scale));
      notches[axis] = Math.trunc(sum / NOTCH);
      wheelRest[axis] = sum - notches[axis] * NOTCH;
    }
    let nx = notches.x ?? 0;
    let ny = notches.y ?? 0;
    while (nx !== 0 || ny !== 0) {
      const cx = Math.max(-NOTCHES_PER_MESSAGE, Math.min(NOTCHES_PER_MESSAGE, nx));
      const cy = Math.max(-NOTCHES_PER_MESSAGE, Math.min(NOTCHES_PER_MESSAGE, ny));
      emit({ type: 'wheel', dx: cx * NOTCH, dy: cy * NOTCH });
      nx -= cx;
      ny -= cy;
    }
  }, { passive: false });

  const keydown = (e) => {
    // An IME's keys: the text comes with the composition.
    if (e.isComposing || e.keyCode === 229 || !e.code) return;
    // Cancelled, so that the key neither types into the sink (its text
    // would come a second time, as text input) nor acts on this page.
    e.preventDefault();
    keys.add(e.code);
    emit({ type: 'key', code: e.code, down: true, repeat: e.repeat, ...flags(e) });
    beat();
  };
  const keyup = (e) => {
    if (!keys.has(e.code)) return;
    e.preventDefault();
    keys.delete(e.code);
    const f = flags(e);
    emit({ type: 'key', code: e.code, down: false, shiftKey: f.shiftKey, ctrlKey: f.ctrlKey, altKey: f.altKey,
      metaKey: f.metaKey });
    beat();
  };
  for (const target of [sink, element]) {
    on(target, 'keydown', keydown);
    on(target, 'keyup', keyup);
  }

  const sendText = (text) => {
    if (!o.text || typeof text !== 'string' || text === '') return;
    const chars = Array.from(text);
    for (let i = 0; i < chars.length; i += o.textChunk) emit({ type: 'text', text: chars.slice(i, i + o.textChunk).join('') });
  };
  on(sink, 'beforeinput', (e) => {
    if (e.inputType === 'insertCompositionText') return;
    e.preventDefault();
    if (textInputs.has(e.inputType)) sendText(e.data ?? e.dataTransfer?.getData('text/plain'));
  });
  on(sink, 'compositionend', (e) => {
    sendText(e.data);
    win.setTimeout(() => {
      sink.value = '';
    }, 0);
  });

  // Focus leaving the element and its sink lets go of everything. A press
  // of our own that moved the focus anyway (to a focusable element around
  // the picture) takes it back instead.
  const focusOut = (e) => {
    if (ours(e.relatedTarget)) return;
    win.setTimeout(() => {
      if (!attached || ours(doc.activeElement)) return;
      const around = doc.activeElement === null || doc.activeElement.contains(element);
      if (buttons !== 0 && around && doc.hasFocus()) takeFocus();
      else releaseAll();
    }, 0);
  };
  on(sink, 'focusout', focusOut);
  on(element, 'focusout', focusOut);
  on(element, 'focusin', takeFocus);
  on(win, 'blur', releaseAll);
  on(win, 'pagehide', releaseAll);
  on(doc, 'visibilitychange', () => {
    if (doc.visibilityState === 'hidden') releaseAll();
  });

  return function detach() {
    if (!attached) return;
    attached = false;
    releaseAll();
    for (const [target, type, fn, opts] of listeners) target.removeEventListener(type, fn, opts);
    if (heartbeat !== null) win.clearInterval(heartbeat);
    heartbeat = null;
    sink.remove();
  };
}
