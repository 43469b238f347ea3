#include "output_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool writeAllUnless(int fd, std::string_view text, int stopFd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 && p[1].revents != 0) return false;
    // Room for it, or a sandbox that refuses poll: written as always.
    return writeAll(fd, text);
  }
}

namespace {

// The one line and where it goes.
struct errorOutput {
  std::string rest;  // what standard error has not taken yet
  size_t taken = 0;
  int fd = -1;         // the description written to; -1: nowhere
  bool own = false;    // fd is our own reopening, closed when done
  bool socket = false;
  // fd is the shared, blocking description: written only once poll says
  // there is room, and a pipe's atomic amount at a time.
  bool blocking = false;

  void choose() {
    fd = STDERR_FILENO;
    own = socket = blocking = false;
    struct stat st;
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (flags < 0 || fstat(STDERR_FILENO, &st) != 0) return;  // fails on its own
    if (S_ISSOCK(st.st_mode)) {
      socket = true;  // send(MSG_DONTWAIT) needs no description of our own
      return;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || (flags & O_NONBLOCK)) return;
    // Reopening a terminal's master side would make a new terminal.
    int ptyNumber;
    if (!(S_ISCHR(st.st_mode) && ioctl(STDERR_FILENO, TIOCGPTN, &ptyNumber) == 0)) {
      int mine = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (mine >= 0) {
        fd = mine;
        own = true;
        return;
      }
      // A FIFO that nobody has open for reading: nobody to write to.
      if (errno == ENXIO) {
        fd = -1;
        return;
      }
    }
    blocking = true;
  }

  // Writes what standard error takes now. True when nothing is left to
  // write (all of it written, or dropped after a failure).
  bool attempt() {
    while (taken < rest.size()) {
      std::string_view left = std::string_view(rest).substr(taken);
      if (fd < 0) break;
      if (blocking) {
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) return false;
        if (ready < 0) break;  // cannot tell whether a write would block
        left = left.substr(0, std::min<size_t>(left.size(), PIPE_BUF));
      }
      ssize_t n = socket ? send(fd, left.data(), left.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                         : write(fd, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    done();
    return true;
  }

  void done() {
    rest.clear();
    taken = 0;
    if (own) close(fd);
    own = false;
    fd = -1;
  }
};

errorOutput errors;

}  // namespace

void writeErrorLine(std::string_view message) {
  if (errors.rest.empty()) errors.choose();
  errors.rest += message;
  errors.rest += '\n';
  errors.attempt();
}

void finishErrorLine(std::span<const int> interrupts, const std::function<bool()>& keepWaiting) {
  using clock = std::chrono::steady_clock;
  if (errors.attempt()) return;
  auto deadline = clock::now() + errorLineBound;
  std::vector<pollfd> fds;
  fds.push_back({errors.fd, POLLOUT, 0});
  for (int fd : interrupts)
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 25)));
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0 && errors.attempt()) return;
    bool interrupted = n == 0;
    for (size_t i = 1; i < fds.size(); ++i) interrupted |= fds[i].revents != 0;
    if (interrupted && !keepWaiting()) break;
  }
  errors.done();
}
