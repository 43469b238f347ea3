// An Xwayland server is refused like a Wayland session, even when nothing
// in the environment says Wayland: its X11 clients are windows on a Wayland
// desktop, which XTEST input reaches at most, so a "ready" would be a
// failure reported as success.
//
// The Wayland desktop is weston's headless backend, started by each test
// with a runtime directory of its own. Weston starts Xwayland (rootless)
// when the first X client connects. A rootful Xwayland, a whole X desktop
// in one window of that Wayland desktop, is started directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

const std::string waylandLine = R"({"error":")" + std::string(waylandMessage) + R"(","ready":false})";

// Starting a compositor and an X server on a loaded machine takes a while;
// each wait is bounded all the same.
constexpr ms startLimit{30000};

// The program's path from PATH, or "" when it is not installed.
std::string inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// ":N" from weston's "... listening on display :N" line, once the log has
// it whole; "" before.
std::string listeningOn(const std::string& log) {
  static const std::string mark = "listening on display :";
  size_t at = log.find(mark);
  if (at == std::string::npos) return "";
  size_t from = at + mark.size(), to = from;
  while (to < log.size() && log[to] >= '0' && log[to] <= '9') ++to;
  if (to == from || to == log.size()) return "";  // the number may go on
  return ":" + log.substr(from, to - from);
}

class Xwayland : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string westonPath = inPath("weston");
    ASSERT_FALSE(westonPath.empty()) << "weston is not installed (scripts/deps tests installs it)";
    ASSERT_FALSE(inPath("Xwayland").empty())
        << "Xwayland is not installed (scripts/deps tests installs it)";
    // Weston listens in the X sockets' directory but does not make it, as an
    // X server does; in a fresh root this test may be the first to need it.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    env_ = baseEnvironment("", runtime_.path());
    env_["XDG_RUNTIME_DIR"] = runtime_.path();
    weston_ = std::make_unique<process>(
        westonPath,
        std::vector<std::string>{"--backend=headless-backend.so", "--xwayland", "--socket=" + socket_,
                                 "--idle-time=0"},
        env_);
    // Weston says on which display its X server listens, once it does.
    auto deadline = std::chrono::steady_clock::now() + startLimit;
    while ((westonDisplay_ = listeningOn(weston_->err())).empty()) {
      ASSERT_TRUE(weston_->running()) << "weston ended:\n" << weston_->err();
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "weston named no X display in " << startLimit.count() << " ms:\n"
          << weston_->err();
      std::this_thread::sleep_for(ms(20));
    }
  }

  void TearDown() override {
    // Asked to go, so that it removes its X socket and lock file.
    if (weston_) {
      weston_->sendSignal(SIGTERM);
      weston_->wait();
    }
  }

  // A session on display, with the environment of a service that was told
  // only DISPLAY: it must be refused, before reading any input, with the
  // Wayland line.
  void expectRefused(const std::string& display, process* server) {
    session s(display);
    // The ready line may wait for the X server to start.
    std::optional<std::string> line = s.status ? s.status : s.proc.statusLine(startLimit);
    ASSERT_TRUE(line) << "no status line; xinject:\n"
                      << s.proc.err() << "\nweston:\n"
                      << weston_->err() << (server ? "\nXwayland:\n" + server->err() : "");
    EXPECT_EQ(*line, waylandLine);
    EXPECT_EQ(s.proc.wait(), exitStatus::code(1));
    EXPECT_EQ(s.proc.out(), *line + "\n");
    EXPECT_EQ(s.proc.err(), "");
  }

  tempDir runtime_;
  std::string socket_ = "xinject-test";
  environment env_;
  std::unique_ptr<process> weston_;
  std::string westonDisplay_;
};

TEST_F(Xwayland, RootlessUnderACompositorIsRefused) { expectRefused(westonDisplay_, nullptr); }

// A rootful Xwayland is refused too: its root is one window of the Wayland
// desktop, which is what a screen-sharing application shares, so positions
// and clicks would land elsewhere than the remote user sees.
TEST_F(Xwayland, RootfulIsRefused) {
  environment env = env_;
  env["WAYLAND_DISPLAY"] = socket_;
  process server(inPath("Xwayland"), {"-displayfd", "1", "-noreset"}, env);
  std::optional<std::string> number = server.statusLine(startLimit);
  ASSERT_TRUE(number) << "Xwayland named no display:\n" << server.err();
  expectRefused(":" + *number, &server);
  // Asked to go, so that it removes its socket and lock file.
  server.sendSignal(SIGTERM);
  server.wait();
}

// An ordinary X server on which some client made Xwayland's atoms (as one
// that also works on an Xwayland may do, or one that wants xinject refused
// there for the rest of the server's life): the session starts and injects.
TEST(NotXwayland, XvfbWithXwaylandsAtomsIsAccepted) {
  xvfb server;
  observer obs(server.display());
  xcb_connection_t* other = connectDisplay(server.display());
  for (std::string_view atom : {"RANDR Emulation", "_XWAYLAND_ALLOW_COMMITS"}) {
    auto length = static_cast<uint16_t>(atom.size());
    std::free(xcb_intern_atom_reply(other, xcb_intern_atom(other, 0, length, atom.data()), nullptr));
  }
  session s(server);
  ASSERT_TRUE(s.ready()) << s.status.value_or("(no status line)") << s.proc.err();
  constexpr uint8_t keyA = 38;
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  EXPECT_TRUE(obs.waitFor([&] { return obs.keyHeld(keyA); }));
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs.nothingHeld());
  xcb_disconnect(other);
}

}  // namespace
