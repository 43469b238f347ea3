// Against a real Xvfb (the end-to-end tests' harness): the cookie given is
// the one used, XTEST is detected, and a lost server shows in the round trip.
#include "connection_x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

const std::string cookieHex = "00112233445566778899aabbccddeeff";
const std::string cookie("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

TEST(X11Connection, UsesTheCookieGivenAndNoOther) {
  harness::tempDir dir;
  const std::string serverAuth = dir.file("server-auth");
  harness::addCookie(serverAuth, ":0", cookieHex);
  harness::xvfb server({.extraArgs = {"-auth", serverAuth}});

  x11Connection c = x11Connection::open(server.display(), cookie);
  ASSERT_EQ(c.error(), 0);
  EXPECT_EQ(c.checkXtest(), x11Connection::xtest::present);
  c.grabControl();
  EXPECT_TRUE(c.roundTrip());
  c.close();
  EXPECT_EQ(c.get(), nullptr);

  std::string wrong = cookie;
  wrong[0] = 'x';
  EXPECT_EQ(x11Connection::open(server.display(), wrong).error(), XCB_CONN_ERROR);
  // Without a cookie, none at all: not the one libxcb would find in the
  // authority file.
  const std::string clientAuth = dir.file("client-auth");
  harness::addCookie(clientAuth, server.display(), cookieHex);
  setenv("XAUTHORITY", clientAuth.c_str(), 1);
  EXPECT_EQ(x11Connection::open(server.display(), std::nullopt).error(), XCB_CONN_ERROR);
  unsetenv("XAUTHORITY");
}

TEST(X11Connection, SeesXtestMissing) {
  harness::xvfb server({.extraArgs = {"-extension", "XTEST"}});
  x11Connection c = x11Connection::open(server.display(), std::nullopt);
  ASSERT_EQ(c.error(), 0);
  EXPECT_EQ(c.checkXtest(), x11Connection::xtest::absent);
}

TEST(X11Connection, RoundTripFailsOnceTheServerIsGone) {
  harness::xvfb server;
  x11Connection c = x11Connection::open(server.display(), std::nullopt);
  ASSERT_EQ(c.error(), 0);
  server.kill();
  EXPECT_FALSE(c.roundTrip());
  EXPECT_NE(c.error(), 0);
  EXPECT_EQ(x11Connection::open(server.display(), std::nullopt).error(), XCB_CONN_ERROR);
}

// A server that accepts and does not answer (stopped here: its listening
// socket still queues connections) holds neither a connect nor a bounded
// round trip past its bound; a connection made before still stands.
TEST(X11Connection, GivesUpOnAServerThatDoesNotAnswer) {
  harness::xvfb server;
  x11Connection live = x11Connection::open(server.display(), std::nullopt);
  ASSERT_EQ(live.error(), 0);
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  x11Connection stuck =
      x11Connection::open(server.display(), std::nullopt, std::chrono::milliseconds(300));
  EXPECT_EQ(stuck.error(), setupTimedOut);
  EXPECT_EQ(stuck.get(), nullptr);
  EXPECT_FALSE(live.roundTrip(std::chrono::milliseconds(300)));
  EXPECT_EQ(live.error(), 0);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(live.roundTrip(harness::waitLimit));
}

// The display names xinject connects to, with the socket made here rather
// than by libxcb: the local server (abstract socket, else its file), TCP to
// a host, and the failures libxcb would give.
TEST(X11Connection, ReachesTheServerByEveryFormOfName) {
  harness::xvfb server({.extraArgs = {"-listen", "tcp"}});
  const std::string n = std::to_string(server.number());
  const struct {
    std::string name;
    int error;
  } cases[] = {
      {":" + n, 0},
      {":" + n + ".0", 0},
      {"unix:" + n, 0},
      {"localhost:" + n, 0},
      {"127.0.0.1:" + n, 0},
      {"tcp/localhost:" + n, 0},
      {"decnet/localhost:" + n, XCB_CONN_ERROR},
      {"localhost:" + std::to_string(server.number() + 1000), XCB_CONN_ERROR},
      {"no-such-host.invalid:" + n, XCB_CONN_ERROR},
      {"nonsense", XCB_CONN_CLOSED_PARSE_ERR},
  };
  for (const auto& c : cases) {
    x11Connection conn = x11Connection::open(c.name, std::nullopt);
    EXPECT_EQ(conn.error(), c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(conn.checkXtest(), x11Connection::xtest::present) << c.name;
    }
  }
}

TEST(X11Connection, FailureTexts) {
  const struct {
    int code;
    const char* display;
    const char* text;
  } cases[] = {
      {XCB_CONN_CLOSED_PARSE_ERR, nullptr, "DISPLAY is not set"},
      {XCB_CONN_CLOSED_PARSE_ERR, "", "DISPLAY is not set"},
      {XCB_CONN_CLOSED_PARSE_ERR, "x", "cannot parse display name \"x\""},
      {XCB_CONN_CLOSED_INVALID_SCREEN, ":1.2", "display \":1.2\" has no screen 2"},
      {XCB_CONN_CLOSED_MEM_INSUFFICIENT, ":1", "out of memory connecting to display \":1\""},
      {XCB_CONN_ERROR, ":1",
       "cannot connect to display \":1\" (no server there, connection refused, or "
       "authorization refused)"},
      {XCB_CONN_CLOSED_EXT_NOTSUPPORTED, ":1", "connection to display \":1\" failed (xcb error 2)"},
      {setupTimedOut, ":1",
       "the server on \":1\" did not complete the connection set-up within 3 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(connectionFailure(c.code, c.display, 2), c.text);
}

}  // namespace

// Xwayland's atoms on a server that is not one, made by another client (as
// one that also works on an Xwayland may do): they point the way, but the
// server's own output names decide, and Xvfb's are not Xwayland's. The real
// server is in tests/xwayland_test.cc.
TEST(X11Connection, XwaylandsAtomsAloneProveNothing) {
  harness::xvfb server;
  auto isXwayland = [&] {
    x11Connection c = x11Connection::open(server.display(), std::nullopt);
    EXPECT_EQ(c.error(), 0);
    x11Connection::xwaylandQuery asked = c.askXwayland();
    EXPECT_EQ(c.checkXtest(), x11Connection::xtest::present);
    return c.isXwayland(asked);
  };
  xcb_connection_t* other = harness::connectDisplay(server.display());
  auto make = [&](std::string_view atom) {
    std::free(xcb_intern_atom_reply(other, xcb_intern_atom(other, 0, static_cast<uint16_t>(atom.size()), atom.data()),
                                    nullptr));
  };
  EXPECT_FALSE(isXwayland());
  make("RANDR Emulation");
  make("_XWAYLAND_ALLOW_COMMITS");
  EXPECT_FALSE(isXwayland());
  xcb_disconnect(other);
}
