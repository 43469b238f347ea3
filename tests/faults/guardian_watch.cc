/*
 * Polls /proc and waitpid from the test process to follow a guardian from its appearance to its
 * exit. The pid found by parent and name is passed to the system-call check, which tells when the
 * guardian has settled into its wait. Reaping comes last, because waitpid accepts the guardian
 * only after its session has died and it has been reparented to this process.
 */
#include "guardian_watch.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "guardian_linux.h"
#include "harness.h"

namespace faults {

using clock_type = std::chrono::steady_clock;

void becomeSubreaper() {
  // The static initializer runs prctl once per process, and a failure is neither retried nor
  // reported.
  static const bool done = [] { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
  (void)done;
}

pid_t guardianOf(pid_t session) {
  pid_t found = -1;
  auto deadline = clock_type::now() + harness::waitLimit;
  while (found < 0 && clock_type::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // A process may exit between the directory listing and this read; it is then skipped.
      if (!std::getline(stat, line)) continue;
      // pid (comm) state ppid ...
      size_t open = line.find('('), close = line.rfind(')');
      // The name may itself contain parentheses, hence the last ')': "12 (a) b) S 7" gives the
      // name "a) b" and parent 7.
      if (open == std::string::npos || close == std::string::npos) continue;
      std::string comm = line.substr(open + 1, close - open - 1);
      int ppid = 0;
      char state = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == session && comm == guardianName) found = std::stoi(name);
    }
    if (found < 0) std::this_thread::sleep_for(harness::ms(2));
  }
  return found;
}

bool armed(pid_t guardian) {
  auto deadline = clock_type::now() + harness::waitLimit;
  while (clock_type::now() < deadline) {
    // "number arg1 arg2 ...", the main thread's system call now: a poll of
    // two descriptors without a time-out (a pointer to none, for ppoll).
    std::ifstream in("/proc/" + std::to_string(guardian) + "/syscall");
    // The time-out -1 shows as 0xffffffff or, sign-extended in the register
    // (glibc 2.41, Debian 13), as 0xffffffffffffffff: its low 32 bits.
    long number = -1;
    std::string fds, nfds, timeout;
    // While the thread is running, the file holds the word "running" instead of a number, so
    // extraction fails and the loop tries again.
    if (in >> number >> fds >> nfds >> timeout && nfds == "0x2") {
      unsigned long long t = std::stoull(timeout, nullptr, 16);
#ifdef SYS_poll
      if (number == SYS_poll && (t & 0xffffffffULL) == 0xffffffffULL) return true;
#endif
      if (number == SYS_ppoll && t == 0) return true;
    }
    std::this_thread::sleep_for(harness::ms(2));
  }
  return false;
}

// Both steps have their own deadline, so this can take up to twice waitLimit.
pid_t armedGuardianOf(pid_t session) {
  pid_t g = guardianOf(session);
  return g > 0 && armed(g) ? g : -1;
}

::testing::AssertionResult readyAndArmed(harness::session& s, pid_t& guardian) {
  guardian = -1;
  if (!s.ready()) return ::testing::AssertionFailure() << "not ready: " << s.proc.err();
  guardian = armedGuardianOf(s.proc.pid());
  if (guardian <= 0) return ::testing::AssertionFailure() << "no guardian, or it never settled down";
  return ::testing::AssertionSuccess();
}

int reapGuardian(pid_t pid) {
  auto deadline = clock_type::now() + harness::waitLimit;
  while (clock_type::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Fails at once with ECHILD if the pid is not our child, for instance while its session still
    // lives.
    if (r < 0 && errno != EINTR) return -1;
    std::this_thread::sleep_for(harness::ms(1));
  }
  return -1;
}

bool exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace faults
