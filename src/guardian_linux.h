// The guardian: a small second process, started with the session, that
// releases what the session still holds when the session's process ends
// without its teardown (SIGKILL, a crash, a signal left at its default
// action).
//
// The session records what it holds in a shared page (a memfd mapped by
// both, which outlives the process that writes it): a key or button is
// marked before its press is sent and unmarked after its release is sent,
// with plain stores, so recording costs no system call. The guardian
// connects to the same display with the same authorization as soon as it
// starts, while the session is alive (guardianLink, guardian_x11.h), so
// that at a death it needs nothing from a server that may then be stopped
// or grabbed by another client. It then sleeps in a poll of a lifeline pipe
// whose only writer is the session, and of its connection, which is sent
// next to nothing; the lifeline's end means the session's process is gone.
// Unless the teardown completed, the link then releases what is marked.
// Where the connection could not be made at the start, the guardian says so
// on standard error once (the session's, which it holds only until then)
// and connects at the death instead.
//
// It is this program again, spawned (vfork and exec: a fork would copy the
// session's page tables and cost it copy-on-write faults afterwards) with
// guardianFlag, once the session has said it is ready: a new process costs
// more than the rest of the start-up, and nothing can be held before the
// first event is read. It holds none of the session's other descriptors
// (its standard input and output are /dev/null), works from "/", and runs
// in a session of its own, so that signals aimed at the session's process
// or process group do not reach it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// What the session holds, by X keycode and X button number: heldMark from
// before its press is sent until its release is, then releasedMark until the
// server is known to have processed the release (the reply to a request sent
// behind it came), then 0. A server that finds a dead client's
// connection closed drops the client's requests it has not read yet, a
// written release among them: a key in releasedMark may still be down.
// The layout is read by the guardian process; the session writes it only
// through heldRecord.
inline constexpr uint8_t heldMark = 1, releasedMark = 2;
inline constexpr size_t heldButtons = 16;  // X buttons 1-15; the XTEST pointer has ten
// The spare keycodes (no symbols of their own) that typing text has mapped,
// by X keycode: the keysym each is mapped to on every level, and the one it
// was mapped to before (a change still on its way), 0 for none. Set before a
// change is sent, cleared once the empty mapping given back has been
// processed. Beside them, whether typing has Caps Lock unlocked for a text:
// set before the unlock is sent, cleared once the lock put back has been
// processed.
struct spareMappings {
  std::atomic<uint32_t> now[256];
  std::atomic<uint32_t> before[256];
  std::atomic<uint8_t> capsUnlocked;
};
struct heldInput {
  std::atomic<uint8_t> keys[256];
  std::atomic<uint8_t> buttons[heldButtons];
  // Keys whose auto-repeat the session turned off: marked before the change
  // is sent, unmarked once the change back has been.
  std::atomic<uint8_t> repeatOff[256];
  spareMappings spare;
  // Set when the teardown has completed: the guardian then sends nothing.
  std::atomic<uint8_t> ended;
  // Set when the display connection is lost (the session then released what
  // it could through a new connection; what it could not is still marked).
  std::atomic<uint8_t> lost;
  // The resource-id base of the session's X client, as the server gave it:
  // X-Resource's QueryClients lists the client under it until the server has
  // done with it. 0 for unknown.
  std::atomic<uint32_t> clientBase;

  // The display's MIT-MAGIC-COOKIE-1 data, for the guardian's connection:
  // kept here rather than on its command line, where anyone could read it.
  std::atomic<uint16_t> cookieLength;
  char cookie[1024];
};

// One thing the guardian may have to undo: a key or button held down, or a
// key's auto-repeat turned off. A new kind (a keycode that text entry
// borrows, say) is a new enumerator, a slot array in heldInput, and its
// list in markedInput.
struct heldItem {
  enum class kind : uint8_t { key, button, repeatOff };
  kind what;
  uint8_t number;  // X keycode, or X button number
  bool operator==(const heldItem&) const = default;
};
inline constexpr heldItem heldKey(uint8_t keycode) { return {heldItem::kind::key, keycode}; }
inline constexpr heldItem heldButton(uint8_t button) { return {heldItem::kind::button, button}; }
inline constexpr heldItem heldRepeatOff(uint8_t keycode) {
  return {heldItem::kind::repeatOff, keycode};
}

// The session's writes to the shared page: plain stores, no system call.
class heldRecord {
 public:
  explicit heldRecord(heldInput& page) : page_(page) {}

  // Whether the page has a slot for it (it has none for buttons above 15).
  static constexpr bool fits(heldItem i) {
    return i.what != heldItem::kind::button || (i.number != 0 && i.number < heldButtons);
  }
  // Before its press (or the change of setting) is sent.
  void pressed(heldItem i) { slot(i).store(heldMark, std::memory_order_release); }
  // Once its release (or the change back) is sent, not yet known processed.
  void released(heldItem i) { slot(i).store(releasedMark, std::memory_order_release); }
  // The server has processed that release; a press since stays marked.
  void confirmed(heldItem i) {
    uint8_t expected = releasedMark;
    slot(i).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  }
  // Undone some other way (through a new connection, after a loss).
  void forget(heldItem i) { slot(i).store(0, std::memory_order_release); }
  // Pressed, and its release not sent.
  bool held(heldItem i) const { return slot(i).load(std::memory_order_relaxed) == heldMark; }

  void clientBase(uint32_t base) { page_.clientBase.store(base, std::memory_order_release); }
  // The teardown has completed.
  void ended() { page_.ended.store(1, std::memory_order_release); }
  // The display connection is lost.
  void lost() { page_.lost.store(1, std::memory_order_release); }

 private:
  std::atomic<uint8_t>& slot(heldItem i) const {
    switch (i.what) {
      case heldItem::kind::button:
        return page_.buttons[i.number];
      case heldItem::kind::repeatOff:
        return page_.repeatOff[i.number];
      case heldItem::kind::key:
        break;
    }
    return page_.keys[i.number];
  }
  heldInput& page_;
};

// Where and how the guardian connects: the display name given to libxcb and
// the MIT-MAGIC-COOKIE-1 data (empty for none).
struct guardianTarget {
  std::string display;
  std::string cookie;
};

// The session's side of a guardian. Destruction closes the lifeline, which
// lets a spawned guardian go: it releases what is still marked, unless ended
// is set; the destructor then reaps it, waiting at most reapBound.
class guardian {
 public:
  // Makes the shared page, holding the target's cookie, and the lifeline.
  // The failure names the call.
  static result<guardian> prepare(const guardianTarget& target);
  // Starts program (by default this very executable) as the guardian; once
  // only. The failure names the call.
  std::optional<failure> spawn(const char* program = "/proc/self/exe");
  guardian(guardian&& o) noexcept;
  guardian& operator=(guardian&&) = delete;
  ~guardian();

  heldRecord record() { return heldRecord(*held_); }
  heldInput& held() { return *held_; }
  // How long the destructor waits for a guardian to go. It goes at once on
  // the lifeline's end after a teardown; the bound is for a machine so busy
  // that it is not run for a while, and for one that someone stopped.
  static constexpr int reapBoundMs = 2000;
  pid_t pid() const { return pid_; }
  // Leaves the guardian at work after the session's end, the teardown not
  // being complete: the destructor then does not wait for it to go.
  void handOver() { handedOver_ = true; }

 private:
  guardian(heldInput* held, int page, int readEnd, int writeEnd, std::string display)
      : held_(held), page_(page), readEnd_(readEnd), lifeline_(writeEnd),
        display_(std::move(display)) {}
  heldInput* held_ = nullptr;
  int page_ = -1, readEnd_ = -1;  // the guardian's, closed once it has them
  int lifeline_ = -1;             // ours
  std::string display_;
  pid_t pid_ = -1;
  bool handedOver_ = false;
};

// The guardian's process name, as /proc/PID/comm shows it.
inline constexpr const char* guardianName = "xinject-guard";
// The guardian's command line: program guardianFlag DISPLAY, with the
// lifeline's read end on descriptor 3 and the shared page's memfd on 4, and
// the session's standard error on 2.
inline constexpr std::string_view guardianFlag = "--guardian";
// True when descriptors 3 and 4 are what a session gives its guardian: the
// read end of a pipe, and a memfd of the page's exact size sealed as the
// session seals it. Anything else (the form typed by hand) is no guardian.
bool guardianDescriptorsGiven();
// The guardian's exit statuses.
enum guardianExit : int {
  guardianQuiet = 0,               // nothing to do, or everything released
  guardianNotSetUp = 1,            // no lifeline or page
  // the display could not be reached, or the connection was lost before
  // the releases were known processed
  guardianDisplayUnreachable = 2,
};
// What the session still held when its process went, and how to reach the
// display it held it on.
struct markedInput {
  std::vector<uint8_t> buttons;  // X button numbers
  std::vector<uint8_t> keys;     // X keycodes
  // In releasedMark: released only if the server has them down once the
  // session's client is gone.
  std::vector<uint8_t> maybeButtons{}, maybeKeys{};
  // X keycodes whose auto-repeat to turn back on (marked either way).
  std::vector<uint8_t> repeatOff{};
  // Spare keycodes to give their empty mapping back, where they still have
  // one of these keysyms on every level.
  struct spareKey {
    uint8_t keycode;
    uint32_t keysym, before;
  };
  std::vector<spareKey> spare{};
  // Caps Lock to lock again, where it is still unlocked.
  bool relockCaps = false;
  std::string cookie;            // MIT-MAGIC-COOKIE-1 data, empty for none
  uint32_t clientBase = 0;       // heldInput::clientBase
  bool empty() const {
    return buttons.empty() && keys.empty() && maybeButtons.empty() && maybeKeys.empty() &&
           repeatOff.empty() && spare.empty() && !relockCaps;
  }
};
// What the page marks as held, with its cookie and client.
markedInput collectMarked(const heldInput& held);

// The guardian's side of the display, made at its start.
class guardianLink {
 public:
  virtual ~guardianLink() = default;
  // Why there is no connection to wait on, to be said once on standard
  // error; empty while there is one, and where there is no server to
  // connect to (it went away: nothing can be held there).
  virtual std::optional<failure> unconnected() const = 0;
  // Readable when the display has sent something; -1 without a connection.
  virtual int descriptor() const = 0;
  // Reads what the display sent, without blocking, and drops it; a lost
  // connection is let go (descriptor() is then -1).
  virtual void drain() = 0;
  // Sends a release for everything marked; returns the exit status.
  virtual guardianExit release(const markedInput& marked) = 0;
};
// Connects to display with the cookie's data (empty for none).
using linkFunction = std::unique_ptr<guardianLink> (*)(const char* display,
                                                       const std::string& cookie);
// The guardian's main: has connect make its link, waits for the session's
// process to go, then, unless the teardown completed, has the link let go of
// what is still marked (when anything is). A teardown that completes while
// the link is still connecting is not kept waiting for it. Returns the exit
// status.
int runGuardian(const char* display, linkFunction connect);
