#include "guardian_x11.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "connection_x11.h"
#include "keyboard_x11.h"

namespace {

using steadyClock = std::chrono::steady_clock;

// What is left until deadline, never less than nothing.
std::chrono::milliseconds until(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Whether the server still lists the client whose resources start at base;
// nullopt when it cannot tell (no reply in time).
std::optional<bool> listed(x11Connection& conn, uint32_t base, std::chrono::milliseconds bound) {
  auto reply = conn.events().await<xcb_res_query_clients_reply_t>(
      xcb_res_query_clients(conn.get()).sequence, bound);
  if (reply == nullptr) return std::nullopt;
  bool found = false;
  for (auto it = xcb_res_query_clients_clients_iterator(reply.get()); it.rem; xcb_res_client_next(&it))
    if (it.data->resource_base == base) found = true;
  return found;
}

// Waits until the server has closed the dead session's client. It does that
// once it has read the client's last request and found the connection's end
// (or dropped the client on a failed write, and its requests with it):
// nothing the session wrote can then be processed after our releases.
void awaitClientGone(x11Connection& conn, uint32_t base, steadyClock::time_point deadline) {
  // The server hands a closed client's base to the next client: when it is
  // ours, the session's client was gone before we came.
  if (base == 0 || conn.resourceBase() == base) return;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn.get(), &xcb_res_id);
  if (res == nullptr || !res->present) return;
  deadline = std::min(deadline, steadyClock::now() + clientGoneBound);
  while (steadyClock::now() < deadline) {
    std::optional<bool> still = listed(conn, base, until(deadline));
    if (!still || !*still) return;
    // The server goes on with the backlog meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Adds to marked's keys and buttons those of its maybe lists that the server
// has down now. Buttons beyond 5, which the core pointer state does not
// show, are added as they are: a release of what is not down is dropped.
void addStillDown(x11Connection& conn, xcb_window_t root, markedInput& marked,
                  steadyClock::time_point deadline) {
  if (marked.maybeKeys.empty() && marked.maybeButtons.empty()) return;
  xcb_connection_t* c = conn.get();
  xcb_query_keymap_cookie_t keymap = xcb_query_keymap(c);
  xcb_query_pointer_cookie_t pointer = xcb_query_pointer(c, root);
  auto keys = conn.events().await<xcb_query_keymap_reply_t>(keymap.sequence, until(deadline));
  if (keys == nullptr) return;
  for (uint8_t k : marked.maybeKeys)
    if (keys->keys[k / 8] & (1u << (k % 8))) marked.keys.push_back(k);
  auto r = conn.events().await<xcb_query_pointer_reply_t>(pointer.sequence, until(deadline));
  for (uint8_t b : marked.maybeButtons)
    if (b > 5 || (r && (r->mask & (XCB_BUTTON_MASK_1 << (b - 1))))) marked.buttons.push_back(b);
}

}  // namespace

guardianExit releaseMarked(const char* display, const markedInput& given) {
  markedInput marked = given;
  std::optional<std::string> cookie;
  if (!marked.cookie.empty()) cookie = marked.cookie;
  x11Connection conn = x11Connection::open(display, cookie, setupBound, {&xcb_res_id});
  if (conn.error() || !conn.answered() || conn.checkXtest() != x11Connection::xtest::present)
    return guardianDisplayUnreachable;
  // As the session did: another client's server grab must not hold them up.
  conn.grabControl();
  // Everything after the connect shares one more bound of the same length.
  auto deadline = steadyClock::now() + setupBound;
  awaitClientGone(conn, marked.clientBase, deadline);
  addStillDown(conn, xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data->root, marked,
               deadline);
  xcb_connection_t* c = conn.get();
  for (uint8_t b : marked.buttons)
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (uint8_t k : marked.keys)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // After the releases: a key that repeats again only once it is up.
  for (uint8_t k : marked.repeatOff) setAutoRepeat(c, k, true);
  // The releases go out even when the time is up: the round trip then only
  // says whether they were processed in time.
  return conn.roundTrip(std::max(until(deadline), std::chrono::milliseconds(1)))
             ? guardianQuiet
             : guardianDisplayUnreachable;
}
