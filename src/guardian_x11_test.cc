// Against a real Xvfb, watched through a second connection that also holds
// the keys down (and keeps the server from resetting when we leave).
#include "guardian_x11.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <vector>

#include "harness.h"
#include "keyboard_x11.h"

namespace {

void press(xcb_connection_t* c, uint8_t type, uint8_t detail) {
  xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

TEST(ReleaseMarked, ReleasesWhatIsMarkedAndNothingElse) {
  harness::xvfb server;
  harness::observer watch(server.display());
  press(watch.connection(), XCB_KEY_PRESS, 38);
  press(watch.connection(), XCB_KEY_PRESS, 50);
  press(watch.connection(), XCB_BUTTON_PRESS, 1);
  press(watch.connection(), XCB_BUTTON_PRESS, 8);
  xcb_flush(watch.connection());
  ASSERT_TRUE(watch.waitFor([&] {
    return watch.keyHeld(38) && watch.keyHeld(50) && watch.buttonHeld(1) && watch.buttonHeld(8);
  }));

  EXPECT_EQ(releaseMarked(server.display().c_str(), {.buttons = {8}, .keys = {38}, .cookie = ""}),
            guardianQuiet);
  // The round trip is done: the server has processed the releases already.
  EXPECT_FALSE(watch.keyHeld(38));
  EXPECT_FALSE(watch.buttonHeld(8));
  EXPECT_TRUE(watch.keyHeld(50));
  EXPECT_TRUE(watch.buttonHeld(1));
}

// Released but perhaps not processed (the server may have dropped the dead
// client's last requests): released only where the server has them down.
TEST(ReleaseMarked, ReleasesWhatWasReleasedOnlyIfStillDown) {
  harness::xvfb server;
  harness::observer watch(server.display());
  press(watch.connection(), XCB_KEY_PRESS, 38);
  press(watch.connection(), XCB_BUTTON_PRESS, 2);
  xcb_flush(watch.connection());
  ASSERT_TRUE(watch.waitFor([&] { return watch.keyHeld(38) && watch.buttonHeld(2); }));
  watch.clearEvents();

  EXPECT_EQ(releaseMarked(server.display().c_str(),
                          {.buttons = {}, .keys = {}, .maybeButtons = {2, 3}, .maybeKeys = {38, 24}, .cookie = ""}),
            guardianQuiet);
  EXPECT_TRUE(watch.nothingHeld());
  // Releases of exactly what was down: nothing for 24 or button 3.
  EXPECT_EQ(watch.eventsOf({XCB_KEY_RELEASE, XCB_BUTTON_RELEASE}),
            (std::vector<harness::inputEvent>{harness::buttonRelease(2), harness::keyRelease(38)}));
}

// A key whose auto-repeat the session turned off gets it back; another one
// that is off is left so.
TEST(ReleaseMarked, TurnsMarkedAutoRepeatBackOn) {
  harness::xvfb server;
  harness::observer watch(server.display());
  press(watch.connection(), XCB_KEY_PRESS, 38);
  setAutoRepeat(watch.connection(), 38, false);
  setAutoRepeat(watch.connection(), 39, false);
  xcb_flush(watch.connection());
  ASSERT_TRUE(watch.waitFor([&] { return watch.keyHeld(38) && !watch.autoRepeats().at(39); }));

  EXPECT_EQ(releaseMarked(server.display().c_str(),
                          {.buttons = {}, .keys = {38}, .repeatOff = {38}, .cookie = ""}),
            guardianQuiet);
  EXPECT_FALSE(watch.keyHeld(38));
  std::vector<bool> repeats = watch.autoRepeats();
  EXPECT_TRUE(repeats.at(38));
  EXPECT_FALSE(repeats.at(39));
}

TEST(ReleaseMarked, UnreachableDisplays) {
  harness::xvfb noXtest({.extraArgs = {"-extension", "XTEST"}});
  EXPECT_EQ(releaseMarked(noXtest.display().c_str(), {.buttons = {1}, .keys = {}, .cookie = ""}),
            guardianDisplayUnreachable);
  harness::xvfb gone;
  gone.kill();
  EXPECT_EQ(releaseMarked(gone.display().c_str(), {.buttons = {1}, .keys = {}, .cookie = ""}),
            guardianDisplayUnreachable);
}

}  // namespace
