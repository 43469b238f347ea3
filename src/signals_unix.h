// The signals that end a session, and the job-control signals that stop it,
// delivered through a descriptor so the session loop can wait for them beside
// its other sources.
#pragma once

#include <array>
#include <csignal>
#include <optional>

#include "result.h"

inline constexpr std::array<int, 2> shutdownSignals = {SIGINT, SIGTERM};
// Taken too, so that what is held can be released before the process stops
// (see stopAsDefault). One that the parent left ignored stays ignored.
inline constexpr std::array<int, 3> stopSignals = {SIGTSTP, SIGTTIN, SIGTTOU};

bool isShutdownSignal(int sig);

// A signalfd for shutdownSignals and stopSignals. Opening only takes the
// descriptor, so that running out of descriptors is found before the session
// is announced; the signals keep their default action until block(). From
// block() until destruction they are blocked and readable from fd().
// Destruction drains any still pending, so one that came during the session
// does not kill or stop the process afterwards, and then unblocks them.
class signalSubscription {
 public:
  static result<signalSubscription> open();
  signalSubscription(signalSubscription&& o) noexcept;
  signalSubscription& operator=(signalSubscription&&) = delete;
  ~signalSubscription();

  // Starts taking the signals through fd(); the failure, if any.
  std::optional<failure> block();
  int fd() const { return fd_; }
  // Consumes one pending signal; its number, or 0 if there was none.
  int take();
  // Whether a signal is pending, without consuming it.
  bool pending() const;

  // Stops the process as sig's default action would have (not at all in an
  // orphaned process group) and returns once it is continued.
  static void stopAsDefault(int sig);

 private:
  explicit signalSubscription(int fd, sigset_t set) : fd_(fd), set_(set) {}
  int fd_ = -1;
  sigset_t set_;
  bool blocked_ = false;
};
