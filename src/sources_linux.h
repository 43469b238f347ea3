// What the session loop waits on: standard input, read without ever
// blocking, and an epoll set over the session's descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

#include "result.h"

// Standard input as the session reads it. The descriptor the parent handed
// over is shared with the parent (and perhaps with other readers), so its
// flags are never changed; reads go through a private non-blocking open file
// description where the kind of input needs one, or, for a pipe that cannot
// be opened anew (another user's), through reads that are each asked not to
// wait.
class stdinSource {
 public:
  // Fails when a private description is needed and cannot be opened (but
  // for a pipe refused to us), and for the master side of a pseudo-terminal.
  static result<stdinSource> open();
  stdinSource(stdinSource&& o) noexcept;
  stdinSource& operator=(stdinSource&&) = delete;
  ~stdinSource();

  // The descriptor to watch for readiness.
  int fd() const { return fd_; }
  // Reads at most space.size() bytes without blocking: like read(2), with -1
  // and EAGAIN when nothing is there just now.
  ssize_t read(std::span<char> space) const;
  // After a read failed with EIO: true when the input is a terminal that
  // this process reads from the background, where the kernel would have
  // stopped it with SIGTTIN had that signal not been taken (signals_unix.h).
  bool stoppedByTerminal() const;

 private:
  enum class kind { plain, reopened, socket, nowait };
  stdinSource(int fd, kind k) : fd_(fd), kind_(k) {}
  ssize_t readPipeWithoutWaiting(std::span<char> space) const;
  int fd_;
  kind kind_;
  // preadv2 with RWF_NOWAIT refused (an older kernel, a sandbox): the pipe
  // is read no further than it holds.
  mutable bool noWaitRefused_ = false;
};

// The session's sources, as bits of a ready set.
enum source : uint32_t { fromInput = 1, fromSignal = 2, fromDisplay = 4, fromPermission = 8 };

// An epoll set. epoll keeps the registrations between waits, so an idle tick
// costs one wait and no per-source set-up.
class waiter {
 public:
  static result<waiter> open();
  waiter(waiter&& o) noexcept;
  waiter& operator=(waiter&&) = delete;
  ~waiter();

  // Watches fd for input. A descriptor that epoll cannot watch (a regular
  // file, /dev/null: EPERM) gives false, as such input never blocks; every
  // other refusal is a failure.
  result<bool> add(int fd, source s);
  void remove(int fd);

  // Waits until a source is ready or timeoutMs passes; returns the ready
  // sources (0 on timeout or interruption).
  result<uint32_t> wait(int timeoutMs);

 private:
  explicit waiter(int fd) : fd_(fd) {}
  int fd_;
};
