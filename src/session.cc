#include "session.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "clipboard.h"
#include "event.h"
#include "input.h"
#include "line_reader.h"
#include "permission.h"
#include "signals_unix.h"
#include "status.h"

namespace {

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The one line of our own that may go to standard error.
void reportInputError(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

// Runs an action when the scope ends: the teardown steps are arranged right
// after what they undo, so they run in reverse order on every way out.
template <class F>
class onExit {
 public:
  explicit onExit(F f) : f_(std::move(f)) {}
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;
  ~onExit() { f_(); }

 private:
  F f_;
};

// A standard descriptor that the parent left closed would be taken by the
// next descriptor we open, the X connection's socket among them: the status
// line would then go into the X protocol stream. Each gap is filled with
// /dev/null opened the wrong way round, so that using it fails as using the
// closed descriptor would.
void reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

// The 25 ms ticker, kept as the wait's deadline: a tick then costs no
// descriptor and no read of its own.
class ticker {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr auto period = std::chrono::milliseconds(25);

  ticker() : next_(clock::now() + period) {}

  // How long the wait may last before the tick falls due.
  timespec remaining() const {
    auto left = std::max(clock::duration::zero(), next_ - clock::now());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }

  // True when a tick has fallen due, scheduling the next one. At most one
  // tick is served however late we are: the ones missed meanwhile are dropped.
  bool due() {
    auto now = clock::now();
    if (now < next_) return false;
    next_ += period;
    if (next_ <= now) next_ = now + period;
    return true;
  }

 private:
  clock::time_point next_;
};

// The session's sources, as bits of a ready set.
enum source : uint32_t { fromInput = 1, fromSignal = 2, fromDisplay = 4 };

// Waits on the session's sources. epoll keeps the registrations between
// waits, so an idle tick costs one wait and no per-source set-up.
class waiter {
 public:
  waiter() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}
  waiter(const waiter&) = delete;
  waiter& operator=(const waiter&) = delete;
  ~waiter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // False when fd cannot be watched (epoll refuses regular files).
  bool add(int fd, source s) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = s;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e) == 0;
  }
  void remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

  // Waits until a source is ready or the timeout passes, and adds the ready
  // sources to ready. False on an error other than an interruption.
  bool wait(timespec timeout, uint32_t& ready) {
    epoll_event events[3];
    int n = epoll_pwait2(fd_, events, 3, &timeout, nullptr);
    if (n < 0 && errno == ENOSYS) {
      // Kernels before 5.11: millisecond timeouts, rounded up.
      long ms = timeout.tv_sec * 1000 + (timeout.tv_nsec + 999'999) / 1'000'000;
      n = epoll_wait(fd_, events, 3, static_cast<int>(ms));
    }
    if (n < 0) return errno == EINTR;
    for (int i = 0; i < n; ++i) ready |= events[i].data.u32;
    return true;
  }

 private:
  int fd_;
};

class session {
 public:
  session(const char* path, input& tracker, backend& b) : path_(path), tracker_(tracker), backend_(b) {}

  // Runs until the input ends, the permission goes, or a signal comes.
  void run(int signalFd) {
    waiter w;
    if (!w.ok()) return;
    // A regular file or /dev/null cannot be watched, and is always readable.
    bool inputAlwaysReady = !w.add(STDIN_FILENO, fromInput);
    w.add(signalFd, fromSignal);
    int watchedDisplay = -1;
    ticker tick;
    for (;;) {
      // The display's descriptor goes once the connection is lost: a dead
      // socket would otherwise be ready for ever.
      int displayFd = backend_.eventDescriptor();
      if (displayFd != watchedDisplay) {
        if (watchedDisplay >= 0) w.remove(watchedDisplay);
        watchedDisplay = (displayFd >= 0 && w.add(displayFd, fromDisplay)) ? displayFd : -1;
      }
      uint32_t ready = 0;
      timespec timeout = inputAlwaysReady ? timespec{} : tick.remaining();
      if (!w.wait(timeout, ready)) return;
      if (inputAlwaysReady) ready |= fromInput;
      // Every ready source is served in each round, so none starves.
      if (ready & fromSignal) return;
      if (tick.due() && !permitted(path_)) return;
      if (ready & fromDisplay) backend_.discardEvents();
      if ((ready & fromInput) && !readInput()) return;
    }
  }

 private:
  // One read of standard input and every complete line in it. False when the
  // session is to end.
  bool readInput() {
    std::span<char> space = reader_.space();
    ssize_t n = read(STDIN_FILENO, space.data(), space.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    int readErrno = errno;
    if (n > 0) reader_.commit(static_cast<size_t>(n));

    std::string_view line;
    for (;;) {
      lineReader::status s = reader_.next(line);
      if (s == lineReader::status::more) break;
      if (s == lineReader::status::tooLong) {
        reportInputError("Girdi satırı çok uzun: en çok 4095 bayt olabilir");
        return false;
      }
      if (!deliver(line)) return false;
    }
    if (n > 0) return true;
    // End of input or a failed read: the unterminated last piece still counts.
    if (reader_.rest(line) && !deliver(line)) return false;
    if (n < 0) reportInputError(std::string("Girdi okunamadı: ") + std::strerror(readErrno));
    return false;
  }

  // Decodes and applies one line; false when the permission has gone.
  bool deliver(std::string_view line) {
    if (!decodeEvent(line, event_)) return true;  // undecodable: dropped
    if (!permitted(path_)) return false;
    tracker_.apply(event_);
    return true;
  }

  const char* path_;
  input& tracker_;
  backend& backend_;
  lineReader reader_;
  event event_;
};

}  // namespace

int runMain(int argc, char** argv, backendOpener open) {
  if (argc == 3 && std::string_view(argv[1]) == clearOwnedClipboardFlag)
    return clearOwnedClipboard(argv[2]) ? 0 : 1;

  // A closed standard output, standard error or display socket must give a
  // failed write, not a death by SIGPIPE that would skip releasing input.
  std::signal(SIGPIPE, SIG_IGN);
  reserveStandardDescriptors();

  if (argc != 2 || argv[1][0] != '/' || !permitted(argv[1])) {
    writeAll(STDOUT_FILENO, errorLine(noPermissionMessage));
    return 1;
  }
  const char* path = argv[1];

  result<std::unique_ptr<backend>> opened = open();
  if (!opened) {
    writeAll(STDOUT_FILENO, errorLine(opened.error().message));
    return 1;
  }
  backend& b = **opened;
  onExit closeBackend([&] { b.close(); });
  input tracker(b);
  onExit releaseInput([&] { tracker.release(); });

  if (!writeAll(STDOUT_FILENO, readyLine())) return 1;

  result<signalSubscription> signals = signalSubscription::subscribe();
  if (!signals) {
    reportInputError(signals.error().message);
    return 0;
  }
  session s(path, tracker, b);
  s.run(signals->fd());
  return 0;
}
