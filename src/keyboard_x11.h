// The keyboard's own settings and state on the X server, beside the input
// that is injected: the per-key auto-repeat (core protocol), the modifier map
// and the Num Lock modifier (core protocol), and the locked modifiers (the
// keyboard extension, XKB). The opt-in members of key events read and change
// them; a line without those members never gets here.
//
// Requests go out on a connection that the caller owns and flushes; those
// that need an answer wait for it (a round trip), at most replyWait: a
// server that does not answer in time (stopped, or gone) is taken as having
// no answer, and what needed it does nothing. The maps are read once and
// again after the server announced a change: MappingNotify, or the keyboard
// extension's map events, as the connection's reader (events_x11.h) hands
// them over.
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "events_x11.h"

// Turns the server's auto-repeat on or off for keycode alone. Not flushed.
void setAutoRepeat(xcb_connection_t* c, uint8_t keycode, bool on);

// The keyboard extension, for xcb_prefetch_extension_data and the like.
xcb_extension_t* keyboardExtension();
// Enables the keyboard extension on c, selecting none of its map changes:
// the server then sends c none of the MappingNotify events for keyboard and
// modifier map changes that a client without the extension gets (a keymap
// tool, or keys being remapped to type text, can send many). Needs the
// extension's data asked for (keyboardExtension()) and answered;
// does nothing without the extension. Not flushed.
void muteKeyboardMapNotify(xcb_connection_t* c);

class keyboardX11 {
 public:
  static constexpr std::chrono::milliseconds replyWait{200};

  // Registers with events for the map changes.
  explicit keyboardX11(x11Events& events);
  keyboardX11(const keyboardX11&) = delete;
  keyboardX11& operator=(const keyboardX11&) = delete;

  // Whether the server's auto-repeat is on for keycode; nullopt without an
  // answer (the connection is gone).
  std::optional<bool> autoRepeat(uint8_t keycode);
  // The server's per-key auto-repeat, a bit by keycode; nullopt without an
  // answer.
  using repeatBits = std::array<uint8_t, 32>;
  std::optional<repeatBits> autoRepeats();
  // From now on, hears of every change of the per-key auto-repeat (the
  // keyboard extension's ControlsNotify), ours and other clients' alike:
  // repeatChanged() says whether one came. Nothing is heard of without the
  // extension, nor of a change that changes nothing (a key turned off that
  // was off): the server announces none. Not flushed.
  void followRepeat();
  // Whether a change of the per-key auto-repeat was announced since the last
  // call.
  bool repeatChanged() { return std::exchange(repeatChanged_, false); }

  // The modifier bits (XCB_MOD_MASK_*) whose keys include keycode.
  uint8_t modifiersOf(uint8_t keycode);
  // The modifier bits of the keys that carry the Num_Lock keysym; 0 when no
  // such key is on a modifier.
  uint8_t numLockModifier();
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
  std::optional<maps> readMaps();
  bool xkbReady();
  // The maps are read anew when next needed.
  void mapsChanged();
  template <class T>
  x11Reply<T> await(unsigned int sequence) {
    return events_.await<T>(sequence, replyWait);
  }

  x11Events& events_;
  xcb_connection_t* c_;
  std::optional<maps> maps_;
  bool changed_ = false;  // a map change seen since the maps were asked for
  bool followingRepeat_ = false, repeatChanged_ = false;
  enum class xkb { unknown, ready, absent } xkb_ = xkb::unknown;
};
