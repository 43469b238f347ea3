// xinject-observer: prints, one line each, the key, button and motion events
// that the X server processes, whoever sent them. It watches through the
// RECORD extension on a second connection, so it sees exactly what reached
// the server, not what a client believes it sent.
//
//   KeyPress 38 a          key events: X keycode, then the keysym (column 0)
//   KeyRelease 50 Shift_L
//   ButtonPress 1          button events: X button number
//   ButtonRelease 5
//   MotionNotify 100 200   pointer motion: root-window position
//
// Its first line is "ready" once recording runs. A line "sync" on standard
// input is answered, after every event that the server processed before it
// has been printed, with the line "synced". End of standard input, SIGINT or
// SIGTERM make it print what is left and exit 0. --timeout SECONDS (default
// 120) bounds its life; it then exits 2. With --state, key and button lines
// end with the modifier state the event carries (held and locked modifiers,
// before the event): "KeyPress 38 a state Lock+Mod2", "state -" for none.
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

struct keymap {
  uint8_t minKeycode = 8;
  int perKeycode = 0;
  std::vector<xcb_keysym_t> syms;

  xcb_keysym_t lookup(uint8_t keycode) const {
    if (perKeycode == 0 || keycode < minKeycode) return 0;
    size_t at = static_cast<size_t>(keycode - minKeycode) * static_cast<size_t>(perKeycode);
    return at < syms.size() ? syms[at] : 0;
  }
};

keymap loadKeymap(xcb_connection_t* c) {
  keymap k;
  const xcb_setup_t* setup = xcb_get_setup(c);
  k.minKeycode = setup->min_keycode;
  uint8_t count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* r =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  if (!r) return k;
  k.perKeycode = r->keysyms_per_keycode;
  xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(r);
  k.syms.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(r));
  free(r);
  return k;
}

std::string keysymName(xcb_keysym_t sym) {
  if (sym == 0x20) return "space";
  if (sym > 0x20 && sym < 0x7f) return std::string(1, static_cast<char>(sym));
  static const struct {
    xcb_keysym_t sym;
    const char* name;
  } named[] = {
      {0xff08, "BackSpace"}, {0xff09, "Tab"},       {0xff0d, "Return"},    {0xff13, "Pause"},
      {0xff14, "Scroll_Lock"}, {0xff1b, "Escape"},  {0xff50, "Home"},      {0xff51, "Left"},
      {0xff52, "Up"},        {0xff53, "Right"},     {0xff54, "Down"},      {0xff55, "Prior"},
      {0xff56, "Next"},      {0xff57, "End"},       {0xff61, "Print"},     {0xff63, "Insert"},
      {0xff67, "Menu"},      {0xff7f, "Num_Lock"},  {0xff8d, "KP_Enter"},  {0xffaa, "KP_Multiply"},
      {0xffab, "KP_Add"},    {0xffad, "KP_Subtract"}, {0xffaf, "KP_Divide"}, {0xffbd, "KP_Equal"},
      {0xffe1, "Shift_L"},   {0xffe2, "Shift_R"},   {0xffe3, "Control_L"}, {0xffe4, "Control_R"},
      {0xffe5, "Caps_Lock"}, {0xffe9, "Alt_L"},     {0xffea, "Alt_R"},     {0xffeb, "Super_L"},
      {0xffec, "Super_R"},   {0xffff, "Delete"},    {0xfe03, "ISO_Level3_Shift"},
  };
  for (const auto& n : named)
    if (n.sym == sym) return n.name;
  if (sym >= 0xffbe && sym <= 0xffd5) return "F" + std::to_string(sym - 0xffbe + 1);
  if (sym >= 0xffb0 && sym <= 0xffb9) return "KP_" + std::to_string(sym - 0xffb0);
  if (sym == 0) return "NoSymbol";
  char buf[16];
  snprintf(buf, sizeof buf, "0x%04x", sym);
  return buf;
}

bool showState = false;

// " state Shift+Lock", " state -", or nothing without --state.
std::string stateText(const uint8_t* e) {
  if (!showState) return "";
  static const char* const names[] = {"Shift", "Lock", "Control", "Mod1",
                                      "Mod2", "Mod3", "Mod4", "Mod5"};
  uint16_t state;
  memcpy(&state, e + 28, 2);
  std::string out;
  for (int bit = 0; bit < 8; ++bit)
    if (state & (1u << bit)) out += (out.empty() ? "" : "+") + std::string(names[bit]);
  return " state " + (out.empty() ? std::string("-") : out);
}

void printEvent(const uint8_t* e, const keymap& km) {
  uint8_t type = e[0] & 0x7f;
  uint8_t detail = e[1];
  int16_t rootX, rootY;
  memcpy(&rootX, e + 20, 2);
  memcpy(&rootY, e + 22, 2);
  switch (type) {
    case XCB_KEY_PRESS:
      printf("KeyPress %u %s%s\n", detail, keysymName(km.lookup(detail)).c_str(), stateText(e).c_str());
      break;
    case XCB_KEY_RELEASE:
      printf("KeyRelease %u %s%s\n", detail, keysymName(km.lookup(detail)).c_str(), stateText(e).c_str());
      break;
    case XCB_BUTTON_PRESS:
      printf("ButtonPress %u%s\n", detail, stateText(e).c_str());
      break;
    case XCB_BUTTON_RELEASE:
      printf("ButtonRelease %u%s\n", detail, stateText(e).c_str());
      break;
    case XCB_MOTION_NOTIFY:
      printf("MotionNotify %d %d\n", rootX, rootY);
      break;
    default:
      break;
  }
}

// Prints every recorded event that has arrived; false once the data
// connection has failed.
bool drain(xcb_connection_t* data, unsigned int sequence, const keymap& km, bool& started) {
  for (;;) {
    void* raw = nullptr;
    xcb_generic_error_t* err = nullptr;
    if (!xcb_poll_for_reply(data, sequence, &raw, &err)) break;
    if (err) {
      fprintf(stderr, "xinject-observer: RECORD error %u\n", err->error_code);
      free(err);
      return false;
    }
    if (!raw) break;
    auto* r = static_cast<xcb_record_enable_context_reply_t*>(raw);
    if (r->category == 4 /* StartOfData */) {
      started = true;
      printf("ready\n");
    } else if (r->category == 0 /* FromServer */) {
      const uint8_t* p = xcb_record_enable_context_data(r);
      int n = xcb_record_enable_context_data_length(r);
      for (int i = 0; i + 32 <= n; i += 32) printEvent(p + i, km);
    }
    free(r);
  }
  fflush(stdout);
  return !xcb_connection_has_error(data);
}

}  // namespace

int main(int argc, char** argv) {
  double timeoutSeconds = 120;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeoutSeconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--state") == 0) {
      showState = true;
    } else {
      fprintf(stderr, "usage: xinject-observer [--timeout SECONDS] [--state]\n");
      return 64;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  xcb_connection_t* ctl = xcb_connect(nullptr, nullptr);
  xcb_connection_t* data = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(ctl) || xcb_connection_has_error(data)) {
    fprintf(stderr, "xinject-observer: cannot connect to the X display\n");
    return 1;
  }
  xcb_record_query_version_reply_t* ver =
      xcb_record_query_version_reply(ctl, xcb_record_query_version(ctl, 1, 13), nullptr);
  if (!ver) {
    fprintf(stderr, "xinject-observer: the X server has no RECORD extension\n");
    return 1;
  }
  free(ver);
  keymap km = loadKeymap(ctl);

  xcb_record_context_t ctx = xcb_generate_id(ctl);
  xcb_record_range_t range{};
  range.device_events.first = XCB_KEY_PRESS;
  range.device_events.last = XCB_MOTION_NOTIFY;
  xcb_record_client_spec_t all = XCB_RECORD_CS_ALL_CLIENTS;
  xcb_generic_error_t* err =
      xcb_request_check(ctl, xcb_record_create_context_checked(ctl, ctx, 0, 1, 1, &all, &range));
  if (err) {
    fprintf(stderr, "xinject-observer: cannot create a RECORD context (error %u)\n", err->error_code);
    return 1;
  }
  xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(data, ctx);
  xcb_flush(data);

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  bool started = false, inputOpen = true;
  std::string pending;
  int status = 0;
  for (;;) {
    if (!drain(data, cookie.sequence, km, started)) {
      status = 1;
      break;
    }
    if (stopRequested) break;
    if (clock::now() >= deadline) {
      fprintf(stderr, "xinject-observer: timed out\n");
      status = 2;
      break;
    }
    pollfd fds[2] = {{xcb_get_file_descriptor(data), POLLIN, 0}, {0, POLLIN, 0}};
    int nfds = (inputOpen && started) ? 2 : 1;
    if (poll(fds, static_cast<nfds_t>(nfds), 50) < 0 && errno != EINTR) break;
    if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        inputOpen = false;
      } else {
        pending.append(buf, static_cast<size_t>(n));
      }
      bool stop = !inputOpen;
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos || stop) {
        bool isSync = nl != std::string::npos && pending.compare(0, nl, "sync") == 0;
        if (nl != std::string::npos) pending.erase(0, nl + 1);
        if (!isSync && !stop) continue;
        // Everything the server did before answering this round trip has been
        // recorded; the recording connection may still carry it, so read it
        // until it has been quiet for a moment.
        free(xcb_get_input_focus_reply(ctl, xcb_get_input_focus(ctl), nullptr));
        auto quietUntil = clock::now() + std::chrono::milliseconds(100);
        while (clock::now() < quietUntil) {
          pollfd f{xcb_get_file_descriptor(data), POLLIN, 0};
          if (poll(&f, 1, 20) > 0) quietUntil = clock::now() + std::chrono::milliseconds(100);
          if (!drain(data, cookie.sequence, km, started)) break;
        }
        if (stop) break;
        printf("synced\n");
        fflush(stdout);
      }
      if (stop) break;
    }
  }
  drain(data, cookie.sequence, km, started);
  xcb_record_disable_context(ctl, ctx);
  xcb_record_free_context(ctl, ctx);
  xcb_flush(ctl);
  xcb_disconnect(data);
  xcb_disconnect(ctl);
  return status;
}
