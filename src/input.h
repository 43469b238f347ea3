// The input state tracker: turns events into backend operations and remembers
// what this session holds down, so that it can release exactly that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"
#include "event.h"

// value limited to -bound..bound.
double clamp(double value, double bound);

class input {
 public:
  // Waits between release passes; the default sleeps. Tests pass one that
  // records the pauses instead of taking them.
  using pauseFunction = std::function<void(std::chrono::milliseconds)>;

  explicit input(backend& b, pauseFunction pause = sleepFor);
  // Asked before each character of a "text" event: false stops it there.
  // Until set, a text runs to its end.
  void setGate(std::function<bool()> goOn) { goOn_ = std::move(goOn); }

  // One event: at most one backend operation, or a release of everything for
  // "release". Unknown types and out-of-range buttons do nothing.
  //
  // The browser's attributes, where a line carries them (absent: as if the
  // line had none): on key and button events, a modifier flag that is false
  // first releases the held keys of that modifier (both sides; AltRight
  // only with its own key-up), never the event's own key. On a key down,
  // CapsLock and NumLock set those locks first (not on their own keys), and
  // Repeat presses the key with the server's auto-repeat off for as long as
  // it is held; for a key already held, a release and a press, or nothing
  // for a modifier. A "text" event types its Text (nothing for an empty
  // one), asking the gate before each character.
  void apply(const event& e);
  // Releases everything held, in up to three passes 10 ms apart; no pause
  // once nothing is held, none after the last pass.
  void release();
  // One pass: every held button, then every held key.
  void releasePressed();

  const std::vector<int64_t>& pressedButtons() const { return pressedButtons_; }
  const std::vector<std::string>& pressedKeys() const { return pressedKeys_; }

 private:
  static void sleepFor(std::chrono::milliseconds d);
  void releaseModifiers(const event& e, std::string_view own);
  void setLocks(const event& e);
  void keyOwnRepeat(const std::string& code);

  backend& backend_;
  pauseFunction pause_;
  std::function<bool()> goOn_ = [] { return true; };
  // Small flat sets: a session holds a handful of entries at most, and key
  // names fit std::string's inline buffer, so pressing does not allocate.
  std::vector<int64_t> pressedButtons_;
  std::vector<std::string> pressedKeys_;
};
