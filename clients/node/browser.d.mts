// Type declarations for xinject/browser (browser.mjs), the page module. It
// runs in a browser: these types use the DOM's.

/** Modifier and lock flags as the browser reported them on the event. */
export interface PageFlags {
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  capsLock?: boolean;
  numLock?: boolean;
}

/** What attach() hands to send(): plain objects, for JSON or structured cloning. */
export type PageMessage =
  | ({ type: 'move'; x: number; y: number } & PageFlags)
  | { type: 'button'; button: 0 | 1 | 2 | 3 | 4; down: boolean; shiftKey?: boolean; ctrlKey?: boolean; altKey?: boolean; metaKey?: boolean }
  | ({ type: 'key'; code: string; down: true; repeat: boolean } & PageFlags)
  | { type: 'key'; code: string; down: false; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }
  | { type: 'wheel'; dx: number; dy: number }
  | { type: 'text'; text: string }
  | { type: 'release' }
  | { type: 'heartbeat' };

export interface AttachOptions {
  /** The remote screen in pixels (default: the picture's own size: videoWidth, naturalWidth, a canvas's width). */
  width?: number;
  height?: number;
  /** How often a heartbeat is sent while anything is held (default 250 ms). */
  heartbeatMs?: number;
  /** Wheel scale per deltaMode: pixels (default 100), lines (default 3) to a notch; notches a page (default 10). */
  pixelsPerNotch?: number;
  linesPerNotch?: number;
  notchesPerPage?: number;
  /** The most notches one wheel event scrolls (default 100). */
  maxNotchesPerEvent?: number;
  /** false: text input (typing into the page's text sink, paste, IME) is not forwarded (default true). */
  text?: boolean;
  /** Characters per text message (default 1000). */
  textChunk?: number;
}

/** Forwards element's input through send until detach() is called; detach() releases what is held. */
export declare function attach(element: HTMLElement, send: (message: PageMessage) => void, options?: AttachOptions): () => void;

/** Where the picture is drawn in the element's padding box (the coordinates of offsetX/offsetY). */
export declare function pictureRect(element: Element, screenWidth: number, screenHeight: number):
  { left: number; top: number; width: number; height: number };

/** The remote pixel under a point of the padding box; a point off the picture goes to its nearest edge. */
export declare function toScreen(rect: { left: number; top: number; width: number; height: number },
  localX: number, localY: number, screenWidth: number, screenHeight: number): [number, number];
