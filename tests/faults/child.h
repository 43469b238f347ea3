// An xinject child for the fault tests: a harness::process on a permission
// path with the base environment for the display, with the standard input
// and output the fault tests choose (see harness::stdinKind and stdoutKind)
// and writes that never block past a deadline.
#pragma once

#include <string>
#include <string_view>

#include "harness.h"

namespace faults {

// Built with AddressSanitizer: memory figures and the few-descriptor runs
// say nothing about the program there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

using harness::ms;
using harness::stdinKind;
using harness::stdoutKind;

// A harness::process whose writes always have a deadline (waitLimit unless
// given).
class child : public harness::process {
 public:
  using harness::process::process;
  bool write(std::string_view bytes, ms timeout = harness::waitLimit) {
    return process::write(bytes, timeout);
  }
  bool writeLine(std::string_view line, ms timeout = harness::waitLimit) {
    return process::writeLine(line, timeout);
  }
};

struct childOptions {
  stdinKind in = stdinKind::pipe;
  stdoutKind out = stdoutKind::pipe;
  bool keepStdinReadEnd = false;  // see harness::processOptions
};

// A permission file in a fresh directory and xinject started on it. The
// status line is left for the test to read.
struct sessionRun {
  explicit sessionRun(const std::string& display, childOptions options = {});
  harness::tempDir dir;
  harness::permissionFile perm;
  child proc;
};

// harness::barrier and harness::pointerBarrier with the motion written under
// the same timeout.
inline bool barrier(child& proc, harness::observer& obs, ms timeout = harness::waitLimit) {
  return harness::barrier(proc, obs, timeout, harness::barrierWrite::withTimeout);
}
inline bool pointerBarrier(child& proc, harness::observer& obs, ms timeout = harness::waitLimit) {
  return harness::pointerBarrier(proc, obs, timeout, harness::barrierWrite::withTimeout);
}

}  // namespace faults
