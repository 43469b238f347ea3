#include "guardian_x11.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <optional>
#include <string>

#include "connection_x11.h"

guardianExit releaseMarked(const char* display, const markedInput& marked) {
  std::optional<std::string> cookie;
  if (!marked.cookie.empty()) cookie = marked.cookie;
  x11Connection conn = x11Connection::open(display, cookie);
  if (conn.error() || conn.checkXtest() != x11Connection::xtest::present)
    return guardianDisplayUnreachable;
  // As the session did: another client's server grab must not hold them up.
  conn.grabControl();
  xcb_connection_t* c = conn.get();
  for (uint8_t b : marked.buttons)
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (uint8_t k : marked.keys)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  return conn.roundTrip() ? guardianQuiet : guardianDisplayUnreachable;
}
