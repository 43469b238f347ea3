// One libxcb connection to an X display as xinject uses it, for the backend
// and the guardian alike: connected with a given MIT-MAGIC-COOKIE-1 (or none
// at all), checked for XTEST, made impervious to other clients' server
// grabs, and closed after a round trip. Owns the connection (RAII).
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

class x11Connection {
 public:
  // Connects to display (a name as libxcb takes it) with the cookie's data,
  // or with no authorization at all without one. Always gives a connection
  // to own: error() says whether it stands.
  static x11Connection open(const std::string& display, const std::optional<std::string>& cookie);
  x11Connection(x11Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  x11Connection& operator=(x11Connection&&) = delete;
  ~x11Connection() { close(); }

  xcb_connection_t* get() const { return c_; }
  // libxcb's error code (XCB_CONN_ERROR...), 0 while the connection stands.
  int error() const { return xcb_connection_has_error(c_); }

  // What tells an Xwayland server (the X server of a Wayland desktop, rootless
  // or rootful) apart: the XWAYLAND extension, which Xwayland offers from
  // release 23.1 on, or else the atoms "RANDR Emulation" and
  // "_XWAYLAND_ALLOW_COMMITS", which Xwayland makes as it starts (the 22.1 of
  // Debian 12 has no such extension) and no other X server does. Both atoms:
  // a client of an Xorg server may make either, to use on an Xwayland.
  // Asked without waiting; asked before checkXtest, the answers come with
  // its reply, in the same round trip.
  struct xwaylandQuery {
    xcb_query_extension_cookie_t extension;
    xcb_intern_atom_cookie_t emulation, allowCommits;
  };
  xwaylandQuery askXwayland() const;
  // The answers to askXwayland: false also when they did not come.
  bool isXwayland(xwaylandQuery asked) const;

  enum class xtest { present, absent, unanswered };
  // Whether the server offers XTEST (unanswered: the connection failed).
  xtest checkXtest() const;
  // Lets our requests through another client's server grab: releases of held
  // input have to get through whatever else happens on the display. Not
  // flushed.
  void grabControl() const;
  // Waits until the server has processed every request sent before (or the
  // connection is gone). True when the connection still stands.
  bool roundTrip() const;
  // Disconnects now; the connection is then null.
  void close();

 private:
  explicit x11Connection(xcb_connection_t* c) : c_(c) {}
  xcb_connection_t* c_;
};

// libxcb's reason for a failed connection (error() != 0), in English, with
// the DISPLAY value it was for (display may be null) and the screen asked for.
std::string connectionFailure(int code, const char* display, int screen);
