// The signals that end a session, delivered through a descriptor so the
// session loop can wait for them beside its other sources.
#pragma once

#include <array>
#include <csignal>
#include <optional>

#include "result.h"

inline constexpr std::array<int, 2> shutdownSignals = {SIGINT, SIGTERM};

// A signalfd for shutdownSignals. Opening only takes the descriptor, so that
// running out of descriptors is found before the session is announced; the
// signals keep their default action until block(). From block() until
// destruction they are blocked and readable from fd(). Destruction drains any
// still pending, so one that came during the session does not kill the
// process afterwards, and then restores the default action.
class signalSubscription {
 public:
  static result<signalSubscription> open();
  signalSubscription(signalSubscription&& o) noexcept;
  signalSubscription& operator=(signalSubscription&&) = delete;
  ~signalSubscription();

  // Starts taking shutdownSignals through fd(); the failure, if any.
  std::optional<failure> block();
  int fd() const { return fd_; }
  // Consumes one pending signal; true if there was one.
  bool take();

 private:
  explicit signalSubscription(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool blocked_ = false;
};
