#include "connection_x11.h"

#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

x11Connection x11Connection::open(const std::string& display,
                                  const std::optional<std::string>& cookie) {
  static const char cookieName[] = "MIT-MAGIC-COOKIE-1";
  // An empty authorization, not libxcb's own pick, when there is no cookie.
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = sizeof cookieName - 1;
    auth.name = const_cast<char*>(cookieName);
    auth.datalen = static_cast<int>(cookie->size());
    auth.data = const_cast<char*>(cookie->data());
  }
  return x11Connection(xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr));
}

x11Connection::xwaylandQuery x11Connection::askXwayland() const {
  static constexpr std::string_view extension = "XWAYLAND", emulation = "RANDR Emulation",
                                    allowCommits = "_XWAYLAND_ALLOW_COMMITS";
  // The atoms only if they exist: asking must not make them.
  return {xcb_query_extension(c_, extension.size(), extension.data()),
          xcb_intern_atom(c_, 1, emulation.size(), emulation.data()),
          xcb_intern_atom(c_, 1, allowCommits.size(), allowCommits.data())};
}

bool x11Connection::isXwayland(xwaylandQuery asked) const {
  using extensionReply = std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)>;
  using atomReply = std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)>;
  extensionReply extension(xcb_query_extension_reply(c_, asked.extension, nullptr), std::free);
  atomReply emulation(xcb_intern_atom_reply(c_, asked.emulation, nullptr), std::free);
  atomReply allowCommits(xcb_intern_atom_reply(c_, asked.allowCommits, nullptr), std::free);
  auto exists = [](const atomReply& a) { return a && a->atom != XCB_ATOM_NONE; };
  return (extension && extension->present) || (exists(emulation) && exists(allowCommits));
}

x11Connection::xtest x11Connection::checkXtest() const {
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c_, &xcb_test_id);
  if (reply == nullptr || xcb_connection_has_error(c_)) return xtest::unanswered;
  return reply->present ? xtest::present : xtest::absent;
}

void x11Connection::grabControl() const { xcb_test_grab_control(c_, 1); }

bool x11Connection::roundTrip() const {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  return xcb_connection_has_error(c_) == 0;
}

void x11Connection::close() {
  if (c_) xcb_disconnect(std::exchange(c_, nullptr));
}

namespace {
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }
}  // namespace

std::string connectionFailure(int code, const char* display, int screen) {
  std::string name = display ? quoted(display) : std::string("(unset)");
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      if (display == nullptr || *display == '\0') return "DISPLAY is not set";
      return "cannot parse display name " + name;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "display " + name + " has no screen " + std::to_string(screen);
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory connecting to display " + name;
    case XCB_CONN_ERROR:
      return "cannot connect to display " + name +
             " (no server there, connection refused, or authorization refused)";
    default:
      return "connection to display " + name + " failed (xcb error " + std::to_string(code) + ")";
  }
}
