// An xinject child for the fault tests, with the plumbing the common harness
// process does not offer: standard input on a socket (so a read can be made
// to fail), standard output that is closed, full or missing, writes that never
// block past a deadline, and the child's memory and CPU figures from /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "harness.h"

namespace faults {

using harness::ms;

enum class stdinKind {
  pipe,
  socket,  // one end of an AF_UNIX stream socket pair; see resetStdin()
};

enum class stdoutKind {
  pipe,
  readerClosed,  // a pipe whose reading end is closed before the child starts
  full,          // /dev/full: every write fails with ENOSPC
  notOpen,       // descriptor 1 is not open in the child at all
};

struct childOptions {
  stdinKind in = stdinKind::pipe;
  stdoutKind out = stdoutKind::pipe;
};

// xinject started on a permission path with the base environment for the
// display. The destructor kills it (SIGKILL) if it is still running.
class child {
 public:
  child(const std::string& display, const std::string& home, const std::string& permission,
        childOptions options = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of bytes, serving the child's output meanwhile; false if the
  // child stops reading (gone, or stuck past the timeout).
  bool write(std::string_view bytes, ms timeout = harness::waitLimit);
  bool writeLine(std::string_view line, ms timeout = harness::waitLimit);
  // End of input.
  void closeStdin();
  // Socket input only: leaves a byte unread in the test's end and closes it,
  // so that once the child has read what was sent before, its next read fails
  // with ECONNRESET.
  void resetStdin();

  std::optional<std::string> statusLine(ms timeout = harness::waitLimit);
  void sendSignal(int sig);
  bool running();
  // Waits for the end; on timeout kills the child and reports timedOut.
  harness::exitStatus wait(ms timeout = harness::waitLimit);

  const std::string& out();
  const std::string& err();

  // VmHWM (peak resident set) in KiB, or -1 once the child is gone.
  long peakKiB() const;
  // User plus system CPU time so far, in milliseconds; -1 once gone.
  long cpuMs() const;

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1;       // the test's end of standard input
  int childIn_ = -1;  // socket input: the test's copy of the child's end
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<harness::exitStatus> status_;
};

// A permission file in a fresh directory and xinject started on it.
struct sessionRun {
  explicit sessionRun(const std::string& display, childOptions options = {});
  harness::tempDir dir;
  harness::permissionFile perm;
  child proc;
};

// Moves the pointer through the child to a spot it is not at and waits until
// the observer has recorded that motion: everything the child sent before
// has then been delivered.
bool barrier(child& proc, harness::observer& obs, ms timeout = harness::waitLimit);

// The same for an observer that records no events: waits until QueryPointer
// reports the spot.
bool pointerBarrier(child& proc, harness::observer& obs, ms timeout = harness::waitLimit);

}  // namespace faults
