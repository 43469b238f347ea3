// A session under a display that another client holds grabbed. (A display
// that dies under the session, and floods of MappingNotify events, are in
// tests/faults/server_loss_test.cc and tests/faults/flood_test.cc.)
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <string>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t keyA = 38;

// ---------------------------------------------------------------------------
// Another client holds a server grab: our requests are still processed, so
// input arrives, and the teardown's round trip does not stall.

TEST(ServerGrab, InputStillArrivesAndSessionEnds) {
  xvfb server;
  observer obs(server.display());
  obs.resetInput();
  session s(server);
  ASSERT_TRUE(s.ready());
  // Once this motion is seen, everything xinject sent at start-up has been
  // processed.
  ASSERT_TRUE(barrier(s.proc, obs));

  observer grabber(server.display(), {.cookieHex = "", .recordEvents = false});
  xcb_grab_server(grabber.connection());
  std::free(xcb_get_input_focus_reply(grabber.connection(),
                                      xcb_get_input_focus(grabber.connection()), nullptr));

  s.proc.writeLine(moveLine(321, 234));
  s.proc.writeLine(keyLine("KeyA", true));
  s.proc.writeLine(buttonLine(3, true));
  // Only the grabbing client is served now, so it does the looking.
  EXPECT_TRUE(grabber.waitFor([&] {
    return grabber.pointer() == observer::point{321, 234} && grabber.keyHeld(keyA) &&
           grabber.buttonHeld(8);
  })) << "injected input did not arrive during the grab";

  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << "the session stalled under the grab";
  EXPECT_TRUE(grabber.nothingHeld());
  xcb_ungrab_server(grabber.connection());
  xcb_flush(grabber.connection());
}

// What the test above guards against: an ordinary client's requests wait
// until the grab ends.
TEST(ServerGrab, StallsAnOrdinaryClient) {
  xvfb server;
  observer grabber(server.display(), {.cookieHex = "", .recordEvents = false});
  grabber.resetInput(100, 100);
  xcb_connection_t* c = connectDisplay(server.display());
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_extension_data(c, &xcb_test_id);  // its lookup would wait for the grab
  xcb_grab_server(grabber.connection());
  std::free(xcb_get_input_focus_reply(grabber.connection(),
                                      xcb_get_input_focus(grabber.connection()), nullptr));
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, 0, root, 321, 234, 0);
  xcb_flush(c);
  EXPECT_FALSE(grabber.waitFor([&] { return grabber.pointer() == observer::point{321, 234}; },
                               ms(300)));
  xcb_ungrab_server(grabber.connection());
  xcb_flush(grabber.connection());
  EXPECT_TRUE(grabber.waitFor([&] { return grabber.pointer() == observer::point{321, 234}; }));
  xcb_disconnect(c);
}

}  // namespace
