// One libxcb connection to an X display as xinject uses it, for the backend
// and the guardian alike: connected with a given MIT-MAGIC-COOKIE-1 (or none
// at all), checked for XTEST, made impervious to other clients' server
// grabs, and closed after a round trip. Owns the connection (RAII).
//
// Connecting is bounded: the socket is connected here (display names as
// libxcb reads them: the local server's abstract socket, then its file, or
// TCP port 6000 + N for a host) within the bound, and libxcb, which waits
// for the server's set-up reply without a limit of its own, is stopped at
// the bound by a timer of the calling thread that shuts the socket down. A
// server that accepts and never answers (stopped, or a port that only
// listens) thus holds the caller for the bound at most, without a thread.
// The extension queries sent with it, and whatever the caller asks next, are
// then awaited in one round trip within what is left of the bound
// (answered()).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "events_x11.h"

// How long the server may take to complete the connection set-up and answer
// the extension queries: a local server takes a millisecond, one behind ssh
// forwarding a few round trips. The Node.js client waits 5 s for the status
// line by default, so the display failure reaches it before its own time-out.
inline constexpr std::chrono::milliseconds setupBound{3000};
// error() for a connection whose set-up did not complete within the bound
// (no libxcb code has this value).
inline constexpr int setupTimedOut = -1;

class x11Connection {
 public:
  // Connects to display (a name as libxcb takes it) with the cookie's data,
  // or with no authorization at all without one, within bound, and asks,
  // without waiting, for XTEST and the other extensions given. Always gives
  // a connection to own: error() says whether it stands. Where no timer can
  // be had, the set-up is awaited without the bound. Uses SIGALRM meanwhile,
  // its handler and mask put back after: not for two threads at once.
  static x11Connection open(const std::string& display, const std::optional<std::string>& cookie,
                            std::chrono::milliseconds bound = setupBound,
                            std::initializer_list<xcb_extension_t*> extensions = {});
  x11Connection(x11Connection&& o) noexcept
      : c_(std::exchange(o.c_, nullptr)), events_(std::move(o.events_)), deadline_(o.deadline_),
        timedOut_(o.timedOut_) {}
  x11Connection& operator=(x11Connection&&) = delete;
  ~x11Connection() { close(); }

  xcb_connection_t* get() const { return c_; }
  // The connection's one reader of events and replies (events_x11.h); it
  // stays where it is when the connection is moved. Only while get() is not
  // null.
  x11Events& events() const { return *events_; }
  // libxcb's error code (XCB_CONN_ERROR...), setupTimedOut, or 0 while the
  // connection stands.
  int error() const {
    return c_ == nullptr || timedOut_ ? setupTimedOut : xcb_connection_has_error(c_);
  }
  // Waits, within what is left of open()'s bound, until the server has
  // answered everything asked so far: the extension queries then answer at
  // once (checkXtest, xcb_get_extension_data), and so do the caller's own
  // requests sent before. False when the server failed or did not answer in
  // time (error() is then setupTimedOut).
  bool answered();
  // The base of the resource identifiers the server gave this client: how
  // other clients (X-Resource's QueryClients) tell it apart.
  uint32_t resourceBase() const;

  // What tells an Xwayland server (the X server of a Wayland desktop, rootless
  // or rootful) apart, by evidence that no client can forge: the XWAYLAND
  // extension, which Xwayland offers from release 23.1 on, or else RandR
  // outputs that the server itself named XWAYLAND0, XWAYLAND1, ... (the 22.1
  // of Debian 12 has no such extension). Those names are asked for only when
  // the atoms "RANDR Emulation" and "_XWAYLAND_ALLOW_COMMITS", which
  // Xwayland makes as it starts, both exist: any client can make atoms, so
  // they point the way but prove nothing, and on any other server the names
  // cost no round trip. Asked without waiting; asked before checkXtest, the
  // answers come with its reply, in the same round trip.
  struct xwaylandQuery {
    xcb_query_extension_cookie_t extension;
    xcb_intern_atom_cookie_t emulation, allowCommits;
  };
  xwaylandQuery askXwayland() const;
  // The answers to askXwayland, and where they point to Xwayland, the
  // output names, waited for within what is left of open()'s bound: false
  // also when they did not come.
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
  // The same, giving up after bound (the server stopped, or a forwarding hop
  // that no longer passes anything on). True when the reply came in time.
  bool roundTrip(std::chrono::milliseconds bound) const;
  // Disconnects now; the connection is then null.
  void close();

 private:
  bool hasXwaylandOutputs() const;
  x11Connection(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline)
      : c_(c), events_(c ? std::make_unique<x11Events>(c) : nullptr), deadline_(deadline) {}
  xcb_connection_t* c_;
  std::unique_ptr<x11Events> events_;
  std::chrono::steady_clock::time_point deadline_;  // of open()'s bound
  bool timedOut_ = false;
};

// Whether something accepts connections where display names a server: a
// socket connected within bound (and closed again), as open() would make
// it, except that a local server's socket is not stood in for by its TCP
// port. True for a name libxcb would not parse, which cannot be told about.
bool displayListening(const std::string& display, std::chrono::milliseconds bound);

// libxcb's reason for a failed connection (error() != 0), or the time-out's,
// in English, with the DISPLAY value it was for (display may be null) and the
// screen asked for.
std::string connectionFailure(int code, const char* display, int screen);
