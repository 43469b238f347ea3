// The signals that end a session, delivered through a descriptor so the
// session loop can poll for them beside its other sources.
#pragma once

#include <array>
#include <csignal>

#include "result.h"

inline constexpr std::array<int, 2> shutdownSignals = {SIGINT, SIGTERM};

// While alive, shutdownSignals are blocked and readable from fd(); before it,
// and after it, they act by default. Destruction drains any still pending, so
// one that came during the session does not kill the process afterwards.
class signalSubscription {
 public:
  static result<signalSubscription> subscribe();
  signalSubscription(signalSubscription&& o) noexcept;
  signalSubscription& operator=(signalSubscription&&) = delete;
  ~signalSubscription();

  int fd() const { return fd_; }
  // Consumes one pending signal; true if there was one.
  bool take();

 private:
  explicit signalSubscription(int fd) : fd_(fd) {}
  int fd_ = -1;
};
