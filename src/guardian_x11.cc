#include "guardian_x11.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_x11.h"
#include "keyboard_x11.h"
#include "text_plan.h"
#include "xkb_x11.h"

namespace {

using steadyClock = std::chrono::steady_clock;

// Between a connect refused at once and the second try.
constexpr std::chrono::milliseconds retryPause{500};

// How long the waits after the connect may last: until a deadline, or (no
// deadline) for as long as the connection lives.
using waitLimit = std::optional<steadyClock::time_point>;

// What is left until deadline, never less than nothing.
std::chrono::milliseconds until(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The reply to request sequence, waited for within limit; null without one
// (an error reply, a lost connection, or none in time).
template <class T>
x11Reply<T> awaitWithin(const x11Connection& conn, unsigned int sequence, waitLimit limit) {
  x11Events& events = conn.events();
  if (limit) return events.await<T>(sequence, until(*limit));
  xcb_flush(conn.get());
  for (;;) {
    events.pump();
    if (std::optional<x11Reply<T>> r = events.taken<T>(sequence)) return std::move(*r);
    if (xcb_connection_has_error(conn.get())) return nullptr;
    // A stopped server holds us here, waking once an hour; a lost
    // connection makes the descriptor readable at once.
    events.readable(steadyClock::now() + std::chrono::hours(1));
  }
}

// Whether the server has answered everything asked so far, within limit.
bool answeredWithin(const x11Connection& conn, waitLimit limit) {
  return awaitWithin<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn.get()).sequence,
                                                  limit) != nullptr;
}

// Whether the server still lists the client whose resources start at base;
// nullopt when it cannot tell (no reply within limit).
std::optional<bool> listed(const x11Connection& conn, uint32_t base, waitLimit limit) {
  auto reply = awaitWithin<xcb_res_query_clients_reply_t>(
      conn, xcb_res_query_clients(conn.get()).sequence, limit);
  if (reply == nullptr) return std::nullopt;
  bool found = false;
  for (auto it = xcb_res_query_clients_clients_iterator(reply.get()); it.rem;
       xcb_res_client_next(&it))
    if (it.data->resource_base == base) found = true;
  return found;
}

// Waits until the server has closed the dead session's client. It does that
// once it has read the client's last request and found the connection's end
// (or dropped the client on a failed write, and its requests with it):
// nothing the session wrote can then be processed after our releases. It
// does so under another client's server grab too.
void awaitClientGone(const x11Connection& conn, uint32_t base, waitLimit limit) {
  // The server hands a closed client's base to the next client: when it is
  // ours, the session's client was gone before we came.
  if (base == 0 || conn.resourceBase() == base) return;
  const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn.get(), &xcb_res_id);
  if (res == nullptr || !res->present) return;
  for (int look = 0; look < clientGoneLooks; ++look) {
    if (limit && steadyClock::now() >= *limit) return;
    std::optional<bool> still = listed(conn, base, limit);
    if (!still || !*still) return;
    // The server goes on with the backlog meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Adds to marked's keys and buttons those of its maybe lists that the server
// has down now. Buttons beyond 5, which the core pointer state does not
// show, are added as they are: a release of what is not down is dropped.
void addStillDown(const x11Connection& conn, markedInput& marked, waitLimit limit) {
  if (marked.maybeKeys.empty() && marked.maybeButtons.empty()) return;
  xcb_connection_t* c = conn.get();
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_keymap_cookie_t keymap = xcb_query_keymap(c);
  xcb_query_pointer_cookie_t pointer = xcb_query_pointer(c, root);
  auto keys = awaitWithin<xcb_query_keymap_reply_t>(conn, keymap.sequence, limit);
  if (keys == nullptr) return;
  for (uint8_t k : marked.maybeKeys)
    if (keys->keys[k / 8] & (1u << (k % 8))) marked.keys.push_back(k);
  auto r = awaitWithin<xcb_query_pointer_reply_t>(conn, pointer.sequence, limit);
  for (uint8_t b : marked.maybeButtons)
    if (b > 5 || (r && (r->mask & (XCB_BUTTON_MASK_1 << (b - 1))))) marked.buttons.push_back(b);
}

// Gives the spare keycodes that typing text mapped their empty mapping back,
// each only where it still has one of the session's keysyms on every level:
// one that another client remapped is left as that client set it.
void giveBackSpares(const x11Connection& conn, const markedInput& marked, waitLimit limit) {
  if (marked.spare.empty()) return;
  xcb_connection_t* c = conn.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  uint8_t first = setup->min_keycode;
  auto count = static_cast<uint8_t>(setup->max_keycode - first + 1);
  auto r = awaitWithin<xcb_get_keyboard_mapping_reply_t>(
      conn, xcb_get_keyboard_mapping(c, first, count).sequence, limit);
  if (!r) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  unsigned per = r->keysyms_per_keycode;
  std::vector<xcb_keysym_t> empty(std::max(per, 1u), 0);
  for (const markedInput::spareKey& k : marked.spare) {
    if (k.keycode < first || per == 0) continue;
    const xcb_keysym_t* at = syms + size_t{per} * (k.keycode - first);
    for (uint32_t ours : {k.keysym, k.before})
      if (onlyKeysym(at, per, ours)) {
        xcb_change_keyboard_mapping(c, 1, k.keycode, static_cast<uint8_t>(per), empty.data());
        break;
      }
  }
}

// Locks Caps Lock again, which the session had unlocked for a text when it
// died, unless it is locked already: the session's own lock may have been
// processed before its end, or the local user may have locked it meanwhile.
void relockCapsLock(const x11Connection& conn, waitLimit limit) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, keyboardExtension());
  if (ext == nullptr || !ext->present) return;
  // A new connection has not enabled the extension yet; the link's own has,
  // and doing it again changes nothing.
  muteKeyboardMapNotify(c);
  auto state = awaitWithin<xcb_xkb_get_state_reply_t>(
      conn, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD).sequence, limit);
  if (!state || (state->lockedMods & XCB_MOD_MASK_LOCK)) return;
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK, 0, 0,
                           0, 0, 0);
}

// Everything after the connect: waits for the session's client to be gone,
// releases and waits for the releases to be processed. True when they were
// (within limit).
bool releaseThrough(const x11Connection& conn, markedInput marked, waitLimit limit) {
  awaitClientGone(conn, marked.clientBase, limit);
  addStillDown(conn, marked, limit);
  xcb_connection_t* c = conn.get();
  for (uint8_t b : marked.buttons)
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (uint8_t k : marked.keys)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // After the releases: a key that repeats again only once it is up.
  for (uint8_t k : marked.repeatOff) setAutoRepeat(c, k, true);
  giveBackSpares(conn, marked, limit);
  if (marked.relockCaps) relockCapsLock(conn, limit);
  // The releases go out even when the time is up: the round trip then only
  // says whether they were processed in time.
  if (limit) *limit = std::max(*limit, steadyClock::now() + std::chrono::milliseconds(1));
  return answeredWithin(conn, limit);
}

// The connect as the session makes it, with GrabControl sent once it
// stands with XTEST: another client's server grab must not hold the
// guardian up.
x11Connection connectChecked(const char* display, const std::string& cookie) {
  std::optional<std::string> auth;
  if (!cookie.empty()) auth = cookie;
  x11Connection conn =
      x11Connection::open(display, auth, setupBound, {&xcb_res_id, keyboardExtension()});
  if (conn.answered() && conn.checkXtest() == x11Connection::xtest::present) conn.grabControl();
  return conn;
}

bool usable(const x11Connection& conn) {
  return conn.error() == 0 && conn.checkXtest() == x11Connection::xtest::present;
}

class x11Link final : public guardianLink {
 public:
  x11Link(std::string display, x11Connection conn)
      : display_(std::move(display)), conn_(std::move(conn)) {
    if (!usable(conn_)) {
      // Where nobody listens any more (the server gone), no input can be
      // held, and a failed connect is nothing to tell anyone about.
      if (displayListening(display_, setupBound)) unconnected_ = failure{why()};
      conn_.close();
      return;
    }
    muteKeyboardMapNotify(conn_.get());
    // GrabControl and the keyboard's selection in effect before we sleep.
    // A connection lost right after it was made is a server that went
    // meanwhile (the session then says it lost its display) unless
    // somebody still listens there; one that does not answer in time is
    // worth telling of.
    if (!conn_.answered()) {
      if (conn_.error() == setupTimedOut || displayListening(display_, setupBound))
        unconnected_ = failure{why()};
      conn_.close();
    }
  }

  std::optional<failure> unconnected() const override { return unconnected_; }

  int descriptor() const override {
    return conn_.get() ? xcb_get_file_descriptor(conn_.get()) : -1;
  }

  void drain() override {
    if (conn_.get() == nullptr) return;
    // Nobody registers for them: read and dropped.
    conn_.events().pump();
    if (xcb_connection_has_error(conn_.get())) conn_.close();
  }

  guardianExit release(const markedInput& marked) override {
    // Ours, however long the server takes: it cannot be waited for too long,
    // only given up on too soon.
    if (conn_.get() && releaseThrough(conn_, marked, std::nullopt)) return guardianQuiet;
    // Never made, or lost (the server gone, or a forwarding hop that dropped
    // it while the server lives on): a new connection, bounded.
    conn_.close();
    return releaseMarked(display_.c_str(), marked);
  }

 private:
  std::string why() const {
    if (int err = conn_.error()) return connectionFailure(err, display_.c_str(), 0);
    return "the server on \"" + display_ + "\" does not offer XTEST";
  }

  std::string display_;
  x11Connection conn_;
  std::optional<failure> unconnected_;
};

}  // namespace

std::unique_ptr<guardianLink> connectGuardian(const char* display, const std::string& cookie) {
  x11Connection conn = connectChecked(display, cookie);
  if (!usable(conn) && conn.error() != setupTimedOut) {
    // Refused or closed at once. A server on its way out looks so for a
    // moment, still there; a second try, a little later, tells it from one
    // that refuses us (full) and is worth saying so about.
    conn.close();
    std::this_thread::sleep_for(retryPause);
    return std::make_unique<x11Link>(display, connectChecked(display, cookie));
  }
  return std::make_unique<x11Link>(display, std::move(conn));
}

guardianExit releaseMarked(const char* display, const markedInput& marked) {
  x11Connection conn = connectChecked(display, marked.cookie);
  if (!usable(conn)) return guardianDisplayUnreachable;
  // Everything after the connect shares one more bound of the same length.
  return releaseThrough(conn, marked, steadyClock::now() + setupBound) ? guardianQuiet
                                                                         : guardianDisplayUnreachable;
}
