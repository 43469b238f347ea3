// The guardian: a small second process, started with the session, that
// releases what the session still holds when the session's process ends
// without its teardown (SIGKILL, a crash, a signal left at its default
// action).
//
// The session records what it holds in a shared page (a memfd mapped by
// both, which outlives the process that writes it): a key or button is
// marked before its press is sent and unmarked after its release is sent,
// with plain stores, so recording costs no system call. The guardian sleeps
// in a read of a lifeline pipe whose only writer is the session; end of file
// means the session's process is gone. It then connects to the same display
// with the same authorization, sends a release for each marked key and
// button, waits for the server to process them and exits. It sends nothing
// when the session's teardown completed or the session lost its display.
//
// The X11 side, connecting and sending the releases, is guardian_x11.h.
//
// It is this program again, spawned (vfork and exec: a fork would copy the
// session's page tables and cost it copy-on-write faults afterwards) with
// guardianFlag, once the session has said it is ready: a new process costs
// more than the rest of the start-up, and nothing can be held before the
// first event is read. It holds none of the
// session's descriptors (its standard ones are /dev/null), works from "/",
// and runs in a session of its own, so that signals aimed at the session's
// process or process group do not reach it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// What the session holds, by X keycode and X button number.
struct heldInput {
  std::atomic<uint8_t> keys[256];
  std::atomic<uint8_t> buttons[16];
  // Set when the teardown has completed: the guardian then sends nothing.
  std::atomic<uint8_t> ended;
  // Set when the display connection is lost: the server that saw the presses
  // is gone, so there is nothing to release.
  std::atomic<uint8_t> lost;

  // The display's MIT-MAGIC-COOKIE-1 data, for the guardian's connection:
  // kept here rather than on its command line, where anyone could read it.
  std::atomic<uint16_t> cookieLength;
  char cookie[1024];

  void mark(std::atomic<uint8_t>& slot) { slot.store(1, std::memory_order_release); }
  void unmark(std::atomic<uint8_t>& slot) { slot.store(0, std::memory_order_release); }
};

// Where and how the guardian connects: the display name given to libxcb and
// the MIT-MAGIC-COOKIE-1 data (empty for none).
struct guardianTarget {
  std::string display;
  std::string cookie;
};

// The session's side of a guardian. Destruction closes the lifeline, which
// lets a spawned guardian go: it releases what is still marked, unless ended
// or lost is set.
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

  heldInput& held() { return *held_; }
  pid_t pid() const { return pid_; }

 private:
  guardian(heldInput* held, int page, int readEnd, int writeEnd, std::string display)
      : held_(held), page_(page), readEnd_(readEnd), lifeline_(writeEnd),
        display_(std::move(display)) {}
  heldInput* held_ = nullptr;
  int page_ = -1, readEnd_ = -1;  // the guardian's, closed once it has them
  int lifeline_ = -1;             // ours
  std::string display_;
  pid_t pid_ = -1;
};

// The guardian's process name, as /proc/PID/comm shows it.
inline constexpr const char* guardianName = "xinject-guard";
// The guardian's command line: program guardianFlag DISPLAY, with the
// lifeline's read end on descriptor 3 and the shared page's memfd on 4.
inline constexpr std::string_view guardianFlag = "--guardian";
// The guardian's exit statuses.
enum guardianExit : int {
  guardianQuiet = 0,               // nothing to do, or everything released
  guardianNotSetUp = 1,            // no lifeline or page
  guardianDisplayUnreachable = 2,  // the display could not be reached
};
// What the session still held when its process went, and how to reach the
// display it held it on.
struct markedInput {
  std::vector<uint8_t> buttons;  // X button numbers
  std::vector<uint8_t> keys;     // X keycodes
  std::string cookie;            // MIT-MAGIC-COOKIE-1 data, empty for none
};
// Sends a release for everything marked to display; returns the exit status.
using releaseFunction = guardianExit (*)(const char* display, const markedInput& marked);
// The guardian's main: waits for the session's process to go, then, unless
// the teardown completed or the display was lost, has release let go of
// what is still marked (when anything is). Returns the exit status.
int runGuardian(const char* display, releaseFunction release);
