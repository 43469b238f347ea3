#include "sources_linux.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

result<stdinSource> stdinSource::open() {
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  struct stat st;
  // Input that cannot be read, or that never blocks, is read as it is: a
  // write-only descriptor then fails its first read at once, as it should,
  // instead of being reopened for reading.
  if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || (flags & O_NONBLOCK) ||
      fstat(STDIN_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
      S_ISBLK(st.st_mode))
    return stdinSource(STDIN_FILENO, kind::plain);
  if (S_ISSOCK(st.st_mode)) return stdinSource(STDIN_FILENO, kind::socket);
  // Opening a terminal's master side anew makes a new terminal pair: what
  // is written to this one would never arrive. Its blocking description
  // cannot be read safely either (a read could wait for ever), so the
  // session does not start.
  int ptyNumber;
  if (S_ISCHR(st.st_mode) && ioctl(STDIN_FILENO, TIOCGPTN, &ptyNumber) == 0)
    return failure{"standard input is the master side of a pseudo-terminal, which cannot be "
                   "read without blocking"};
  // A pipe, FIFO or terminal: opening it anew gives a description of our
  // own, whose O_NONBLOCK the parent does not share.
  int fd = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errnoFailure("standard input: /proc/self/fd/0");
  return stdinSource(fd, kind::reopened);
}

stdinSource::stdinSource(stdinSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)), kind_(o.kind_) {}

stdinSource::~stdinSource() {
  if (kind_ == kind::reopened && fd_ >= 0) close(fd_);
}

bool stdinSource::stoppedByTerminal() const {
  // Left ignored by the parent, SIGTTIN stays so and stops nothing: the
  // read fails for good, as it would have anyway.
  struct sigaction ttin;
  if (sigaction(SIGTTIN, nullptr, &ttin) != 0 || ttin.sa_handler == SIG_IGN) return false;
  if (!isatty(fd_)) return false;
  pid_t foreground = tcgetpgrp(fd_);
  if (foreground < 0 || foreground == getpgrp()) return false;
  // A process group with no member whose parent is in another group of the
  // same session is orphaned: it is not stopped, and its reads fail for good.
  // The parent alone decides here, which is exact for a job of one process.
  pid_t parent = getppid();
  return getpgid(parent) != getpgrp() && getsid(parent) == getsid(0);
}

ssize_t stdinSource::read(std::span<char> space) const {
  if (kind_ == kind::socket) return recv(fd_, space.data(), space.size(), MSG_DONTWAIT);
  return ::read(fd_, space.data(), space.size());
}

result<waiter> waiter::open() {
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return errnoFailure("epoll_create1");
  return waiter(fd);
}

waiter::waiter(waiter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

waiter::~waiter() {
  if (fd_ >= 0) close(fd_);
}

result<bool> waiter::add(int fd, source s) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u32 = s;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0) return true;
  if (errno == EPERM) return false;
  return errnoFailure("epoll_ctl");
}

void waiter::remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

result<uint32_t> waiter::wait(int timeoutMs) {
  // epoll_wait, not epoll_pwait2: sandboxes that predate the newer call
  // refuse it, and a 25 ms tick needs no finer timeout than milliseconds.
  epoll_event events[4];
  int n = epoll_wait(fd_, events, 4, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return 0u;
    return errnoFailure("epoll_wait");
  }
  uint32_t ready = 0;
  for (int i = 0; i < n; ++i) ready |= events[i].data.u32;
  return ready;
}
