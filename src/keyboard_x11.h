// The keyboard's own settings and state on the X server, beside the input
// that is injected: the per-key auto-repeat (core protocol), the modifier map
// and the Num Lock modifier (core protocol), and the locked modifiers (the
// keyboard extension, XKB). The opt-in members of key events read and change
// them; a line without those members never gets here.
//
// Requests go out on a connection that the caller owns and flushes; those
// that need an answer wait for it (a round trip). The maps are read once and
// again after the server announced a change (mappingChanged).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>

// Turns the server's auto-repeat on or off for keycode alone. Not flushed.
void setAutoRepeat(xcb_connection_t* c, uint8_t keycode, bool on);

class keyboardX11 {
 public:
  explicit keyboardX11(xcb_connection_t* c) : c_(c) {}

  // Whether the server's auto-repeat is on for keycode; nullopt without an
  // answer (the connection is gone).
  std::optional<bool> autoRepeat(uint8_t keycode);

  // The modifier bits (XCB_MOD_MASK_*) whose keys include keycode.
  uint8_t modifiersOf(uint8_t keycode);
  // The modifier bits of the keys that carry the Num_Lock keysym; 0 when no
  // such key is on a modifier.
  uint8_t numLockModifier();
  // For each MappingNotify read from the connection: the maps are read anew
  // when next needed.
  void mappingChanged() { maps_.reset(); }

  // Sets the locked state of the modifiers in mask to their bits in values,
  // where it differs, without a key event and without touching the keymap.
  // Returns the bits it changed: 0 when none differed, or when the server
  // has no keyboard extension or did not answer. Not flushed.
  uint8_t setLocks(uint8_t mask, uint8_t values);

 private:
  struct maps {
    uint8_t modifiers[256];  // by keycode
    uint8_t numLock;
  };
  const maps* readMaps();
  bool xkbReady();

  xcb_connection_t* c_;
  std::optional<maps> maps_;
  enum class xkb { unknown, ready, absent } xkb_ = xkb::unknown;
};
