#include "input_linux.h"

#include <X11/Xauth.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "guardian_linux.h"
#include "output_unix.h"
#include "status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

const std::array<keyCode, 120> keyCodes = {{
    {"Escape", 1},
    {"Digit1", 2}, {"Digit2", 3}, {"Digit3", 4}, {"Digit4", 5}, {"Digit5", 6},
    {"Digit6", 7}, {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10}, {"Digit0", 11},
    {"Minus", 12}, {"Equal", 13}, {"Backspace", 14}, {"Tab", 15},
    {"KeyQ", 16}, {"KeyW", 17}, {"KeyE", 18}, {"KeyR", 19}, {"KeyT", 20},
    {"KeyY", 21}, {"KeyU", 22}, {"KeyI", 23}, {"KeyO", 24}, {"KeyP", 25},
    {"BracketLeft", 26}, {"BracketRight", 27}, {"Enter", 28}, {"ControlLeft", 29},
    {"KeyA", 30}, {"KeyS", 31}, {"KeyD", 32}, {"KeyF", 33}, {"KeyG", 34},
    {"KeyH", 35}, {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38},
    {"Semicolon", 39}, {"Quote", 40}, {"Backquote", 41}, {"ShiftLeft", 42}, {"Backslash", 43},
    {"KeyZ", 44}, {"KeyX", 45}, {"KeyC", 46}, {"KeyV", 47}, {"KeyB", 48}, {"KeyN", 49}, {"KeyM", 50},
    {"Comma", 51}, {"Period", 52}, {"Slash", 53}, {"ShiftRight", 54},
    {"NumpadMultiply", 55}, {"AltLeft", 56}, {"Space", 57}, {"CapsLock", 58},
    {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63},
    {"F6", 64}, {"F7", 65}, {"F8", 66}, {"F9", 67}, {"F10", 68},
    {"NumLock", 69}, {"ScrollLock", 70},
    {"Numpad7", 71}, {"Numpad8", 72}, {"Numpad9", 73}, {"NumpadSubtract", 74},
    {"Numpad4", 75}, {"Numpad5", 76}, {"Numpad6", 77}, {"NumpadAdd", 78},
    {"Numpad1", 79}, {"Numpad2", 80}, {"Numpad3", 81}, {"Numpad0", 82}, {"NumpadDecimal", 83},
    {"IntlBackslash", 86}, {"F11", 87}, {"F12", 88}, {"IntlRo", 89},
    {"IntlYen", 124},
    {"NumpadEnter", 96}, {"ControlRight", 97}, {"NumpadDivide", 98}, {"PrintScreen", 99},
    {"AltRight", 100},
    {"Home", 102}, {"ArrowUp", 103}, {"PageUp", 104}, {"ArrowLeft", 105}, {"ArrowRight", 106},
    {"End", 107}, {"ArrowDown", 108}, {"PageDown", 109}, {"Insert", 110}, {"Delete", 111},
    {"NumpadEqual", 117},
    {"Pause", 119},
    {"MetaLeft", 125}, {"MetaRight", 126}, {"ContextMenu", 127},
    {"F13", 183}, {"F14", 184}, {"F15", 185}, {"F16", 186}, {"F17", 187}, {"F18", 188},
    {"F19", 189}, {"F20", 190}, {"F21", 191}, {"F22", 192}, {"F23", 193}, {"F24", 194},
}};

int keyNumber(std::string_view code) {
  // Sorted once by name for binary search on every key event.
  static const auto sorted = [] {
    std::array<keyCode, keyCodes.size()> s = keyCodes;
    std::sort(s.begin(), s.end(), [](const keyCode& a, const keyCode& b) { return a.name < b.name; });
    return s;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), code,
                             [](const keyCode& k, std::string_view c) { return k.name < c; });
  if (it == sorted.end() || it->name != code) return -1;
  return it->number;
}

result<displayName> parseDisplayName(std::string_view name) {
  std::string quotedName(1, '"');
  quotedName.append(name).push_back('"');
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return failure{"cannot parse display name " + quotedName};
  displayName d;
  d.host = name.substr(0, colon);
  std::string_view rest = name.substr(colon + 1);
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t dot = rest.find('.');
  d.number = rest.substr(0, dot);
  if (!digits(d.number)) return failure{"cannot parse display name " + quotedName};
  if (dot != std::string_view::npos) {
    std::string_view screen = rest.substr(dot + 1);
    int value = 0;
    auto [end, ec] = std::from_chars(screen.data(), screen.data() + screen.size(), value);
    if (!digits(screen) || ec != std::errc() || end != screen.data() + screen.size())
      return failure{"display " + quotedName + " has no screen \"" + std::string(screen) + "\""};
    d.screen = value;
  }
  // "unix:N" is the local display N to Xlib and to older libxcb; newer libxcb
  // reads "unix:" as the start of a socket path. Writing it ":N" gives every
  // libxcb the one meaning.
  if (d.host == "unix") d.host.clear();
  d.connectTo = d.host + ":" + std::string(rest);
  return d;
}

std::string authorityFile(const char* xauthority, const char* home) {
  if (xauthority && *xauthority) return xauthority;
  if (home && *home) return std::string(home) + "/.Xauthority";
  return "";
}

const authEntry* pickCookie(const std::vector<authEntry>& entries,
                            const std::vector<std::pair<uint16_t, std::string>>& addresses,
                            std::string_view number) {
  for (const auto& [family, address] : addresses) {
    for (const authEntry& e : entries) {
      if (e.name != "MIT-MAGIC-COOKIE-1") continue;
      bool host = e.family == familyWild || (e.family == family && e.address == address);
      bool display = e.number.empty() || e.number == number;
      if (host && display) return &e;
    }
  }
  return nullptr;
}

namespace {

// Owns a libxcb connection until released.
struct connectionOwner {
  xcb_connection_t* c;
  explicit connectionOwner(xcb_connection_t* conn) : c(conn) {}
  connectionOwner(const connectionOwner&) = delete;
  connectionOwner& operator=(const connectionOwner&) = delete;
  ~connectionOwner() {
    if (c) xcb_disconnect(c);
  }
  xcb_connection_t* release() { return std::exchange(c, nullptr); }
};

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// libxcb's reason for a failed connection, with the display it was for.
failure connectError(int code, const char* display, int screen) {
  std::string name = display ? quoted(display) : std::string("(unset)");
  std::string why;
  switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      if (display == nullptr || *display == '\0') {
        why = "DISPLAY is not set";
      } else {
        why = "cannot parse display name " + name;
      }
      break;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      why = "display " + name + " has no screen " + std::to_string(screen);
      break;
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      why = "out of memory connecting to display " + name;
      break;
    case XCB_CONN_ERROR:
      why = "cannot connect to display " + name +
            " (no server there, connection refused, or authorization refused)";
      break;
    default:
      why = "connection to display " + name + " failed (xcb error " + std::to_string(code) + ")";
  }
  return wrap(displayMessage, failure{why});
}

// Every entry of the authority file; none when it cannot be read.
std::vector<authEntry> readAuthority(const std::string& path) {
  std::vector<authEntry> entries;
  if (path.empty()) return entries;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!f) return entries;
  auto text = [](const char* p, unsigned short n) { return std::string(p ? p : "", p ? n : 0); };
  while (Xauth* a = XauReadAuth(f.get())) {
    entries.push_back({a->family, text(a->address, a->address_length), text(a->number, a->number_length),
                       text(a->name, a->name_length), text(a->data, a->data_length)});
    XauDisposeAuth(a);
  }
  return entries;
}

// The (family, address) pairs an authority entry for this host is filed
// under, in the order to try them: for the local display and for loopback,
// this machine's name; otherwise each address the host name resolves to.
std::vector<std::pair<uint16_t, std::string>> hostAddresses(const std::string& host) {
  std::vector<std::pair<uint16_t, std::string>> out;
  char name[256] = {};
  std::string local = gethostname(name, sizeof name - 1) == 0 ? name : "";
  if (host.empty() || host[0] == '/') {
    out.emplace_back(familyLocal, local);
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&in->sin_addr);
      if (bytes[0] == 127) {
        out.emplace_back(familyLocal, local);
      } else {
        out.emplace_back(familyInternet, std::string(bytes, 4));
      }
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
        out.emplace_back(familyLocal, local);
      } else if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        out.emplace_back(familyInternet, std::string(bytes + 12, 4));
      } else {
        out.emplace_back(familyInternet6, std::string(bytes, 16));
      }
    }
  }
  freeaddrinfo(found);
  return out;
}


class x11Backend final : public backend {
 public:
  x11Backend(xcb_connection_t* c, xcb_window_t r, std::string display, guardian g)
      : connection(c), root(r), display_(std::move(display)), guardian_(std::move(g)) {}
  ~x11Backend() override { close(); }

  bool button(int64_t index, bool down) override {
    if (index < 0 || index >= static_cast<int64_t>(buttonCodes.size())) return false;
    uint8_t xbutton = buttonCodes[static_cast<size_t>(index)];
    // Marked before the press can reach the server, unmarked only once the
    // release has: a guardian that finds it marked releases it.
    if (down) held().mark(held().buttons[xbutton]);
    sendButton(xbutton, down);
    flush();
    if (!down) held().unmark(held().buttons[xbutton]);
    return true;
  }

  bool key(std::string_view code, bool down) override {
    int n = keyNumber(code);
    if (n < 0) return false;
    auto keycode = static_cast<uint8_t>(n + 8);
    if (down) held().mark(held().keys[keycode]);
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    flush();
    if (!down) held().unmark(held().keys[keycode]);
    return true;
  }

  bool move(int64_t x, int64_t y) override {
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return false;
    // detail 0: absolute motion on root.
    xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
    flush();
    return true;
  }

  void wheel(double dx, double dy) override {
    // A notch is a press and a release in one write; marked all the same,
    // in case the process dies with only part of that write sent.
    bool clicked = false;
    auto click = [&](uint8_t b) {
      held().mark(held().buttons[b]);
      sendButton(b, true);
      sendButton(b, false);
      clicked = true;
    };
    wheelX = scroll(6, 7, wheelX, dx, click);
    wheelY = scroll(4, 5, wheelY, dy, click);
    flush();
    if (clicked)
      for (uint8_t b = 4; b <= 7; ++b) held().unmark(held().buttons[b]);
  }

  void close() override {
    if (connection == nullptr) return;
    // A round trip: every request sent before has been processed once the
    // reply is here (or the connection is gone).
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    // The teardown is complete: the guardian, let go when the backend goes,
    // has nothing to do.
    held().ended.store(1, std::memory_order_release);
    xcb_disconnect(connection);
    connection = nullptr;
  }

  int eventDescriptor() const override { return xcb_get_file_descriptor(connection); }

  std::optional<failure> protect() override { return guardian_.spawn(); }

  // The server sends events (MappingNotify reaches every client) and errors
  // for requests nobody waits on; dropping them keeps libxcb's queue, and the
  // server's output buffer for us, from growing.
  bool discardEvents() override {
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection)) std::free(e);
    return !noticeLoss();
  }

 private:
  heldInput& held() { return guardian_.held(); }

  void sendButton(uint8_t xbutton, bool down) {
    xcb_test_fake_input(connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xbutton,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // Writes the requests out. While waiting for the socket to take them,
  // libxcb also reads what the server sent into its own queue, where no
  // readiness of the descriptor announces them: they are dropped here, without
  // a system call.
  void flush() {
    xcb_flush(connection);
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(connection)) std::free(e);
    noticeLoss();
  }

  // True once the connection is gone. The first time, says so on standard
  // error: the session goes on, but its input now reaches nobody, and the
  // application may want to know.
  bool noticeLoss() {
    if (!xcb_connection_has_error(connection)) return false;
    if (!lossReported_) {
      lossReported_ = true;
      held().lost.store(1, std::memory_order_release);
      writeErrorLine(wrap(lostMessage, failure{"\"" + display_ + "\""}).message);
    }
    return true;
  }

  xcb_connection_t* connection;
  xcb_window_t root;
  double wheelX = 0;
  double wheelY = 0;
  std::string display_;
  bool lossReported_ = false;
  guardian guardian_;
};

bool isWayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (session && std::string_view(session) == "wayland") || (wayland && *wayland);
}

}  // namespace

result<std::unique_ptr<backend>> openBackend() {
  if (isWayland()) return failure{std::string(waylandMessage)};

  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    return connectError(XCB_CONN_CLOSED_PARSE_ERR, display, 0);
  result<displayName> name = parseDisplayName(display);
  if (!name) return wrap(displayMessage, name.error());

  // The display's MIT-MAGIC-COOKIE-1 entry, chosen here: left to itself,
  // libxcb takes an XDM-AUTHORIZATION-1 entry first when the file has one.
  // Without an entry, no authorization at all (an empty one, not libxcb's
  // own pick).
  std::vector<authEntry> entries =
      readAuthority(authorityFile(std::getenv("XAUTHORITY"), std::getenv("HOME")));
  const authEntry* cookie = pickCookie(entries, hostAddresses(name->host), name->number);
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = static_cast<int>(cookie->name.size());
    auth.name = const_cast<char*>(cookie->name.data());
    auth.datalen = static_cast<int>(cookie->data.size());
    auth.data = const_cast<char*>(cookie->data.data());
  }
  int ignored = 0;
  connectionOwner conn(xcb_connect_to_display_with_auth_info(name->connectTo.c_str(), &auth, &ignored));
  if (int err = xcb_connection_has_error(conn.c)) return connectError(err, display, name->screen);

  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn.c, &xcb_test_id);
  if (xtest == nullptr || xcb_connection_has_error(conn.c))
    return wrap(xtestMessage, failure{"the query failed (connection error)"});
  if (!xtest->present)
    return wrap(xtestMessage, failure{"the server on " + quoted(display) + " does not offer XTEST"});

  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (name->screen >= it.rem) return connectError(XCB_CONN_CLOSED_INVALID_SCREEN, display, name->screen);
  for (int i = 0; i < name->screen; ++i) xcb_screen_next(&it);
  xcb_window_t root = it.data->root;

  // Another client's server grab must not stall our requests: releases of
  // held input have to get through whatever else happens on the display.
  xcb_test_grab_control(conn.c, 1);
  xcb_flush(conn.c);

  // What the guardian will need, acquired now so that running out of
  // descriptors or memory is a start-up failure; it is spawned by protect().
  result<guardian> g = guardian::prepare({name->connectTo, cookie ? cookie->data : std::string()});
  if (!g) return wrap(setupMessage, g.error());

  return std::unique_ptr<backend>(new x11Backend(conn.release(), root, display, std::move(*g)));
}
