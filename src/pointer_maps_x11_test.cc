// Against a real Xvfb (the end-to-end tests' harness): the X button that
// pointerMaps picks for a logical one, under the maps a second client (the
// local user) sets before and during the session, and with a server that
// stops answering right after a change.
#include "pointer_maps_x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "harness.h"

namespace {

std::vector<uint8_t> tenFrom(std::vector<uint8_t> first) {
  for (size_t b = first.size() + 1; b <= 10; ++b) first.push_back(static_cast<uint8_t>(b));
  return first;
}
const std::vector<uint8_t> identity = tenFrom({}), leftHanded = tenFrom({3, 2, 1});

class PointerMapsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = harness::connectDisplay(server_.display());
    local_ = harness::connectDisplay(server_.display());
    events_.emplace(c_);
  }
  void TearDown() override {
    events_.reset();
    xcb_disconnect(c_);
    xcb_disconnect(local_);
  }

  // The maps' start as the backend does it, after a round trip.
  void start(pointerMaps& m) {
    harness::roundTrip(c_);
    m.start(harness::rootOf(c_, 0));
    settle();
  }

  // Reads the events of every change made so far (as the backend does when
  // the connection is readable), then waits until the maps they asked for
  // are in: a button waits for them only for replyWait, which a loaded
  // machine can outlast, and then rightly goes with the map it had.
  void settle() {
    harness::roundTrip(c_);
    events_->pump();
    harness::roundTrip(c_);
  }

  // physical(1), physical(2), physical(3).
  static std::vector<int> firstThree(pointerMaps& m) {
    return {m.physical(1), m.physical(2), m.physical(3)};
  }

  harness::xvfb server_;
  xcb_connection_t* c_ = nullptr;
  xcb_connection_t* local_ = nullptr;  // the local user's client
  std::optional<x11Events> events_;
};

TEST_F(PointerMapsX11, TheMapsAtStartAndTheirChangesApply) {
  struct {
    const char* name;
    std::vector<uint8_t> device, core;
    std::vector<int> physical;
  } cases[] = {
      {"identity", identity, identity, {1, 2, 3}},
      {"left-handed core map", identity, leftHanded, {3, 2, 1}},
      {"left-handed device map", leftHanded, identity, {3, 2, 1}},
      {"both: they compose", leftHanded, leftHanded, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the maps are read.
    ASSERT_TRUE(harness::setDeviceMap(local_, c.device));
    ASSERT_TRUE(harness::setCoreMap(local_, c.core));
    // A reader of its own for each pointerMaps: what registers with a reader
    // is to outlive its pumps, as the backend's units outlive the backend's.
    {
      events_.emplace(c_);
      pointerMaps m(*events_);
      start(m);
      EXPECT_EQ(firstThree(m), c.physical) << "at start";
    }
    ASSERT_TRUE(harness::setDeviceMap(local_, identity));
    ASSERT_TRUE(harness::setCoreMap(local_, identity));
    // Changed while they are in use: the events that announce it are read.
    events_.emplace(c_);
    pointerMaps m(*events_);
    start(m);
    EXPECT_EQ(firstThree(m), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(harness::setDeviceMap(local_, c.device));
    ASSERT_TRUE(harness::setCoreMap(local_, c.core));
    settle();
    EXPECT_EQ(firstThree(m), c.physical) << "after a change";
    ASSERT_TRUE(harness::setDeviceMap(local_, identity));
    ASSERT_TRUE(harness::setCoreMap(local_, identity));
    settle();
  }
}

// A server stopped right after it announced a change: a button waits for
// the new map for replyWait at most, then goes with the old one, and later
// buttons do not wait again until the server has answered.
TEST_F(PointerMapsX11, AStoppedServerHoldsUpOneButtonForABoundedTime) {
  pointerMaps m(*events_);
  start(m);
  ASSERT_EQ(m.physical(1), 1);
  ASSERT_TRUE(harness::setCoreMap(local_, leftHanded));
  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  events_->pump();  // reads the MappingNotify, asks for the map
  auto t0 = std::chrono::steady_clock::now();
  uint8_t during = m.physical(1);
  auto t1 = std::chrono::steady_clock::now();
  uint8_t again = m.physical(1);
  auto t2 = std::chrono::steady_clock::now();
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(again, 1);
  EXPECT_GE(t1 - t0, pointerMaps::replyWait);
  EXPECT_LT(t1 - t0, harness::waitLimit);
  EXPECT_LT(t2 - t1, pointerMaps::replyWait) << "waited again";
  harness::roundTrip(c_);  // the map's reply is in by now
  events_->pump();
  EXPECT_EQ(m.physical(1), 3);
}

}  // namespace
