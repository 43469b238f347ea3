// Generated from xinject's own tables (src/protocol.h) by
// clients/node/generate_protocol.cc: do not edit. After a change there,
// `cmake --build build --target node_protocol` writes it anew; the test
// node_protocol_current fails until then.

/** A W3C `KeyboardEvent.code` name that xinject knows (its own key table). */
export type KeyCode =
  | 'Escape' | 'Digit1' | 'Digit2' | 'Digit3' | 'Digit4' | 'Digit5' | 'Digit6' | 'Digit7'
  | 'Digit8' | 'Digit9' | 'Digit0' | 'Minus' | 'Equal' | 'Backspace' | 'Tab' | 'KeyQ' | 'KeyW'
  | 'KeyE' | 'KeyR' | 'KeyT' | 'KeyY' | 'KeyU' | 'KeyI' | 'KeyO' | 'KeyP' | 'BracketLeft'
  | 'BracketRight' | 'Enter' | 'ControlLeft' | 'KeyA' | 'KeyS' | 'KeyD' | 'KeyF' | 'KeyG' | 'KeyH'
  | 'KeyJ' | 'KeyK' | 'KeyL' | 'Semicolon' | 'Quote' | 'Backquote' | 'ShiftLeft' | 'Backslash'
  | 'KeyZ' | 'KeyX' | 'KeyC' | 'KeyV' | 'KeyB' | 'KeyN' | 'KeyM' | 'Comma' | 'Period' | 'Slash'
  | 'ShiftRight' | 'NumpadMultiply' | 'AltLeft' | 'Space' | 'CapsLock' | 'F1' | 'F2' | 'F3' | 'F4'
  | 'F5' | 'F6' | 'F7' | 'F8' | 'F9' | 'F10' | 'NumLock' | 'ScrollLock' | 'Numpad7' | 'Numpad8'
  | 'Numpad9' | 'NumpadSubtract' | 'Numpad4' | 'Numpad5' | 'Numpad6' | 'NumpadAdd' | 'Numpad1'
  | 'Numpad2' | 'Numpad3' | 'Numpad0' | 'NumpadDecimal' | 'IntlBackslash' | 'F11' | 'F12'
  | 'IntlRo' | 'IntlYen' | 'NumpadEnter' | 'ControlRight' | 'NumpadDivide' | 'PrintScreen'
  | 'AltRight' | 'Home' | 'ArrowUp' | 'PageUp' | 'ArrowLeft' | 'ArrowRight' | 'End' | 'ArrowDown'
  | 'PageDown' | 'Insert' | 'Delete' | 'NumpadEqual' | 'Pause' | 'MetaLeft' | 'MetaRight'
  | 'ContextMenu' | 'F13' | 'F14' | 'F15' | 'F16' | 'F17' | 'F18' | 'F19' | 'F20' | 'F21' | 'F22'
  | 'F23' | 'F24';

/** Every key code xinject knows, in the order of its own table. */
export declare const KEY_CODES: readonly KeyCode[];

/** Button indexes as xinject numbers them (X buttons 1, 2, 3, 8 and 9): a browser's `MouseEvent.button`. */
export type ButtonIndex = 0 | 1 | 2 | 3 | 4;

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
