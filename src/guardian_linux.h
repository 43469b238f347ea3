// The guardian: a small second process, forked at start-up, that releases
// what the session still holds when the session's process ends without its
// teardown (SIGKILL, a crash, a signal left at its default action).
//
// The session records what it holds in a shared page (a MAP_SHARED mapping
// that outlives the process that writes it): a key or button is marked before
// its press is sent and unmarked after its release is sent, with plain
// stores, so recording costs no system call. The guardian sleeps in a read
// of a lifeline pipe whose only writer is the session; end of file means the
// session's process is gone. It then connects to the same display with the
// same authorization, sends a release for each marked key and button, waits
// for the server to process them and exits. It sends nothing when the
// session's teardown completed or the session lost its display.
//
// The guardian holds none of the session's descriptors (its standard ones
// are /dev/null), works from "/", and runs in a session of its own, so that
// signals aimed at the session's process or process group do not reach it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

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

  void mark(std::atomic<uint8_t>& slot) { slot.store(1, std::memory_order_release); }
  void unmark(std::atomic<uint8_t>& slot) { slot.store(0, std::memory_order_release); }
};

// Where and how the guardian connects: the display name given to libxcb and
// the MIT-MAGIC-COOKIE-1 data (empty for none).
struct guardianTarget {
  std::string display;
  std::string cookie;
};

// The session's side of a running guardian. Destruction closes the lifeline,
// which lets the guardian go: it releases what is still marked, unless ended
// or lost is set.
class guardian {
 public:
  // Maps the shared page, makes the lifeline and forks the guardian. Called
  // while the process has a single thread. The failure names the call.
  static result<guardian> start(const guardianTarget& target);
  guardian(guardian&& o) noexcept;
  guardian& operator=(guardian&&) = delete;
  ~guardian();

  heldInput& held() { return *held_; }
  pid_t pid() const { return pid_; }

 private:
  guardian(heldInput* held, int lifeline, pid_t pid) : held_(held), lifeline_(lifeline), pid_(pid) {}
  heldInput* held_ = nullptr;
  int lifeline_ = -1;
  pid_t pid_ = -1;
};

// The guardian's process name, as /proc/PID/comm shows it.
inline constexpr const char* guardianName = "xinject-guard";
