// The end of a session whose X server has stopped answering (SIGSTOP, as a
// swap storm or a GPU reset can stall a desktop): the signal that ends it
// must end it, not wait for the server to go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t keyA = 38, primary = 1;

// The server goes on at the end of the scope, whatever failed before.
struct stoppedServer {
  explicit stoppedServer(const xvfb& s)
      : server(s), stopped(::kill(server.pid(), SIGSTOP) == 0) {}
  ~stoppedServer() { resume(); }
  void resume() {
    if (stopped) ::kill(server.pid(), SIGCONT);
    stopped = false;
  }
  const xvfb& server;
  bool stopped;
};

// SIGTERM while the server is stopped: the releases are sent, the closing
// round trip given up after its bound, and xinject exits 0 while the server
// is still stopped. The releases wait in the socket: once the server goes
// on, nothing is held.
TEST(StoppedServer, SigtermEndsTheSessionWhileTheServerIsStopped) {
  xvfb server;
  // Keeps the server from resetting, which would let go of everything by
  // itself, when the session's connection goes.
  observer obs(server.display());
  session s(server);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(keyA) && obs.buttonHeld(primary); }));

  stoppedServer stop(server);
  ASSERT_TRUE(stop.stopped);
  s.proc.sendSignal(SIGTERM);
  // Far longer than the bound; before it, xinject waited here for as long
  // as the server stayed stopped.
  EXPECT_EQ(s.proc.wait(ms(15000)), exitStatus::code(0)) << s.proc.err();
  EXPECT_EQ(s.proc.err(), "");
  stop.resume();
  EXPECT_TRUE(obs.waitFor([&] { return obs.nothingHeld(); }));
}

}  // namespace
