#include "signals_unix.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

bool isShutdownSignal(int sig) {
  return std::find(shutdownSignals.begin(), shutdownSignals.end(), sig) != shutdownSignals.end();
}

result<signalSubscription> signalSubscription::open() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : shutdownSignals) sigaddset(&set, s);
  for (int s : stopSignals) {
    struct sigaction now;
    if (sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, s);
  }
  // Signals that are not blocked never queue on the descriptor: until
  // block() they still take their default action at once.
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return errnoFailure("signalfd");
  return signalSubscription(fd, set);
}

signalSubscription::signalSubscription(signalSubscription&& o) noexcept
    : fd_(o.fd_), set_(o.set_), blocked_(o.blocked_) {
  o.fd_ = -1;
  o.blocked_ = false;
}

std::optional<failure> signalSubscription::block() {
  // Blocked signals stay pending until read from the descriptor; nothing
  // runs in a handler.
  if (sigprocmask(SIG_BLOCK, &set_, nullptr) != 0) return errnoFailure("sigprocmask");
  blocked_ = true;
  return std::nullopt;
}

int signalSubscription::take() {
  signalfd_siginfo info;
  if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

bool signalSubscription::pending() const {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void signalSubscription::stopAsDefault(int sig) {
  // Raised while blocked, it waits; unblocking delivers it at once, with its
  // default action, and the unblocking call returns only once the process
  // has been continued. Blocked again, later ones come through the
  // descriptor as before.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  sigprocmask(SIG_BLOCK, &one, nullptr);
}

signalSubscription::~signalSubscription() {
  if (fd_ < 0) return;
  if (blocked_) {
    // Drain what is pending, so unblocking does not deliver a signal that
    // this session already served.
    while (take() != 0) {
    }
  }
  close(fd_);
  if (blocked_) sigprocmask(SIG_UNBLOCK, &set_, nullptr);
}
