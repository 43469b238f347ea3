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

result<signalSubscription> signalSubscription::subscribe() {
  sigset_t set = shutdownSet();
  // Blocked signals stay pending until read from the descriptor; nothing
  // runs in a handler.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
    return failure{std::string("sigprocmask: ") + std::strerror(errno)};
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    std::string m = std::string("signalfd: ") + std::strerror(errno);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    return failure{m};
  }
  return signalSubscription(fd);
}

signalSubscription::signalSubscription(signalSubscription&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

bool signalSubscription::take() {
  signalfd_siginfo info;
  return read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

signalSubscription::~signalSubscription() {
  if (fd_ < 0) return;
  // Drain what is pending, so unblocking does not deliver a signal that
  // already ended this session.
  while (take()) {
  }
  close(fd_);
  sigset_t set = shutdownSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
