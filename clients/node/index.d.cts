// Type declarations for the xinject Node.js client: index.cjs, and index.js,
// which gives ES modules the same objects (index.d.ts re-exports these).

import { EventEmitter } from 'node:events';

import type { ButtonIndex, KeyCode } from './protocol.cjs';

/** xinject's key table, buttons and limits (KEY_CODES, KeyCode, BUTTONS, ButtonIndex, MAX_LINE_BYTES, WHEEL_NOTCH, MAX_WHEEL). */
export * from './protocol.cjs';

/** Whether a value (a browser's `KeyboardEvent.code`, say) is a key code xinject knows. */
export declare function isKeyCode(value: unknown): value is KeyCode;

export type RefusalKind =
  | 'no-permission'
  | 'wayland'
  | 'display'
  | 'xtest'
  | 'setup'
  | 'no-status'
  | 'binary-missing'
  | 'unknown';

export declare const REFUSAL: Readonly<{
  NO_PERMISSION: 'no-permission';
  WAYLAND: 'wayland';
  DISPLAY: 'display';
  XTEST: 'xtest';
  SETUP: 'setup';
  NO_STATUS: 'no-status';
  BINARY_MISSING: 'binary-missing';
  UNKNOWN: 'unknown';
}>;

/** The kind of an error message from xinject's status line. */
export declare function refusalKind(message: string): RefusalKind;

/** Why start() or findBinary() gave no session or binary. By then any process it started has ended. */
export declare class XinjectRefusal extends Error {
  constructor(kind: RefusalKind, message: string, details?: {
    exitCode?: number | null | undefined;
    signal?: NodeJS.Signals | null | undefined;
    stderr?: string[] | undefined;
    cause?: unknown;
  });
  readonly name: 'XinjectRefusal';
  /** Which refusal. */
  kind: RefusalKind;
  /** xinject's exit status; null when it did not start or was killed. */
  exitCode: number | null;
  /** The signal that ended it, when one did. */
  signal: NodeJS.Signals | null;
  /** Its standard error lines before the refusal. */
  stderr: string[];
}

/** A browser's modifier flags as of the event; false releases what xinject holds of that modifier. */
export interface ModifierFlags {
  shiftKey?: boolean | null | undefined;
  ctrlKey?: boolean | null | undefined;
  altKey?: boolean | null | undefined;
  metaKey?: boolean | null | undefined;
}

export interface XinjectMove {
  type: 'move';
  x: number;
  y: number;
}
export interface XinjectButton extends ModifierFlags {
  type: 'button';
  /** 0-4 (see BUTTONS); any other number throws a RangeError. */
  button: ButtonIndex;
  /** true presses; false or absent releases. */
  down?: boolean | undefined;
}
export interface XinjectWheel {
  type: 'wheel';
  /** Units, 40 to a notch, at most MAX_WHEEL either way. */
  dx?: number | undefined;
  dy?: number | undefined;
}
export interface XinjectKey extends ModifierFlags {
  type: 'key';
  code: KeyCode;
  /** true presses; false or absent releases. */
  down?: boolean | undefined;
  /** On a press: the application forwards the remote side's own repeats for this key. */
  repeat?: boolean | null | undefined;
  /** On a press: the remote keyboard's Caps Lock state. */
  capsLock?: boolean | null | undefined;
  /** On a press: the remote keyboard's Num Lock state. */
  numLock?: boolean | null | undefined;
}
export interface XinjectRelease {
  type: 'release';
}
/**
 * Types these characters, whatever the local layout and whatever is held or
 * locked there. Line breaks ("\n", "\r\n", "\r") are Return, "\t" is Tab,
 * other control characters are skipped. The line must fit MAX_LINE_BYTES:
 * Session.text() cuts a longer text into lines that do.
 */
export interface XinjectText {
  type: 'text';
  text: string;
}
export type XinjectEvent = XinjectMove | XinjectButton | XinjectWheel | XinjectKey | XinjectRelease | XinjectText;

/**
 * The protocol line for one event, without its newline. Throws TypeError or
 * RangeError for an event that xinject would drop or apply otherwise.
 */
export declare function encodeEvent(event: XinjectEvent): string;

/**
 * The members of a browser's KeyboardEvent, MouseEvent or PointerEvent that
 * fromDomEvent reads; a real event will do, and so will a plain object sent
 * over the network, with capsLock/numLock in place of getModifierState().
 */
export interface DomEventLike {
  type: string;
  code?: string | undefined;
  button?: number | undefined;
  repeat?: boolean | null | undefined;
  shiftKey?: boolean | null | undefined;
  ctrlKey?: boolean | null | undefined;
  altKey?: boolean | null | undefined;
  metaKey?: boolean | null | undefined;
  getModifierState?: ((key: string) => boolean) | undefined;
  capsLock?: boolean | null | undefined;
  numLock?: boolean | null | undefined;
  /** KeyboardEvent.key: read in typing: 'text' mode. */
  key?: string | undefined;
  /** KeyboardEvent.isComposing, InputEvent.isComposing. */
  isComposing?: boolean | undefined;
  /** KeyboardEvent.keyCode: 229 while an input method takes the key. */
  keyCode?: number | undefined;
  /** InputEvent.inputType: insertText, insertFromPaste or insertReplacementText carry text. */
  inputType?: string | undefined;
  /** InputEvent.data, CompositionEvent.data. */
  data?: string | null | undefined;
  /** InputEvent.dataTransfer, for a paste whose data is null. */
  dataTransfer?: { getData(format: string): string } | null | undefined;
}

export interface FromDomEventOptions {
  /**
   * 'keys' (the default): keys are positional, the local layout decides what
   * they type; right for shortcuts, games and a remote user on the same
   * layout. 'text': a printable key pressed without Control, Alt or Meta
   * (AltGraph allowed) becomes a text event with its e.key, what the remote
   * layout typed; its key-up stays a key-up, which xinject ignores for a key
   * it does not hold; a Dead key or a key taken by an input method sends
   * nothing until the composed character comes. Everything else stays
   * positional.
   */
  typing?: 'keys' | 'text' | undefined;
}

/**
 * The event for a keydown/keyup (a key event) or a mousedown/mouseup,
 * pointerdown/pointerup (a button event), a text event for a beforeinput or
 * input that inserts text (forward one of the two) and for a compositionend;
 * null for any other type. Throws
 * like encodeEvent for a code xinject does not know or a flag that is not
 * a boolean.
 */
export declare function fromDomEvent(
  event: DomEventLike,
  options?: FromDomEventOptions,
): XinjectKey | XinjectButton | XinjectText | null;

/** How long each step of the end is given to end the process, in ms. */
export interface EndWaits {
  /** end(): after closing xinject's input gently (default 5000). */
  endMs?: number | undefined;
  /** After deleting the permission file (default 1000). */
  permissionMs?: number | undefined;
  /** After closing xinject's standard input at once (default 1000). */
  stdinMs?: number | undefined;
  /** After SIGTERM, before SIGKILL (default 1000). */
  sigtermMs?: number | undefined;
}

/** What a promise rejects with when its AbortSignal fires (as Node's own APIs do). */
export interface AbortError extends Error {
  readonly name: 'AbortError';
  readonly code: 'ABORT_ERR';
  /** The signal's reason. */
  readonly cause: unknown;
}

export interface EndOptions extends EndWaits {
  /** Gives up waiting: the steps left are taken at once (SIGKILL still after sigtermMs) and the promise rejects with an AbortError. */
  signal?: AbortSignal | undefined;
}

export type EndStep = 'end' | 'permission' | 'stdin' | 'sigterm' | 'sigkill';

/** How a session ended. */
export interface SessionEnd {
  code: number | null;
  signal: NodeJS.Signals | null;
  /**
   * The last step taken before it ended; null when it ended by itself.
   * 'permission' also when the permission file was deleted by another hand.
   */
  step: EndStep | null;
  /** Whether a withdrawal step (anything after 'end') was taken. */
  withdrawn: boolean;
}

export interface StartOptions {
  /** Path of the xinject program (see findBinary). */
  binary: string;
  /** Its environment (default process.env). */
  env?: NodeJS.ProcessEnv | undefined;
  /** DISPLAY for it, over env's. */
  display?: string | undefined;
  /** How long to wait for the status line (default 5000 ms). */
  statusTimeoutMs?: number | undefined;
  /** How much may wait behind a full pipe before a press is refused (default 1 MiB). */
  maxQueuedBytes?: number | undefined;
  /** The default waits of end() and withdraw(). */
  withdrawWaits?: EndWaits | undefined;
  /** Every standard error line, also those before the status line. */
  onStderr?: ((line: string) => void) | undefined;
  /** xinject lost its display; it should be withdrawn. */
  onDisplayLost?: ((display: string, line: string) => void) | undefined;
  /** Aborts the start: the process is killed and the promise rejects with an AbortError. */
  signal?: AbortSignal | undefined;
}

export type SessionState = 'starting' | 'running' | 'ending' | 'withdrawing' | 'ended';

/** The events a Session emits, with their listeners' arguments. */
export interface SessionEvents {
  stderr: [line: string];
  'display-lost': [display: string, line: string];
  exit: [end: SessionEnd];
  /** Behind a full pipe, wheel distance beyond 100 notches an axis was cut: this much. */
  overflow: [lost: { dx: number; dy: number }];
}

type SessionListener<K extends keyof SessionEvents> = (...args: SessionEvents[K]) => void;

export declare class Session extends EventEmitter {
  private constructor();
  /** Absolute path of the private permission file. */
  readonly permissionPath: string;
  /** xinject's process id. */
  readonly pid: number | undefined;
  readonly state: SessionState;
  /** Bytes accepted but not yet taken by the pipe. */
  readonly queuedBytes: number;
  /** Entries waiting behind a full pipe. */
  readonly queuedEvents: number;
  /** True while the pipe is full and sends wait in the queue. */
  readonly needsDrain: boolean;
  /** The error that closed xinject's input (EPIPE), if one did. */
  readonly inputError: Error | null;
  /** The display named in the lost-display line, once there was one. */
  readonly displayLost?: string;
  /** Resolves when the process has ended, however it ended. */
  readonly exited: Promise<SessionEnd>;

  // Each send returns true when the line was written or queued (or, behind a
  // full pipe, is a release with nothing left to release), false when it was
  // not sent: the session is ending or over, its input is closed, or it is a
  // press and the queue is full. Invalid events throw TypeError or RangeError.
  move(x: number, y: number): boolean;
  button(button: ButtonIndex, down?: boolean): boolean;
  wheel(dx: number, dy: number): boolean;
  key(code: KeyCode, down?: boolean): boolean;
  /** A press and a release of one key. */
  tap(code: KeyCode): boolean;
  release(): boolean;
  /** Types text, in as many lines as it takes, each cut between characters; false from the first line not sent. */
  text(text: string): boolean;
  send(event: XinjectEvent): boolean;

  /** Forwards the messages of xinject/browser from a channel (see forward()). */
  forward(channel: ForwardChannel, options?: ForwardOptions): Forwarding;

  /** Resolves true once the queue has gone into the pipe, false if the input closed first. */
  drain(): Promise<boolean>;

  /** Closes the input after everything sent, so that xinject applies it all, releases and exits; escalates after endMs. */
  end(options?: EndOptions): Promise<SessionEnd>;
  /** Withdraws at once (the queue is dropped) and escalates; a later call can only shorten the waits. */
  withdraw(options?: EndOptions): Promise<SessionEnd>;

  on<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  once<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  off<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  addListener<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  removeListener<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  prependListener<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
  prependOnceListener<K extends keyof SessionEvents>(event: K, listener: SessionListener<K>): this;
}

/**
 * Starts xinject on a fresh private permission file. Resolves once it is
 * ready; rejects with an XinjectRefusal otherwise (an AbortError when
 * options.signal aborts it).
 */
export declare function start(options: StartOptions): Promise<Session>;

/**
 * A channel carrying xinject/browser's messages: an EventEmitter that emits
 * 'message' (ws, Electron's MessagePortMain, an adapter around ipcMain) or
 * an EventTarget (a WHATWG WebSocket); its 'close', 'end' or 'error' ends
 * the forwarding.
 */
export type ForwardChannel =
  | { on(event: string, listener: (...args: any[]) => void): unknown; off?(event: string, listener: (...args: any[]) => void): unknown; removeListener?(event: string, listener: (...args: any[]) => void): unknown }
  | { addEventListener(type: string, listener: (event: any) => void): void; removeEventListener(type: string, listener: (event: any) => void): void };

export interface ForwardOptions {
  /** How long the channel may be quiet while something is held before it is released (default 1000 ms). */
  stallMs?: number | undefined;
  /** A longer message is dropped (default 65536 bytes). */
  maxMessageBytes?: number | undefined;
  /** A wheel message beyond this many notches an axis is cut to it (default 100). */
  maxWheelNotches?: number | undefined;
}

/** Why a forwarding stopped. */
export type ForwardEnd = 'channel closed' | 'channel ended' | 'channel error' | 'session ended' | (string & {});

export interface ForwardingEvents {
  /** A message was dropped: why, and the message as it came. */
  drop: [reason: string, data: unknown];
  /** The channel was quiet for stallMs while something was held: it was released. */
  stall: [];
  close: [reason: ForwardEnd];
}

type ForwardingListener<K extends keyof ForwardingEvents> = (...args: ForwardingEvents[K]) => void;

/** A channel's messages going to a session; see Session.forward. */
export interface Forwarding extends EventEmitter {
  readonly session: Session;
  /** Messages received, dropped as malformed, refused by the session (a press behind a full queue). */
  readonly received: number;
  readonly dropped: number;
  readonly refused: number;
  /** Releases after the channel went quiet while something was held. */
  readonly stalls: number;
  readonly closed: boolean;
  /** Whether the messages so far hold a key or button. */
  readonly holding: boolean;
  /** Resolves with why forwarding stopped. */
  readonly done: Promise<ForwardEnd>;
  /** Stops forwarding and releases what is held. */
  close(reason?: string): void;
  on<K extends keyof ForwardingEvents>(event: K, listener: ForwardingListener<K>): this;
  once<K extends keyof ForwardingEvents>(event: K, listener: ForwardingListener<K>): this;
  off<K extends keyof ForwardingEvents>(event: K, listener: ForwardingListener<K>): this;
}

/** session.forward(channel, options), as a function. */
export declare function forward(session: Session, channel: ForwardChannel, options?: ForwardOptions): Forwarding;

export interface FindBinaryOptions {
  /** Electron's `app`: when `app.isPackaged`, xinject is looked for in resourcesPath only. */
  app?: { readonly isPackaged: boolean } | undefined;
  /** Default `process.resourcesPath` (Electron's). */
  resourcesPath?: string | undefined;
  /** When not packaged: the one file to check, in place of the search of PATH, /usr/bin and /usr/local/bin. */
  devBinary?: string | undefined;
  /** The one file to check, packaged or not. */
  binary?: string | undefined;
  /** Where PATH comes from, and the environment of the check (default process.env). */
  env?: NodeJS.ProcessEnv | undefined;
  /** How long the check may run (default 5000 ms). */
  timeoutMs?: number | undefined;
}

/**
 * The absolute path of an xinject that runs, checked by running it without
 * arguments; rejects with an XinjectRefusal of kind 'binary-missing' saying
 * what was tried.
 */
export declare function findBinary(options?: FindBinaryOptions): Promise<string>;
