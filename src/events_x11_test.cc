// Against a real Xvfb (the end-to-end tests' harness): every event read
// from the connection reaches the handlers of its type, whoever reads it and
// whether libxcb had queued it already; a reply is waited for within its
// bound, and one that comes too late is dropped.
#include "events_x11.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using std::chrono::milliseconds;

class X11Events : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = harness::connectDisplay(server_.display());
    local_ = harness::connectDisplay(server_.display());
  }
  void TearDown() override {
    xcb_disconnect(c_);
    xcb_disconnect(local_);
  }

  // Another client changes the pointer map: every client gets a
  // MappingNotify. Once this returns, ours is on its way.
  void changeAMap() {
    ASSERT_TRUE(harness::setCoreMap(local_, {3, 2, 1, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(harness::setCoreMap(local_, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }

  unsigned int askFocus() { return xcb_get_input_focus(c_).sequence; }

  harness::xvfb server_;
  xcb_connection_t* c_ = nullptr;
  xcb_connection_t* local_ = nullptr;
};

TEST_F(X11Events, EveryHandlerOfTheTypeHearsOfEachEventRead) {
  x11Events events(c_);
  std::string heard;
  events.on(XCB_MAPPING_NOTIFY, [&](const xcb_generic_event_t&) { heard += 'a'; });
  events.on(XCB_MAPPING_NOTIFY, [&](const xcb_generic_event_t&) { heard += 'b'; });
  events.on(XCB_KEY_PRESS, [&](const xcb_generic_event_t&) { heard += 'k'; });

  // Read while waiting for a reply.
  changeAMap();
  ASSERT_NE(events.await<xcb_get_input_focus_reply_t>(askFocus(), harness::waitLimit), nullptr);
  EXPECT_EQ(heard, "abab");

  // Read into libxcb's queue by someone else's wait (as a flush that finds
  // the socket full does): no readiness announces them, pumpQueued finds them.
  heard.clear();
  changeAMap();
  harness::roundTrip(c_);
  events.pumpQueued();
  EXPECT_EQ(heard, "abab");

  // Read from the socket.
  heard.clear();
  changeAMap();
  harness::roundTrip(local_);
  auto deadline = std::chrono::steady_clock::now() + harness::waitLimit;
  while (heard.size() < 4 && events.readable(deadline)) events.pump();
  EXPECT_EQ(heard, "abab");
}

// Looking for a reply reads the socket when the reply is not in yet. The
// events read with it are not dispatched there, in the middle of the
// caller's bookkeeping, nor left unannounced in libxcb's queue, where a
// caller about to sleep on the descriptor would miss them: readable() says
// they wait, and the next pump dispatches them.
TEST_F(X11Events, EventsReadWhileLookingForAReplyWaitForThePump) {
  x11Events events(c_);
  int heard = 0;
  events.on(XCB_MAPPING_NOTIFY, [&](const xcb_generic_event_t&) { ++heard; });
  changeAMap();  // two notices for us, sent before our request is read
  unsigned int focus = askFocus();
  xcb_flush(c_);
  pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
  while (!events.taken<xcb_get_input_focus_reply_t>(focus))
    ASSERT_GT(::poll(&p, 1, static_cast<int>(harness::waitLimit.count())), 0);
  EXPECT_EQ(heard, 0);
  EXPECT_TRUE(events.readAhead());
  EXPECT_TRUE(events.readable(std::chrono::steady_clock::now())) << "the events read wait unannounced";
  events.pumpQueued();
  EXPECT_EQ(heard, 2);
  EXPECT_FALSE(events.readAhead());
}

// A server that does not answer (stopped here) holds a wait for its bound
// and no longer; the reply that comes later is dropped, and the next one is
// awaited as before. A lost connection ends a wait at once.
TEST_F(X11Events, AReplyIsAwaitedWithinItsBound) {
  x11Events events(c_);
  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  auto t0 = std::chrono::steady_clock::now();
  auto late = events.await<xcb_get_input_focus_reply_t>(askFocus(), milliseconds(300));
  auto waited = std::chrono::steady_clock::now() - t0;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(late, nullptr);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, harness::waitLimit);
  EXPECT_NE(events.await<xcb_get_input_focus_reply_t>(askFocus(), harness::waitLimit), nullptr);

  // An error reply comes as none.
  auto bad = events.await<xcb_get_geometry_reply_t>(xcb_get_geometry(c_, 0x1fffffff).sequence,
                                                    harness::waitLimit);
  EXPECT_EQ(bad, nullptr);

  server_.kill();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(events.await<xcb_get_input_focus_reply_t>(askFocus(), harness::waitLimit), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, harness::waitLimit);
  EXPECT_NE(xcb_connection_has_error(c_), 0);
}

}  // namespace
