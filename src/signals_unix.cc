#include "signals_unix.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {
sigset_t shutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : shutdownSignals) sigaddset(&set, s);
  return set;
}
}  // namespace

result<signalSubscription> signalSubscription::open() {
  sigset_t set = shutdownSet();
  // Signals that are not blocked never queue on the descriptor: until
  // block() they still end the process at once.
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return errnoFailure("signalfd");
  return signalSubscription(fd);
}

signalSubscription::signalSubscription(signalSubscription&& o) noexcept
    : fd_(o.fd_), blocked_(o.blocked_) {
  o.fd_ = -1;
  o.blocked_ = false;
}

std::optional<failure> signalSubscription::block() {
  sigset_t set = shutdownSet();
  // Blocked signals stay pending until read from the descriptor; nothing
  // runs in a handler.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return errnoFailure("sigprocmask");
  blocked_ = true;
  return std::nullopt;
}

bool signalSubscription::take() {
  signalfd_siginfo info;
  return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

signalSubscription::~signalSubscription() {
  if (fd_ < 0) return;
  if (blocked_) {
    // Drain what is pending, so unblocking does not deliver a signal that
    // already ended this session.
    while (take()) {
    }
  }
  close(fd_);
  if (blocked_) {
    sigset_t set = shutdownSet();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}
