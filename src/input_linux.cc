#include "input_linux.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "connection_x11.h"
#include "display_x11.h"
#include "guardian_linux.h"
#include "messages.h"
#include "output_unix.h"

// In the order of the published table.
const keyTable keyCodes = {{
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
    std::vector<keyCode> s(keyCodes.begin(), keyCodes.end());
    std::sort(s.begin(), s.end(), [](const keyCode& a, const keyCode& b) { return a.name < b.name; });
    return s;
  }();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), code,
                             [](const keyCode& k, std::string_view c) { return k.name < c; });
  if (it == sorted.end() || it->name != code) return -1;
  return it->number;
}

namespace {

class x11Backend final : public backend {
 public:
  x11Backend(x11Connection c, xcb_window_t r, std::string display, guardian g)
      : conn_(std::move(c)), connection(conn_.get()), root(r), display_(std::move(display)),
        guardian_(std::move(g)) {}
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
    conn_.roundTrip();
    // The teardown is complete: the guardian, let go when the backend goes,
    // has nothing to do.
    held().ended.store(1, std::memory_order_release);
    conn_.close();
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

  x11Connection conn_;
  xcb_connection_t* connection;  // conn_'s, null once closed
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
  result<displayTarget> target = chooseDisplay(display);
  if (!target) return wrap(displayMessage, target.error());
  const displayName& name = target->name;

  x11Connection conn = x11Connection::open(name.connectTo, target->cookie);
  if (int err = conn.error())
    return wrap(displayMessage, failure{connectionFailure(err, display, name.screen)});

  switch (conn.checkXtest()) {
    case x11Connection::xtest::present:
      break;
    case x11Connection::xtest::unanswered:
      return wrap(xtestMessage, failure{"the query failed (connection error)"});
    case x11Connection::xtest::absent:
      return wrap(xtestMessage,
                  failure{"the server on \"" + std::string(display) + "\" does not offer XTEST"});
  }

  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (name.screen >= it.rem)
    return wrap(displayMessage,
                failure{connectionFailure(XCB_CONN_CLOSED_INVALID_SCREEN, display, name.screen)});
  for (int i = 0; i < name.screen; ++i) xcb_screen_next(&it);
  xcb_window_t root = it.data->root;

  conn.grabControl();
  xcb_flush(conn.get());

  // What the guardian will need, acquired now so that running out of
  // descriptors or memory is a start-up failure; it is spawned by protect().
  result<guardian> g = guardian::prepare({name.connectTo, target->cookie.value_or(std::string())});
  if (!g) return wrap(setupMessage, g.error());

  return std::unique_ptr<backend>(new x11Backend(std::move(conn), root, display, std::move(*g)));
}
