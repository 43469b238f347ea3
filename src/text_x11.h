// Typing text on an X server through XTEST, so that the focused application
// receives exactly the characters, whatever the layout, the active group,
// what the session holds and the Caps Lock state.
//
// A character that a key of the keymap gives in the active group, with
// Shift and the level-3 modifier at most, is typed with that key (text_plan.h),
// holding the modifiers it needs. Any other goes through a spare keycode (one
// with no symbols), mapped to the character's keysym on every level. For the
// duration of a text, the modifier keys the session holds are let go and
// Caps Lock is unlocked; both are put back after it, Caps Lock by the
// guardian if the process dies meanwhile (spareMappings::capsUnlocked).
//
// Applications look a keycode's mapping up when they process its key event,
// from the server's mapping at that moment, and a mapping change that comes
// while they still fetch the previous one is lost to them. So spare
// keycodes are mapped in bursts: the next characters that need one, as many
// as there are spare keycodes free of their hold and timing::burst at most,
// timing::spacing apart with no key event between them, then those
// characters are typed, and the next burst waits timing::gap after their
// key events. A spare keycode is remapped only once timing::hold has passed
// since its last key event. A burst takes fewer than all spare keycodes so
// that the next bursts are mapped and typed while its keycodes' holds run;
// with all of them in each, every burst would wait out a whole hold.
// Spare keycodes keep their mapping across texts
// (the same character again needs no change) and get their empty mapping
// back once unused for timing::giveBackAfter (tidy), and all of them at the
// end (giveBack). One that another client has remapped meanwhile is left as
// that client set it. Each one in use is recorded for the guardian
// (spareMappings), which gives it back if the process dies.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "events_x11.h"
#include "guardian_linux.h"
#include "text_plan.h"

// What the typer needs of the backend that owns the connection.
class textHost {
 public:
  virtual ~textHost() = default;
  // Sends a press or release of keycode, recorded for the guardian as the
  // backend records its own. Not flushed.
  virtual void sendKey(uint8_t keycode, bool down) = 0;
  // Writes out what was sent and reads what the server sent.
  virtual void flushText() = 0;
  // Whether the server has the keyboard extension (map changes selected),
  // and its event code.
  virtual bool keyboardExtension() = 0;
  virtual uint8_t keyboardExtensionEvent() = 0;
  // The keycodes this session holds down, by keycode.
  virtual void sessionHeld(bool held[256]) = 0;
};

class textX11 {
 public:
  using clock = std::chrono::steady_clock;
  // How long a reply is waited for: a server that does not answer in time
  // (stopped, or gone) types nothing.
  static constexpr std::chrono::milliseconds replyWait{200};
  struct timing {
    // How long after a spare keycode's last key event applications may
    // still read its mapping.
    std::chrono::milliseconds hold;
    // The least time between a burst and the key events before it.
    std::chrono::milliseconds gap;
    // The time between two changes within a burst.
    std::chrono::milliseconds spacing;
    // How long a spare keycode keeps its mapping unused.
    std::chrono::milliseconds giveBackAfter;
    // The most changes in one burst.
    size_t burst;
  };
  // Measured on Xvfb, 400 distinct CJK characters (every spare keycode
  // remapped some twenty times) on a machine busy with other builds, the
  // load average 4 to 11 on 8 cores, 4 or 5 tries each. One change every
  // 30 ms, each keycode reused 570 ms after its last key event: 33
  // characters a second, none wrong. Bursts of all 19 spare keycodes at
  // once: with a hold of 40 ms xterm got 19 to 95 wrong per try (whole
  // bursts typed with the previous or the next burst's mapping), with 60 to
  // 200 ms none; Tk lost every change of a burst but its first in some
  // tries whatever the hold (18 to 56 wrong at 100, 150 and 200 ms). With
  // the changes of a burst 5 ms apart, none wrong in either at holds of 60,
  // 80 and 100 ms (120, 107 and 96 characters a second); 3 ms apart, none
  // at 80 ms (137 a second), Tk 5 to 14 wrong in 3 of 5 tries at 60 ms with
  // the load average at 11. With the load average at 20, bench/run saw 80 ms
  // lose 48 of 300 in xterm in one round of three; 120 ms (105 a second)
  // then typed 6 tries into each, 1 character of 4800 wrong (Tk). The hold is
  // for an application that the machine leaves behind.
  // With all 19 spare keycodes in each burst, every burst waited out a whole
  // hold: 110 characters a second. bench/run, three rounds side by side, the
  // load average 6 to 25 (xdotool 103 to 137 in the same runs): bursts of
  // 8 at most, the gap at 30 ms, 134 a second; bursts of 5 with a 20 ms
  // gap, 143 (139 against bursts of 19 at 104 in a busier run, xdotool 75
  // to 95); bursts of 8 with the changes 2 ms apart, 142; none wrong in
  // any. 400 distinct CJK characters per try at the load average 18 to 22:
  // none wrong in either application, 2 tries each of bursts of 19, of 8
  // with the gap at 30 ms and of 5 with 20 ms. With 8 busy loops beside that
  // (load average 16 to 35) Tk lost characters with each, more often with
  // the shorter bursts: bursts of 19 in the first try of 1 run of 2 (40
  // wrong, then 0; xterm 2), of 8 in the first try of all 11 runs (1 to 11
  // wrong, 383 and 384 once each), of 5 in both runs (5 to 8, 386 once).
  // The spacing is the one Tk was seen to need; the gap, never seen to
  // matter in bursts, is the one cut.
  static constexpr timing defaultTiming{std::chrono::milliseconds(120), std::chrono::milliseconds(20),
                                        std::chrono::milliseconds(3), std::chrono::milliseconds(300), 5};

  // Registers with events for the keymap's changes.
  textX11(x11Events& events, textHost& host, spareMappings& record, timing t = defaultTiming);
  textX11(const textX11&) = delete;
  textX11& operator=(const textX11&) = delete;

  // Types the characters of utf8, asking goOn before each one: once it says
  // no, nothing more is typed. What it pressed is released, what it let go
  // of or unlocked is put back. Without the keyboard extension, or when the
  // server does not answer, types nothing.
  void type(std::string_view utf8, const std::function<bool()>& goOn);
  // Gives back the spare keycodes unused for giveBackAfter.
  void tidy();
  // Gives back every spare keycode in use, waiting out the hold.
  void giveBack();

 private:
  struct spare {
    uint8_t keycode;
    uint32_t keysym = 0;  // what it is mapped to, 0 for nothing
    clock::time_point lastUse{};
  };
  bool ready();
  // A change of the keymap by another client makes it be read anew.
  void noticeEvent(const xcb_generic_event_t* e);
  template <class T>
  x11Reply<T> await(unsigned int sequence);
  bool readKeymap();
  void typeWithKey(const keyChoice& k);
  void typeWithSpare(size_t next);
  // Maps spare keycodes, in one burst, to the characters from next on that
  // none has yet, as many as are free of their hold (waiting for the first).
  // False when the text is not to go on.
  bool mapBurst(size_t next);
  // When the next mapping change may be sent.
  clock::time_point changeReady() const;
  std::optional<size_t> spareFor(uint32_t keysym) const;
  void changeMapping(spare& s, uint32_t keysym);
  // Gives back the spare keycodes in use for which due says so; without
  // wait, only if that needs no waiting.
  void giveBackWhere(bool wait, const std::function<bool(const spare&)>& due);
  void setModifiers(bool shift, bool level3);
  void waitUntil(clock::time_point t);
  // waitUntil(t), asking goOn every askEvery meanwhile; false once it says no.
  bool waitGoingOn(clock::time_point t);
  static constexpr std::chrono::milliseconds askEvery{5};
  void used();

  x11Events& events_;
  xcb_connection_t* c_;
  textHost& host_;
  spareMappings& record_;
  timing timing_;

  uint8_t xkbEvent_ = 0;  // once the extension is ready
  bool keymapStale_ = true;
  keymap map_;
  uint8_t perKeycode_ = 0;  // keysyms per keycode in the core mapping
  std::vector<spare> spares_;
  clock::time_point lastChange_{};
  // When key events of spare keycodes were last written out.
  clock::time_point lastSpareKeys_{};
  // Announcements still to come of our own changes, by keycode.
  uint8_t ownChanges_[256] = {};

  // Per text.
  const std::function<bool()>* goOn_ = nullptr;
  std::vector<char32_t> characters_;
  keyPlan plan_;
  bool skip_[256] = {};  // keys held down, by anyone, when the text began
  bool shiftDown_ = false, level3Down_ = false;
  std::vector<uint8_t> usedSinceFlush_;
};
