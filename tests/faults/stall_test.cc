// Standard input that stalls, is shared, or never becomes ready: none of it
// may keep the session from noticing a withdrawal or a signal within its
// 25 ms tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

using clock = std::chrono::steady_clock;
using msDouble = std::chrono::duration<double, std::milli>;

constexpr uint8_t shiftLeft = 50;

class Stall : public sharedDisplay {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

// Starts a session on the shared display and holds ShiftLeft through it,
// waiting until the server reports it down.
void holdShift(session& r, observer& obs) {
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}") << r.proc.err();
  ASSERT_TRUE(r.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(shiftLeft); }));
}

std::string listOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(static_cast<int>(x));
  return s + " ms";
}

// ---------------------------------------------------------------------------
// The tick's bound

// An idle session holding a key notices a deleted permission file on its next
// tick, so the key comes up within 25 ms plus the release's way to the
// server. Each try deletes the file at a random phase of the tick (the pause
// before it is spread evenly over 100 ms, a whole number of 25 ms ticks and
// one whole tick of 100 ms), so with a tick of T the wait is spread evenly
// over [0, T] and a try is under 40 ms with probability at most 40/T. A tick
// of 100 ms (four times too slow) then has 20 or more of 30 tries under 40 ms
// with probability 0.3%. With the 25 ms tick a try only goes over when the
// session or this test is kept off the processor for over 15 ms: on a
// two-core machine at a load of 9, 7% of tries did. Failing then takes 11 of
// 30, probability 1e-6 (0.3% even if 15% of tries went over).
TEST_F(Stall, WithdrawalEndsAnIdleSessionWithinTheTick) {
  constexpr int tries = 30;
  constexpr int needed = 20;
  constexpr msDouble bound{40};
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> phaseUs(0, 100'000);
  std::vector<double> took;
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    obs_->resetInput();
    session r(server_->display(), {}, {.writeTimeout = waitLimit});
    holdShift(r, *obs_);
    if (HasFatalFailure()) return;
    obs_->clearEvents();
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(rng)));
    auto start = clock::now();
    r.perm.remove();
    ASSERT_TRUE(obs_->waitForEvent(keyRelease(shiftLeft)));
    took.push_back(msDouble(clock::now() - start).count());
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
  }
  long fast = std::count_if(took.begin(), took.end(), [&](double t) { return t < bound.count(); });
  EXPECT_GE(fast, needed) << "key up after the withdrawal: " << listOf(took);
}

// ---------------------------------------------------------------------------
// A reader that shares the pipe

// The process state letter from /proc/<pid>/stat ('T' when stopped), or 0.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

bool stopped(pid_t pid) {
  auto deadline = clock::now() + waitLimit;
  while (processState(pid) != 'T') {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Another process reads the same pipe and takes a byte first: the byte wakes
// the session, which is then kept off the processor (SIGSTOP, as a loaded
// machine would do it) while the test takes the byte through its copy of the
// read end; then it runs on (SIGCONT) and finds nothing to read. Whatever
// standard input does, a withdrawal and SIGTERM then end the session at once,
// with Shift released. A session that trusts the wake-up and blocks in
// read(2) sits there until another byte comes. The byte is written and the
// stop sent right after it, before the woken session can get from its wait
// to its read, so that such a session is caught in nearly every try.
TEST_F(Stall, SharedReaderTakingTheBytesDoesNotHoldTheSession) {
  constexpr int tries = 5;
  constexpr int minRounds = 5, maxRounds = 20;
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    obs_->resetInput();
    session r(server_->display(), {}, {.keepStdinReadEnd = true, .writeTimeout = waitLimit});
    holdShift(r, *obs_);
    if (HasFatalFailure()) return;
    // A session stuck in read(2) from the round before takes the next byte
    // itself, inside that read: the rounds go on until the test has taken the
    // last one.
    int round = 0, taken = 0;
    for (bool tookLast = false; round < minRounds || (!tookLast && round < maxRounds); ++round) {
      // Idle again, waiting.
      std::this_thread::sleep_for(ms(10));
      ASSERT_TRUE(r.proc.write("\n"));
      r.proc.sendSignal(SIGSTOP);
      ASSERT_TRUE(stopped(r.proc.pid()));
      pollfd p{r.proc.stdinReadEnd(), POLLIN, 0};
      char byte;
      tookLast = ::poll(&p, 1, 0) == 1 && ::read(p.fd, &byte, 1) == 1;
      taken += tookLast;
      r.proc.sendSignal(SIGCONT);
    }
    std::this_thread::sleep_for(ms(30));
    // The signal first: a withdrawal is noticed at once, and a signal that
    // comes after the teardown stopped listening takes its default action.
    r.proc.sendSignal(SIGTERM);
    r.perm.remove();
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0))
        << r.proc.err() << " (the test took " << taken << " of " << round << " bytes)";
    EXPECT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));
    EXPECT_EQ(r.proc.err(), "");
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// A standard input that never becomes ready

struct neverReady {
  const char* name;
  stdinKind in;
  int readErrno;  // what reading it fails with (for a stream socket that is
                  // not connected, AF_UNIX answers EINVAL)
};
void PrintTo(const neverReady& c, std::ostream* os) { *os << c.name; }

const neverReady neverReadyInputs[] = {
    {"WriteEndOfPipe", stdinKind::pipeWriteEnd, EBADF},
    {"ListeningSocket", stdinKind::listeningSocket, EINVAL},
};

class NeverReady : public Stall, public ::testing::WithParamInterface<neverReady> {};

// Waiting for readiness would wait for ever: the session reads at once and
// ends on the read error.
TEST_P(NeverReady, ReadErrorAtOnceAndExitZero) {
  session r(server_->display(), {}, {.in = GetParam().in, .writeTimeout = waitLimit});
  EXPECT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
  EXPECT_EQ(r.proc.err(), std::string(readFailedMessage) + ": " + std::strerror(GetParam().readErrno) + "\n");
  EXPECT_EQ(r.proc.out(), "{\"ready\":true}\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, NeverReady, ::testing::ValuesIn(neverReadyInputs),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
