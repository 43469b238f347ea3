#include "input_linux.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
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
std::string connectError(int code, const char* display, int screen) {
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

class x11Backend final : public backend {
 public:
  x11Backend(xcb_connection_t* c, xcb_window_t r) : connection(c), root(r) {}
  ~x11Backend() override { close(); }

  bool button(int64_t index, bool down) override {
    if (index < 0 || index >= static_cast<int64_t>(buttonCodes.size())) return false;
    sendButton(buttonCodes[static_cast<size_t>(index)], down);
    xcb_flush(connection);
    return true;
  }

  bool key(std::string_view code, bool down) override {
    int n = keyNumber(code);
    if (n < 0) return false;
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                        static_cast<uint8_t>(n + 8), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(connection);
    return true;
  }

  bool move(int64_t x, int64_t y) override {
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767) return false;
    // detail 0: absolute motion on root.
    xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                        static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
    xcb_flush(connection);
    return true;
  }

  void wheel(double dx, double dy) override {
    auto click = [this](uint8_t b) {
      sendButton(b, true);
      sendButton(b, false);
    };
    wheelX = scroll(6, 7, wheelX, dx, click);
    wheelY = scroll(4, 5, wheelY, dy, click);
    xcb_flush(connection);
  }

  void close() override {
    if (connection == nullptr) return;
    // A round trip: every request sent before has been processed once the
    // reply is here (or the connection is gone).
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    connection = nullptr;
  }

  int eventDescriptor() const override {
    if (connection == nullptr || xcb_connection_has_error(connection)) return -1;
    return xcb_get_file_descriptor(connection);
  }

  // The server sends events (MappingNotify reaches every client) and errors
  // for requests nobody waits on; dropping them keeps libxcb's queue, and the
  // server's output buffer for us, from growing.
  void discardEvents() override {
    if (connection == nullptr) return;
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection)) std::free(e);
  }

 private:
  void sendButton(uint8_t xbutton, bool down) {
    xcb_test_fake_input(connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xbutton,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  xcb_connection_t* connection;
  xcb_window_t root;
  double wheelX = 0;
  double wheelY = 0;
};

bool isWayland() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (session && std::string_view(session) == "wayland") || (wayland && *wayland);
}

}  // namespace

result<std::unique_ptr<backend>> openBackend() {
  if (isWayland()) return failure{std::string(waylandMessage)};

  int screen = 0;
  const char* display = std::getenv("DISPLAY");
  connectionOwner conn(xcb_connect(nullptr, &screen));
  if (int err = xcb_connection_has_error(conn.c))
    return failure{std::string(displayMessage) + ": " + connectError(err, display, screen)};

  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn.c, &xcb_test_id);
  if (xtest == nullptr || xcb_connection_has_error(conn.c))
    return failure{std::string(xtestMessage) + ": the query failed (connection error)"};
  if (!xtest->present)
    return failure{std::string(xtestMessage) + ": the server on " + quoted(display) +
                   " does not offer XTEST"};

  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0)
    return failure{std::string(displayMessage) + ": " +
                   connectError(XCB_CONN_CLOSED_INVALID_SCREEN, display, screen)};
  xcb_window_t root = it.data->root;

  // Another client's server grab must not stall our requests: releases of
  // held input have to get through whatever else happens on the display.
  xcb_test_grab_control(conn.c, 1);
  xcb_flush(conn.c);

  return std::unique_ptr<backend>(new x11Backend(conn.release(), root));
}
