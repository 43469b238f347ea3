// Type declarations for the xinject Node.js client (index.js).

import { EventEmitter } from 'node:events';

/** The W3C `KeyboardEvent.code` names xinject knows (its own table). */
export declare const KEY_CODES: readonly string[];

/** Button indexes as xinject numbers them: X buttons 1, 2, 3, 8 and 9. */
export declare const BUTTONS: Readonly<{
  primary: 0;
  middle: 1;
  secondary: 2;
  back: 3;
  forward: 4;
}>;

/** The longest event line xinject reads, in UTF-8 bytes without the newline. */
export declare const MAX_LINE_BYTES: 4095;

/** Wheel units to one notch. */
export declare const WHEEL_NOTCH: 40;

/** The most wheel units one event takes per axis; send a longer scroll as several events. */
export declare const MAX_WHEEL: 500;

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

/** Why start() did not give a session. By then the process has ended. */
export declare class XinjectRefusal extends Error {
  constructor(kind: RefusalKind, message: string, details?: {
    exitCode?: number | null;
    signal?: NodeJS.Signals | null;
    stderr?: string[];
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

export type KeyCode = string;
export type ButtonIndex = 0 | 1 | 2 | 3 | 4;

export interface MoveEvent { type: 'move'; x: number; y: number; [member: string]: unknown }
export interface ButtonEvent { type: 'button'; button: ButtonIndex; down?: boolean; [member: string]: unknown }
export interface WheelEvent { type: 'wheel'; dx?: number; dy?: number; [member: string]: unknown }
export interface KeyEvent { type: 'key'; code: KeyCode; down?: boolean; [member: string]: unknown }
export interface ReleaseEvent { type: 'release'; [member: string]: unknown }
export type XinjectEvent = MoveEvent | ButtonEvent | WheelEvent | KeyEvent | ReleaseEvent;

/**
 * The protocol line for one event, without its newline. Throws TypeError or
 * RangeError for an event that xinject would drop or apply otherwise.
 */
export declare function encodeEvent(event: XinjectEvent): string;

/** How long each withdrawal step is given to end the process, in ms. */
export interface WithdrawWaits {
  /** After deleting the permission file (default 1000). */
  permissionMs?: number;
  /** After closing xinject's standard input (default 1000). */
  stdinMs?: number;
  /** After SIGTERM, before SIGKILL (default 1000). */
  sigtermMs?: number;
}

export type WithdrawStep = 'permission' | 'stdin' | 'sigterm' | 'sigkill';

/** How a session ended. */
export interface SessionEnd {
  code: number | null;
  signal: NodeJS.Signals | null;
  /** The last withdrawal step taken before it ended; null when it ended by itself. */
  step: WithdrawStep | null;
  withdrawn: boolean;
}

export interface StartOptions {
  /** Path of the xinject program. */
  binary: string;
  /** Its environment (default process.env). */
  env?: NodeJS.ProcessEnv;
  /** DISPLAY for it, over env's. */
  display?: string;
  /** How long to wait for the status line (default 5000 ms). */
  statusTimeoutMs?: number;
  /** How much may wait behind a full pipe before send() returns false (default 1 MiB). */
  maxQueuedBytes?: number;
  withdrawWaits?: WithdrawWaits;
  /** Every standard error line, also those before the status line. */
  onStderr?: (line: string) => void;
  /** xinject lost its display; it should be withdrawn. */
  onDisplayLost?: (display: string, line: string) => void;
}

export type SessionState = 'starting' | 'running' | 'withdrawing' | 'ended';

export declare class Session extends EventEmitter {
  private constructor();
  /** Absolute path of the private permission file. */
  readonly permissionPath: string;
  readonly pid: number | undefined;
  readonly state: SessionState;
  /** Bytes accepted but not yet taken by the pipe. */
  readonly queuedBytes: number;
  /** True while the pipe is full and sends wait in the queue. */
  readonly needsDrain: boolean;
  /** The error that closed xinject's input (EPIPE), if one did. */
  readonly inputError: Error | null;
  /** The display named in the lost-display line, once there was one. */
  readonly displayLost?: string;
  /** Resolves when the process has ended, however it ended. */
  readonly exited: Promise<SessionEnd>;

  // Each send returns true when the line was written or queued, false when
  // it was not sent: the session is withdrawing or over, its input is closed,
  // or the queue is full. Invalid events throw TypeError or RangeError.
  move(x: number, y: number): boolean;
  button(button: ButtonIndex, down: boolean): boolean;
  wheel(dx: number, dy: number): boolean;
  key(code: KeyCode, down: boolean): boolean;
  /** A press and a release of one key. */
  tap(code: KeyCode): boolean;
  release(): boolean;
  send(event: XinjectEvent): boolean;

  /** Resolves true once the queue has gone into the pipe, false if the input closed first. */
  drain(): Promise<boolean>;

  /** Ends the session in escalating steps; the same promise for every call. */
  withdraw(waits?: WithdrawWaits): Promise<SessionEnd>;

  on(event: 'stderr', listener: (line: string) => void): this;
  on(event: 'display-lost', listener: (display: string, line: string) => void): this;
  on(event: 'exit', listener: (end: SessionEnd) => void): this;
  once(event: 'stderr', listener: (line: string) => void): this;
  once(event: 'display-lost', listener: (display: string, line: string) => void): this;
  once(event: 'exit', listener: (end: SessionEnd) => void): this;
}

/**
 * Starts xinject on a fresh private permission file. Resolves once it is
 * ready; rejects with an XinjectRefusal otherwise.
 */
export declare function start(options: StartOptions): Promise<Session>;
