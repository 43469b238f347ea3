// The display goes away under a running session: Xvfb is killed while the
// session idles with input held, or while a burst of events is on its way.
// The session must neither crash nor die of a signal (a write to the dead
// socket would raise SIGPIPE), must not spin on the dead connection, must
// keep reading its input, must say once on standard error that the display
// is gone, and ends by its own ways with status 0.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

enum class lossWhen {
  idle,         // nothing written afterwards: noticed through the connection alone
  thenInput,    // idle at the loss, then more input
  duringBurst,  // in the middle of a burst, and more input after it
};

struct serverLoss {
  const char* name;
  lossWhen when;
  std::function<void(session&)> end;
};
void PrintTo(const serverLoss& c, std::ostream* os) { *os << c.name; }

// Every kind of event, a release among them.
std::string burstChunk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += moveLine(10 + i % 1000, 10 + i % 700) + "\n" + keyLine("KeyS", true) + "\n" +
         keyLine("KeyS", false) + "\n" + buttonLine(i % 5, i % 2 == 0) + "\n" +
         wheelLine(0, 40) + "\n";
    if (i % 100 == 99) s += releaseLine() + "\n";
  }
  return s;
}

class ServerLoss : public ::testing::TestWithParam<serverLoss> {};

TEST_P(ServerLoss, SessionGoesOnAndEndsByItsOwnWays) {
  xvfb server;
  session r(server.display(), {}, {.writeTimeout = waitLimit});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  {
    observer obs(server.display());
    for (const char* k : {"ShiftLeft", "ControlLeft", "KeyA"})
      ASSERT_TRUE(r.proc.writeLine(keyLine(k, true)));
    ASSERT_TRUE(r.proc.writeLine(buttonLine(4, true)));
    ASSERT_TRUE(obs.waitFor([&] { return obs.heldKeys().size() == 3 && obs.buttonHeld(9); }));
  }

  const std::string chunk = burstChunk(400);  // about 40 KB
  const lossWhen when = GetParam().when;
  if (when == lossWhen::duringBurst) {
    // Kill the server with the burst half written: the session is then
    // somewhere in the middle of it, with requests in its connection's
    // buffers and lines in its input.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.proc.write(chunk)) << "chunk " << i;
    server.kill();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.proc.write(chunk)) << "chunk " << i << " after the kill";
  } else {
    server.kill();
  }
  // It goes on reading and injecting into the void ...
  if (when != lossWhen::idle) {
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(r.proc.write(chunk)) << "chunk " << i << " after the kill";
  }

  // ... and says so, while it goes on: one line that names the display as
  // DISPLAY gave it.
  const std::string lostLine = std::string(lostMessage) + ": \"" + server.display() + "\"\n";
  // A guardian still making its connection when the server went may say
  // that it could not (a line of its own, on the same standard error): the
  // session's lines are the rest.
  auto sessionLines = [&] {
    std::string err = r.proc.err(), own;
    for (size_t at = 0, end; at < err.size(); at = end + 1) {
      end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      std::string line = err.substr(at, end - at + 1);
      if (line.rfind(guardianUnconnectedMessage, 0) != 0) own += line;
    }
    return own;
  };
  auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (sessionLines().find('\n') == std::string::npos && r.proc.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(ms(10));
  EXPECT_EQ(sessionLines(), lostLine) << "while the session goes on";
  ASSERT_TRUE(r.proc.running()) << r.proc.err();

  // ... without spinning on the dead connection while idle: over a second
  // of idling it may use a small share of that second, not all of it.
  long before = r.proc.cpuMs();
  std::this_thread::sleep_for(ms(1000));
  long used = r.proc.cpuMs() - before;
  EXPECT_LT(used, 300) << "CPU milliseconds used in one idle second after losing the display";
  ASSERT_TRUE(r.proc.running()) << r.proc.err();

  GetParam().end(r);
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
  EXPECT_EQ(r.proc.out(), "{\"ready\":true}\n");
  EXPECT_EQ(sessionLines(), lostLine) << "written once";
}

const serverLoss losses[] = {
    {"WhileIdleWithInputHeld", lossWhen::idle, [](session& r) { r.proc.closeStdin(); }},
    {"ThenInputThenEndOfInput", lossWhen::thenInput, [](session& r) { r.proc.closeStdin(); }},
    {"ThenInputThenSigterm", lossWhen::thenInput,
     [](session& r) { r.proc.sendSignal(SIGTERM); }},
    {"ThenInputThenPermissionDeleted", lossWhen::thenInput, [](session& r) { r.perm.remove(); }},
    {"DuringBurst", lossWhen::duringBurst, [](session& r) { r.proc.closeStdin(); }},
};

INSTANTIATE_TEST_SUITE_P(Faults, ServerLoss, ::testing::ValuesIn(losses),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
