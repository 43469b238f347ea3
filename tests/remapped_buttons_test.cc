// Button indices on a desktop whose pointer buttons are remapped: each index
// reaches applications as the button it names (0 primary, 1 middle, 2
// secondary, 3 back, 4 forward; the wheel as 4-7), whatever the core pointer
// map and the XTEST pointer's own map do to the X button xinject sends.
//
// The observer records core events, whose button is the one after both maps:
// the button applications see. Its held-button query (XIQueryPointer on the
// core pointer) reports those too. The X buttons actually sent are what the
// server's XInput raw events would show; the tests do not need them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// X buttons 1..10 as themselves (Xvfb's pointer has ten).
std::vector<uint8_t> identityMap() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// A map of ten buttons that starts with first and goes on as the identity.
std::vector<uint8_t> mapOf(std::vector<uint8_t> first) {
  for (size_t b = first.size() + 1; b <= 10; ++b) first.push_back(static_cast<uint8_t>(b));
  return first;
}

// Presses or releases X button b through the observer's own XTEST: a second
// source of input on the same server, as the local mouse is.
void fakeButton(observer& obs, uint8_t b, bool down) {
  xcb_test_fake_input(obs.connection(), down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b,
                      XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(obs.connection());
}

std::vector<inputEvent> clicks(std::initializer_list<uint8_t> buttons) {
  std::vector<inputEvent> r;
  for (uint8_t b : buttons) {
    r.push_back(buttonPress(b));
    r.push_back(buttonRelease(b));
  }
  return r;
}

class Remapped : public sharedDisplay {
 protected:
  // Both maps back to the identity with nothing held, then the test's maps.
  void start(const std::vector<uint8_t>& device, const std::vector<uint8_t>& core) {
    ASSERT_TRUE(setDeviceMap(obs_->connection(), identityMap()));
    ASSERT_TRUE(setCoreMap(obs_->connection(), identityMap()));
    obs_->resetInput();
    ASSERT_TRUE(setDeviceMap(obs_->connection(), device));
    ASSERT_TRUE(setCoreMap(obs_->connection(), core));
    s_ = std::make_unique<session>(*server_);
    ASSERT_TRUE(s_->ready()) << s_->status.value_or("(no status line)") << "\n" << s_->proc.err();
  }

  void TearDown() override {
    if (s_ && s_->proc.running()) {
      s_->proc.closeStdin();
      EXPECT_EQ(s_->proc.wait(), exitStatus::code(0)) << s_->proc.err();
      EXPECT_TRUE(obs_->nothingHeld()) << "buttons left held at exit";
    }
    s_.reset();
    // The next test (and resetInput's releases, which name the buttons as
    // applications see them) start from the identity, with nothing held.
    for (uint8_t b = 1; b <= 10; ++b) fakeButton(*obs_, b, false);
    setDeviceMap(obs_->connection(), identityMap());
    setCoreMap(obs_->connection(), identityMap());
  }

  std::vector<inputEvent> inject(const std::vector<std::string>& lines) {
    return injected(s_->proc, *obs_, lines);
  }

  std::unique_ptr<session> s_;
};

// Every index clicked, then a notch in each wheel direction.
const std::vector<std::string> everyButton = {
    buttonLine(0, true), buttonLine(0, false), buttonLine(1, true), buttonLine(1, false),
    buttonLine(2, true), buttonLine(2, false), buttonLine(3, true), buttonLine(3, false),
    buttonLine(4, true), buttonLine(4, false), wheelLine(0, -40), wheelLine(0, 40),
    wheelLine(-40, 0),   wheelLine(40, 0)};
const std::vector<inputEvent> everyButtonAsMeant = clicks({1, 2, 3, 8, 9, 4, 5, 6, 7});

struct mapCase {
  const char* name;
  std::vector<uint8_t> device, core;
  std::vector<inputEvent> expected = everyButtonAsMeant;
};
void PrintTo(const mapCase& c, std::ostream* os) { *os << c.name; }

class RemappedAtStart : public Remapped, public ::testing::WithParamInterface<mapCase> {};

TEST_P(RemappedAtStart, EveryIndexArrivesAsTheButtonItNames) {
  const mapCase& c = GetParam();
  start(c.device, c.core);
  EXPECT_EQ(inject(everyButton), c.expected);
}

const mapCase mapCases[] = {
    {"Identity", identityMap(), identityMap()},
    {"LeftHandedCoreMap", identityMap(), mapOf({3, 2, 1})},
    {"LeftHandedXtestDeviceMap", mapOf({3, 2, 1}), identityMap()},
    // The server applies the device's map, then the core map: P reaches
    // applications as core[device[P]].
    {"DeviceMapThenCoreMap", mapOf({2, 3, 1}), mapOf({2, 1, 3})},
    {"BothLeftHanded", mapOf({3, 2, 1}), mapOf({3, 2, 1})},
    {"NaturalScrolling", identityMap(), mapOf({1, 2, 3, 5, 4, 7, 6})},
    {"BackAndForwardSwapped", identityMap(), mapOf({1, 2, 3, 4, 5, 6, 7, 9, 8})},
    {"EverythingRotated", identityMap(), {10, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    // A button the maps make unreachable is refused like an unknown one:
    // nothing is sent for it (sending X button 2 would reach nobody, and
    // another X button would be another button).
    {"DisabledMiddle", identityMap(), mapOf({1, 0, 3}), clicks({1, 3, 8, 9, 4, 5, 6, 7})},
    {"DisabledOnTheDevice", mapOf({1, 2, 3, 4, 5, 6, 7, 8, 0}), identityMap(),
     clicks({1, 2, 3, 8, 4, 5, 6, 7})},
};
INSTANTIATE_TEST_SUITE_P(Map, RemappedAtStart, ::testing::ValuesIn(mapCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Maps changed during the session are followed: the core map through the
// MappingNotify every client receives, the XTEST device's through the
// device mapping event. A button held across a change is released where it
// was pressed.
TEST_F(Remapped, ChangesDuringTheSessionAreFollowed) {
  start(identityMap(), identityMap());
  EXPECT_EQ(inject({buttonLine(0, true), buttonLine(0, false)}), clicks({1}));

  ASSERT_TRUE(setCoreMap(obs_->connection(), mapOf({3, 2, 1})));
  sessionNotified(s_->proc, *obs_);
  EXPECT_EQ(inject(everyButton), everyButtonAsMeant);

  // Index 0 held as X button 3. The server refuses to remap a button that
  // is down, so the new map keeps 3 as it was and changes the others.
  EXPECT_EQ(inject({buttonLine(0, true)}), std::vector<inputEvent>{buttonPress(1)});
  ASSERT_TRUE(setCoreMap(obs_->connection(), mapOf({2, 3, 1})));
  sessionNotified(s_->proc, *obs_);
  EXPECT_EQ(inject({buttonLine(1, true), buttonLine(1, false), buttonLine(0, false)}),
            (std::vector<inputEvent>{buttonPress(2), buttonRelease(2), buttonRelease(1)}));
  EXPECT_TRUE(obs_->nothingHeld());

  ASSERT_TRUE(setDeviceMap(obs_->connection(), mapOf({3, 2, 1})));
  sessionNotified(s_->proc, *obs_);
  EXPECT_EQ(inject(everyButton), everyButtonAsMeant);
  ASSERT_TRUE(setDeviceMap(obs_->connection(), identityMap()));
  ASSERT_TRUE(setCoreMap(obs_->connection(), identityMap()));
  sessionNotified(s_->proc, *obs_);
  EXPECT_EQ(inject(everyButton), everyButtonAsMeant);
}

// The release of a held index goes to the X button its press went to, not
// to the one the map names now. Here the press's X button was let go by
// another source (the local mouse, say), which frees the server to remap
// it; the X button that now means primary is down from that other source,
// and the session's release must not let it go.
TEST_F(Remapped, ReleaseGoesWhereThePressWent) {
  start(identityMap(), identityMap());
  EXPECT_EQ(inject({buttonLine(0, true)}), std::vector<inputEvent>{buttonPress(1)});
  fakeButton(*obs_, 1, false);
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));
  ASSERT_TRUE(setCoreMap(obs_->connection(), mapOf({3, 2, 1})));
  fakeButton(*obs_, 3, true);
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->buttonHeld(1); }));

  EXPECT_EQ(inject({buttonLine(0, false)}), std::vector<inputEvent>{});
  EXPECT_TRUE(obs_->buttonHeld(1)) << "the other source's button was released";
  fakeButton(*obs_, 3, false);
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));
}

// The guardian of a session killed with a button held releases the X
// button that was pressed, which on a left-handed desktop is not the one
// the index names.
TEST_F(Remapped, GuardianReleasesTheXButtonPressed) {
  start(identityMap(), mapOf({3, 2, 1, 4, 5, 6, 7, 9, 8}));
  EXPECT_EQ(inject({buttonLine(0, true), buttonLine(2, true), buttonLine(3, true)}),
            (std::vector<inputEvent>{buttonPress(1), buttonPress(3), buttonPress(8)}));
  s_->proc.sendSignal(SIGKILL);
  EXPECT_EQ(s_->proc.wait(), exitStatus::signal(SIGKILL));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }))
      << "still held: " << ::testing::PrintToString(obs_->heldButtons());
}

}  // namespace
