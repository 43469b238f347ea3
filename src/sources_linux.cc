#include "sources_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Standard input is a pipe (pipe(2)), not a FIFO in the filesystem.
bool isAnonymousPipe() {
  char target[64];
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target);
  return n > 5 && std::string_view(target, 5) == "pipe:";
}

}  // namespace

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
  if (fd >= 0) return stdinSource(fd, kind::reopened);
  int openErrno = errno;
  // Reopening checks the pipe's mode, which lets only its maker in: a pipe
  // from a parent that then dropped its privileges is refused. Such a pipe
  // is read through fd 0 itself, each read asked not to wait (RWF_NOWAIT),
  // which leaves the description, shared with the parent, as it is. Setting
  // O_NONBLOCK on it instead would change the parent's reads and writes
  // too. Named FIFOs and terminals do not take RWF_NOWAIT: without a
  // description of our own they cannot be read without blocking, and stay
  // refused.
  if (openErrno == EACCES && isAnonymousPipe()) return stdinSource(STDIN_FILENO, kind::nowait);
  return errnoFailure("standard input: /proc/self/fd/0", openErrno);
}

stdinSource::stdinSource(stdinSource&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), kind_(o.kind_), noWaitRefused_(o.noWaitRefused_) {}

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
  if (kind_ == kind::nowait) return readPipeWithoutWaiting(space);
  return ::read(fd_, space.data(), space.size());
}

ssize_t stdinSource::readPipeWithoutWaiting(std::span<char> space) const {
  if (!noWaitRefused_) {
    iovec v{space.data(), space.size()};
    ssize_t n = preadv2(fd_, &v, 1, -1, RWF_NOWAIT);
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
    // Kernels before 5.x take RWF_NOWAIT on a pipe as unsupported, and a
    // sandbox may refuse preadv2 itself: from then on a read asks for no more
    // than the pipe holds, which a read of a pipe never waits for.
    noWaitRefused_ = true;
  }
  int held = 0;
  if (ioctl(fd_, FIONREAD, &held) != 0) return -1;
  if (held == 0) {
    // Empty: at its end once no writer is left (hung up and nothing to
    // read), else nothing is there yet. What came in since is read now.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return -1;
    if ((p.revents & POLLIN) == 0 || ioctl(fd_, FIONREAD, &held) != 0 || held == 0) {
      if ((p.revents & (POLLHUP | POLLIN)) == POLLHUP) return 0;
      errno = EAGAIN;
      return -1;
    }
  }
  return ::read(fd_, space.data(), std::min(space.size(), static_cast<size_t>(held)));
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
