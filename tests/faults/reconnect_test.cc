// A connection lost to a server that lives on (a forwarding hop that drops
// it, as an ssh X forwarding channel can): what the session held is still
// released, through one new connection to the same display; by the session
// when it notices the loss, by the guardian when the session dies before it
// could. (When the server itself is gone, the new connection fails at once:
// guardian_test.cc, NothingIsSentAfterTheServerDied.)
//
// The observer connects to the server directly, the session through the
// hop; the observer also keeps the server from resetting when the session's
// connection goes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "guardian_watch.h"
#include "harness.h"
#include "hop.h"
#include "messages.h"

using namespace harness;
using faults::hop;
using faults::reapGuardian;

namespace {

constexpr uint8_t shiftLeft = 50, button1 = 1;

std::string lostLine(const std::string& display) {
  return std::string(lostMessage) + ": \"" + display + "\"\n";
}

// Waits until the session has said that its display is gone.
bool saidLost(process& p, const std::string& display) {
  auto deadline = std::chrono::steady_clock::now() + waitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.err().find(lostLine(display)) != std::string::npos) return true;
    std::this_thread::sleep_for(ms(5));
  }
  return false;
}

void holdShiftAndButton(session& s, observer& obs) {
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(shiftLeft) && obs.buttonHeld(button1); }))
      << "the session did not press through the hop";
}

class LostConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faults::becomeSubreaper(); }
};

// The hop drops the connection and goes on forwarding: the session releases
// through a second connection, and goes on until its input ends.
TEST_F(LostConnection, TheSessionReleasesThroughANewConnection) {
  xvfb server;
  observer obs(server.display());
  hop h(server.number());
  session s(h.display());
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  holdShiftAndButton(s, obs);
  ASSERT_EQ(h.accepted(), 2) << "the session's connection and its guardian's";

  h.cut();
  EXPECT_TRUE(saidLost(s.proc, h.display())) << s.proc.err();
  EXPECT_TRUE(obs.waitFor([&] { return obs.nothingHeld(); })) << "still held after the loss";
  EXPECT_EQ(h.accepted(), 3) << "one new connection, for the releases";
  EXPECT_TRUE(s.proc.running());

  // The session goes on (its input reaches nobody) and ends as usual; the
  // guardian is let go with nothing to do.
  ASSERT_TRUE(s.proc.writeLine(moveLine(5, 5)));
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_EQ(s.proc.err(), lostLine(h.display()));
  EXPECT_TRUE(obs.nothingHeld());
  if (g > 0 && faults::exists(g)) reapGuardian(g);
}

// The loss comes while the hop refuses new connections: the session's one
// try fails at once and it goes on holding nothing it can reach. The
// guardian's own connection went with the cut. The session is then killed,
// with the hop back: its guardian connects anew and releases.
TEST_F(LostConnection, TheGuardianReleasesAfterADeath) {
  xvfb server;
  observer obs(server.display());
  hop h(server.number());
  session s(h.display());
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  holdShiftAndButton(s, obs);

  h.refuse();
  h.cut();
  EXPECT_TRUE(saidLost(s.proc, h.display())) << s.proc.err();
  EXPECT_TRUE(obs.keyHeld(shiftLeft)) << "released without a connection?";

  h.resume();
  int before = h.accepted();
  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  EXPECT_TRUE(obs.waitFor([&] { return obs.nothingHeld(); })) << "the guardian released nothing";
  EXPECT_EQ(h.accepted(), before + 1) << "the guardian's new connection";
  int status = reapGuardian(g);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "guardian wait status " << status;
}

}  // namespace
