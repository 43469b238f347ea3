#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard.h"
#include "event.h"
#include "input.h"
#include "line_reader.h"
#include "messages.h"
#include "output_unix.h"
#include "permission.h"
#include "permission_linux.h"
#include "signals_unix.h"
#include "sources_linux.h"
#include "status.h"

namespace {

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

  // How long the wait may last before the tick falls due, in whole
  // milliseconds rounded up, so a wait never ends just short of it.
  int remainingMs() const {
    auto left = std::max(clock::duration::zero(), next_ - clock::now());
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    return static_cast<int>((us + 999) / 1000);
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

// Everything the loop waits on, acquired before the session is announced so
// that running out of descriptors, or a sandbox refusing a call, is reported
// in the status line rather than after a "ready".
struct sources {
  stdinSource in;
  signalSubscription signals;
  waiter wait;
  bool inputAlwaysReady;  // epoll cannot watch it, and reading never blocks
  int displayFd;          // the backend's descriptor while watched, else -1

  static result<sources> open(backend& b, const permissionWatch& watch) {
    result<stdinSource> in = stdinSource::open();
    if (!in) return in.error();
    result<signalSubscription> signals = signalSubscription::open();
    if (!signals) return signals.error();
    result<waiter> w = waiter::open();
    if (!w) return w.error();
    result<bool> inWatched = w->add(in->fd(), fromInput);
    if (!inWatched) return inWatched.error();
    result<bool> signalWatched = w->add(signals->fd(), fromSignal);
    if (!signalWatched) return signalWatched.error();
    if (watch.fd() >= 0) {
      result<bool> watchWatched = w->add(watch.fd(), fromPermission);
      if (!watchWatched) return watchWatched.error();
    }
    int displayFd = b.eventDescriptor();
    if (displayFd >= 0) {
      result<bool> displayWatched = w->add(displayFd, fromDisplay);
      if (!displayWatched) return displayWatched.error();
      if (!*displayWatched) displayFd = -1;
    }
    return sources{std::move(*in), std::move(*signals), std::move(*w), !*inWatched, displayFd};
  }
};

class session {
 public:
  session(const char* path, input& tracker, backend& b, sources& from, permissionWatch& watch)
      : path_(path), tracker_(tracker), backend_(b), from_(from), watch_(watch) {
    // A long text is a stream of characters: each is typed only while the
    // permission stands, and a signal (served once the text has stopped)
    // ends it at once.
    tracker_.setGate([this] { return !from_.signals.pending() && stillPermitted(); });
  }

  // Runs until the input ends, the permission goes, or a signal comes.
  // Returns the exit status.
  int run() {
    // Nothing has been read yet, so nothing is held if this fails.
    if (std::optional<failure> f = backend_.protect())
      return end(1, wrap(stoppedMessage, *f).message);

    ticker tick;
    // The first round reads without waiting: input that can never become
    // ready (the write end of a pipe, a listening socket) fails its read at
    // once instead of leaving the session waiting for nothing. It also reads
    // what the watch reported while the session was starting.
    uint32_t ready = fromInput | fromPermission;
    for (;;) {
      // Every ready source is served in each round, so none starves; the
      // permission before the input, so that input that came after a
      // withdrawal is never applied.
      if ((ready & fromSignal) && !serveSignals()) return end(0);
      if ((ready & fromPermission) && !watch_.intact()) return end(0);
      if (tick.due()) {
        if (!permitted(path_)) return end(0);
        backend_.tidy();
      }
      // The display's descriptor goes once the connection is lost: a dead
      // socket would otherwise be ready for ever.
      if ((ready & fromDisplay) && !backend_.discardEvents()) {
        from_.wait.remove(from_.displayFd);
        from_.displayFd = -1;
      }
      if ((ready & fromInput) && !readInput()) return end(0, stopLine_);

      backend_.batchDone();
      result<uint32_t> woken = from_.wait.wait(from_.inputAlwaysReady ? 0 : tick.remainingMs());
      if (!woken) return end(1, wrap(stoppedMessage, woken.error()).message);
      ready = *woken;
      if (from_.inputAlwaysReady) ready |= fromInput;
    }
  }

 private:
  // The way out of the loop: what is held is released before any line of
  // ours goes to standard error, and that line is given a bounded time, in
  // which a shutdown signal or a withdrawal still ends the wait.
  int end(int status, const std::string& line = {}) {
    tracker_.release();
    if (!line.empty()) writeErrorLine(line);
    int interrupts[] = {from_.signals.fd(), watch_.fd()};
    finishErrorLine(interrupts, [&] { return serveSignals() && stillPermitted(); });
    return status;
  }

  // Takes the pending signals. False when one ends the session. A stop
  // signal first releases what is held, then stops the process as it would
  // have; once continued, the session goes on, holding nothing, if the
  // permission still stands.
  bool serveSignals() {
    while (int sig = from_.signals.take()) {
      if (isShutdownSignal(sig)) return false;
      stopHere(sig);
      if (!stillPermitted()) return false;
    }
    return true;
  }

  // What the watch has reported so far, then the path as it is now.
  bool stillPermitted() { return watch_.intact() && permitted(path_); }

  void stopHere(int sig) {
    tracker_.release();
    backend_.batchDone();
    signalSubscription::stopAsDefault(sig);
  }

  // One read of standard input and every complete line in it. False when the
  // session is to end.
  bool readInput() {
    std::span<char> space = reader_.space();
    ssize_t n = from_.in.read(space);
    // Nothing there after all (another reader sharing the pipe took it):
    // back to waiting, never blocking.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A terminal read from the background: stopped as the terminal would
    // have stopped us, then read again once continued.
    if (n < 0 && errno == EIO && from_.in.stoppedByTerminal()) {
      stopHere(SIGTTIN);
      return stillPermitted();
    }
    int readErrno = errno;
    if (n > 0) reader_.commit(static_cast<size_t>(n));

    std::string_view line;
    for (;;) {
      lineReader::status s = reader_.next(line);
      if (s == lineReader::status::more) break;
      if (s == lineReader::status::tooLong) {
        stopLine_ = lineTooLongMessage(lineReader::maxLine);
        return false;
      }
      if (!deliver(line)) return false;
    }
    if (n > 0) return true;
    // End of input or a failed read: the unterminated last piece still counts.
    if (reader_.rest(line) && !deliver(line)) return false;
    if (n < 0) stopLine_ = errnoFailure(readFailedMessage, readErrno).message;
    return false;
  }

  // Decodes and applies one line; false when the permission has gone.
  bool deliver(std::string_view line) {
    static_assert(lineReader::slack >= terminatedLine::slack);
    if (!decodeEvent(terminatedLine{line.data(), line.size()}, event_)) return true;  // undecodable: dropped
    // A withdrawal the watch reported has ended the loop already; between
    // the lines of one read, only the path itself can tell.
    if (!permitted(path_)) return false;
    tracker_.apply(event_);
    return true;
  }

  const char* path_;
  input& tracker_;
  backend& backend_;
  sources& from_;
  permissionWatch& watch_;
  lineReader reader_;
  event event_;
  std::string stopLine_;  // the line to write once the session has ended
};

}  // namespace

int runMain(int argc, char** argv, backendOpener open) {
  if (argc == 3 && std::string_view(argv[1]) == clearOwnedClipboardFlag)
    return clearOwnedClipboard(argv[2]) ? 0 : 1;

  // A closed standard output, standard error or display socket must give a
  // failed write, not a death by SIGPIPE that would skip releasing input.
  std::signal(SIGPIPE, SIG_IGN);
  reserveStandardDescriptors();

  if (argc != 2 || argv[1][0] != '/') {
    writeAll(STDOUT_FILENO, errorLine(noPermissionMessage));
    return 1;
  }
  const char* path = argv[1];
  // Armed before the first check: nothing between the two goes unseen.
  permissionWatch watch = permissionWatch::arm(path);
  if (!permitted(path)) {
    writeAll(STDOUT_FILENO, errorLine(noPermissionMessage));
    return 1;
  }

  result<std::unique_ptr<backend>> opened = open();
  if (!opened) {
    writeAll(STDOUT_FILENO, errorLine(opened.error().message));
    return 1;
  }
  backend& b = **opened;
  onExit closeBackend([&] { b.close(); });
  input tracker(b);
  onExit releaseInput([&] { tracker.release(); });

  result<sources> from = sources::open(b, watch);
  if (!from) {
    writeAll(STDOUT_FILENO, errorLine(wrap(setupMessage, from.error()).message));
    return 1;
  }

  // Taken from before the ready line, so that a shutdown signal sent as soon
  // as it is read still ends the session through its teardown.
  if (std::optional<failure> f = from->signals.block()) {
    writeAll(STDOUT_FILENO, errorLine(wrap(setupMessage, *f).message));
    return 1;
  }
  // A signal while the line waits for room ends the run: it never started.
  if (!writeAllUnless(STDOUT_FILENO, readyLine(), from->signals.fd())) return 1;

  session s(path, tracker, b, *from, watch);
  return s.run();
}
