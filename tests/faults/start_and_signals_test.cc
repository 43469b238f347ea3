// A status line that cannot be written, a shutdown signal right after it,
// and shutdown signals that come in quick succession.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

struct closedOutput {
  const char* name;
  stdoutKind out;
};
void PrintTo(const closedOutput& c, std::ostream* os) { *os << c.name; }

const closedOutput closedOutputs[] = {
    {"ReaderGone", stdoutKind::readerClosed},
    {"DeviceFull", stdoutKind::full},
    {"DescriptorNotOpen", stdoutKind::notOpen},
};

class ClosedOutput : public ::testing::TestWithParam<closedOutput> {};

// The ready line fails to go out: the run ends with status 1 (not by SIGPIPE)
// after its teardown, and the events already waiting on standard input are
// never applied.
TEST_P(ClosedOutput, StatusOneAndNothingInjected) {
  xvfb server;
  observer obs(server.display());
  obs.resetInput();
  session r(server.display(), {}, {.out = GetParam().out, .writeTimeout = waitLimit});
  // The child may already have failed its ready line and gone, so the write
  // itself may fail; what counts is that none of it is applied.
  (void)r.proc.write(keyLine("ShiftLeft", true) + "\n" + keyLine("KeyA", true) + "\n" +
                     buttonLine(3, true) + "\n" + moveLine(400, 300) + "\n");
  EXPECT_EQ(r.proc.wait(), exitStatus::code(1)) << r.proc.err();
  EXPECT_TRUE(obs.nothingHeld());
  EXPECT_THAT(obs.events(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedOutput, ::testing::ValuesIn(closedOutputs),
                         [](const auto& p) { return std::string(p.param.name); });

// Two shutdown signals, different ones so that the death of either can be
// told apart, with gaps from none to longer than a teardown takes. The first
// is always taken by the session and starts the teardown, so the process
// never dies of it; it ends with status 0 and nothing held, or, when the
// second came after the teardown stopped listening, by the second signal's
// default action. Never by anything else, and never hangs.
TEST(TwoSignals, FirstStartsTeardownSecondDefaultsOnlyAfterIt) {
  xvfb server;
  observer obs(server.display());
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0),    std::chrono::microseconds(0),
      std::chrono::microseconds(20),   std::chrono::microseconds(100),
      std::chrono::microseconds(300),  std::chrono::microseconds(1000),
      std::chrono::microseconds(2000), std::chrono::microseconds(5000),
      std::chrono::microseconds(10000), std::chrono::microseconds(40000)};
  const std::pair<int, int> orders[] = {{SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  std::map<std::string, int> outcomes;
  for (auto gap : gaps) {
    for (auto [first, second] : orders) {
      std::string what = std::string(sigabbrev_np(first)) + " then " + sigabbrev_np(second) +
                         " after " + std::to_string(gap.count()) + "us";
      SCOPED_TRACE(what);
      obs.resetInput();
      session r(server.display(), {}, {.writeTimeout = waitLimit});
      ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
      for (const char* k : {"ShiftLeft", "ControlLeft", "AltLeft", "KeyA"})
        ASSERT_TRUE(r.proc.writeLine(keyLine(k, true)));
      ASSERT_TRUE(r.proc.writeLine(buttonLine(3, true)));
      ASSERT_TRUE(obs.waitFor([&] { return obs.heldKeys().size() == 4 && obs.buttonHeld(8); }));

      r.proc.sendSignal(first);
      if (gap.count() > 0) std::this_thread::sleep_for(gap);
      r.proc.sendSignal(second);
      exitStatus s = r.proc.wait();
      if (s == exitStatus::code(0)) {
        EXPECT_TRUE(obs.nothingHeld()) << "exit 0 with input left held";
        ++outcomes["exit 0"];
      } else {
        EXPECT_EQ(s, exitStatus::signal(second)) << r.proc.err();
        ++outcomes[std::string("killed by second ") + sigabbrev_np(second)];
      }
    }
  }
  // Both pending before the session even looks: the child is stopped while
  // they are sent. The teardown drains the second with the first, so the
  // outcome is always status 0 with everything released.
  for (auto [first, second] : orders) {
    SCOPED_TRACE(std::string("both pending: ") + sigabbrev_np(first) + ", " + sigabbrev_np(second));
    obs.resetInput();
    session r(server.display(), {}, {.writeTimeout = waitLimit});
    ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
    ASSERT_TRUE(r.proc.writeLine(keyLine("ShiftLeft", true)));
    ASSERT_TRUE(r.proc.writeLine(buttonLine(4, true)));
    ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(50) && obs.buttonHeld(9); }));
    r.proc.sendSignal(SIGSTOP);
    r.proc.sendSignal(first);
    r.proc.sendSignal(second);
    r.proc.sendSignal(SIGCONT);
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
    EXPECT_TRUE(obs.nothingHeld());
  }

  std::string summary;
  for (auto& [k, n] : outcomes) summary += k + ": " + std::to_string(n) + "; ";
  RecordProperty("outcomes", summary);
  std::printf("outcomes: %s\n", summary.c_str());
}

// SIGINT or SIGTERM sent as soon as the ready line has been read: every run
// ends through the teardown with status 0, never by the signal. The runs go
// in lanes side by side, each on a server of its own.
TEST(ReadySignal, EndsTheSessionThroughItsTeardown) {
  constexpr int runs = 200, lanes = 4;
  std::atomic<int> killed = 0, other = 0;
  sideBySide(lanes, [&](int lane) {
    xvfb server;
    observer obs(server.display());
    for (int run = lane; run < runs; run += lanes) {
      int sig = run % 2 ? SIGINT : SIGTERM;
      session s(server);
      ASSERT_TRUE(s.ready()) << s.proc.err();
      s.proc.sendSignal(sig);
      exitStatus st = s.proc.wait();
      if (st.kind == exitStatus::signaled)
        ++killed;
      else if (st != exitStatus::code(0))
        ++other;
    }
    EXPECT_TRUE(obs.nothingHeld());
  });
  EXPECT_EQ(killed, 0) << "of " << runs << " runs";
  EXPECT_EQ(other, 0) << "of " << runs << " runs";
}

}  // namespace
