// The injection backend contract: one operation per kind of input. The one
// implementation is x11Backend (input_linux.h); tests use recording fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "result.h"

class backend {
 public:
  virtual ~backend() = default;
  // Presses (down) or releases button index 0-4. True when the request was sent.
  virtual bool button(int64_t index, bool down) = 0;
  // Waits until the server has processed every request, then disconnects.
  virtual void close() = 0;
  // Presses or releases the key with this W3C code name. False, sending
  // nothing, for a name the backend does not know.
  virtual bool key(std::string_view code, bool down) = 0;
  // Moves the pointer to root-window pixel (x, y). False, sending nothing,
  // outside -32768..32767.
  virtual bool move(int64_t x, int64_t y) = 0;
  // Scrolls by dx, dy wheel units (40 make a notch), accumulating remainders.
  virtual void wheel(double dx, double dy) = 0;

  // For the opt-in attributes of key events (input.h); the defaults suit a
  // backend without such state.
  // Presses the key with the server's auto-repeat off for it, until its
  // release through key(code, false) puts the repeat back as it was. With
  // again (the key is held), sends a release first, so that the press is
  // seen. False, sending nothing, for a name the backend does not know.
  virtual bool keyWithoutRepeat(std::string_view code, bool again) {
    if (again && !key(code, false)) return false;
    return key(code, true);
  }
  // Whether the key is a modifier, which the server does not repeat.
  virtual bool isModifier(std::string_view) { return false; }
  // Sets the keyboard's Caps Lock and Num Lock state to the given values
  // (none: leave it), without a key event.
  virtual void setLocks(std::optional<bool> capsLock, std::optional<bool> numLock) {
    (void)capsLock;
    (void)numLock;
  }

  // Types the characters of text (UTF-8), whatever the local layout and what
  // is held or locked, and leaves nothing held that it pressed. goOn is asked
  // before each character; once it says no, nothing more is typed. The
  // default, for a backend that cannot type text, types nothing.
  virtual void text(std::string_view text, const std::function<bool()>& goOn) {
    (void)text;
    (void)goOn;
  }
  // Called on every tick of the session: gives back what typing borrowed
  // once it is no longer needed.
  virtual void tidy() {}

  // A descriptor that becomes readable when the backend has incoming traffic
  // to read and drop (-1 for none). Asked for once, when the session sets up
  // its wait.
  virtual int eventDescriptor() const { return -1; }
  // Reads and drops that traffic. False once the descriptor is of no more use
  // (the connection is gone): the caller then stops watching it.
  virtual bool discardEvents() { return true; }
  // The lines read together have been applied, and the session is about to
  // wait for more: what the backend keeps back for a batch goes out now.
  virtual void batchDone() {}
  // Arranges for what is held to be released even if this process dies
  // without its teardown. Called once, after the ready line and before the
  // first event; a failure means the session must not go on.
  virtual std::optional<failure> protect() { return std::nullopt; }
};
