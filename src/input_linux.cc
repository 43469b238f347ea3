#include "input_linux.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "connection_x11.h"
#include "display_x11.h"
#include "guardian_linux.h"
#include "guardian_x11.h"
#include "keyboard_x11.h"
#include "messages.h"
#include "output_unix.h"
#include "pointer_maps_x11.h"
#include "release_confirmations.h"
#include "text_x11.h"

namespace {

// How long the closing round trip may take. A server answers in about a
// millisecond, one behind ssh forwarding in a few round trips.
constexpr std::chrono::milliseconds closingBound{1000};

class x11Backend final : public backend, private textHost {
 public:
  x11Backend(x11Connection c, xcb_window_t r, std::unique_ptr<pointerMaps> maps, std::string display,
             std::string connectTo, guardian g)
      : conn_(std::move(c)), connection(conn_.get()), events_(conn_.events()), root(r),
        maps_(std::move(maps)), keyboard_(events_), display_(std::move(display)),
        connectTo_(std::move(connectTo)), guardian_(std::move(g)), held_(guardian_.record()),
        text_(events_, *this, guardian_.held().spare) {
    held_.clientBase(conn_.resourceBase());
  }
  ~x11Backend() override { close(); }

  bool button(int64_t index, bool down) override {
    if (index < 0 || index >= static_cast<int64_t>(buttonCodes.size())) return false;
    auto i = static_cast<size_t>(index);
    // The X button that the local maps turn into the button meant; for a
    // held one, the X button its press went to, whatever the maps say now.
    uint8_t xbutton = pressedAs_[i] ? pressedAs_[i] : maps_->physical(buttonCodes[i]);
    if (!heldRecord::fits(heldButton(xbutton)) || (down && !pressedAs_[i] && heldAs(xbutton)))
      return false;
    // Marked before the press can reach the server, and from its release on
    // until the server is known to have processed that: a guardian that
    // finds it marked releases it (if still down, for the second mark).
    if (down) held_.pressed(heldButton(xbutton));
    sendButton(xbutton, down);
    if (!down) released(heldButton(xbutton));
    flush();
    pressedAs_[i] = down ? xbutton : 0;
    return true;
  }

  bool key(std::string_view code, bool down) override {
    int n = keyNumber(code);
    if (n < 0) return false;
    auto keycode = static_cast<uint8_t>(n + 8);
    if (down) held_.pressed(heldKey(keycode));
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (!down) {
      released(heldKey(keycode));
      // A key whose auto-repeat keyWithoutRepeat turned off gets it back once
      // it is up, in the same write, and under the same confirmation.
      if (held_.held(heldRepeatOff(keycode))) {
        setAutoRepeat(connection, keycode, true);
        released(heldRepeatOff(keycode));
      }
      localRepeat_[keycode] = false;
    }
    flush();
    return true;
  }

  bool keyWithoutRepeat(std::string_view code, bool again) override {
    int n = keyNumber(code);
    if (n < 0) return false;
    auto keycode = static_cast<uint8_t>(n + 8);
    // Off before the press: turning it off later does not stop the repeat
    // that the press has armed. Only a repeat that was on is turned off, and
    // so turned back on later; the mark lets the guardian do that too. (A
    // turn back on that is still unconfirmed has been sent: the answer
    // below comes after it.)
    // A key whose repeat the local user has changed since is left alone
    // until it is up (noticeLocalRepeat).
    if (!localRepeat_[keycode] && !held_.held(heldRepeatOff(keycode)) &&
        keyboard_.autoRepeat(keycode).value_or(false)) {
      keyboard_.followRepeat();
      held_.pressed(heldRepeatOff(keycode));
      setAutoRepeat(connection, keycode, false);
    }
    // With its repeat off, the server drops a second press of a held key:
    // a release first makes it a press.
    if (again)
      xcb_test_fake_input(connection, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    held_.pressed(heldKey(keycode));
    xcb_test_fake_input(connection, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    flush();
    return true;
  }

  bool isModifier(std::string_view code) override {
    int n = keyNumber(code);
    if (n < 0) return false;
    readMappingChanges();
    return keyboard_.modifiersOf(static_cast<uint8_t>(n + 8)) != 0;
  }

  void setLocks(std::optional<bool> capsLock, std::optional<bool> numLock) override {
    uint8_t mask = 0, values = 0;
    if (capsLock) {
      mask |= XCB_MOD_MASK_LOCK;
      if (*capsLock) values |= XCB_MOD_MASK_LOCK;
    }
    if (numLock) {
      readMappingChanges();
      uint8_t num = keyboard_.numLockModifier();
      mask |= num;
      if (*numLock) values |= num;
    }
    if (keyboard_.setLocks(mask, values) != 0) flush();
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
    // A notch is a press and a release in one write; marked as released all
    // the same, in case the process dies with only part of that write sent
    // (the guardian then finds the button down). A notch the local maps make
    // unreachable is dropped.
    bool clicked = false;  // a notch sent
    auto click = [&](uint8_t logical) {
      uint8_t b = maps_->physical(logical);
      if (!heldRecord::fits(heldButton(b)) || heldAs(b)) return;
      held_.released(heldButton(b));
      sendButton(b, true);
      sendButton(b, false);
      confirmations_.released(heldButton(b));
      clicked = true;
    };
    wheelX = scroll(6, 7, wheelX, dx, click);
    wheelY = scroll(4, 5, wheelY, dy, click);
    if (clicked) flush();
  }

  void text(std::string_view t, const std::function<bool()>& goOn) override {
    if (lossReported_) return;
    text_.type(t, goOn);
  }

  void tidy() override {
    if (connection != nullptr && !lossReported_) text_.tidy();
  }

  void close() override {
    if (connection == nullptr) return;
    // The keymap as it was before the session, where nobody else changed it.
    if (!xcb_connection_has_error(connection)) text_.giveBack();
    // Bounded: a stopped server would hold the exit for as long as it stays
    // stopped, and whoever sent the signal waits for that exit. What it has
    // not answered by then stays in the socket, to be processed when it goes
    // on; the marks stay too, for the guardian to see to what it drops.
    if (!conn_.roundTrip(closingBound) && !xcb_connection_has_error(connection)) {
      guardian_.handOver();
    } else {
      // The teardown is complete: the guardian, let go when the backend
      // goes, has nothing to do.
      held_.ended();
    }
    conn_.close();
    connection = nullptr;
  }

  int eventDescriptor() const override { return xcb_get_file_descriptor(connection); }

  std::optional<failure> protect() override { return guardian_.spawn(); }

  // One request with a reply behind the releases of the batch: its reply
  // says that the server has processed them, and their marks are cleared
  // then (confirmReleases), once it has come in on its own. One per release
  // would cost a request and a reply read for each key. And one at a time:
  // the releases sent while a reply is due are asked for by the first batch
  // that finds it in (once the input stops, its coming wakes the session),
  // so that a stream faster than the server pays a request and a reply read
  // for each round trip, not for each batch. Looked for here, once a batch:
  // looking reads the socket while the reply is not in.
  //
  // The session sleeps on the descriptor next: nothing already read may be
  // left for it to announce.
  void batchDone() override {
    if (connection == nullptr) return;
    takeQueued();
    // A lost connection confirms nothing (the marks stay for the guardian),
    // and a request on it would only pile up as one more reply never due.
    if (confirmations_.unasked() && !confirmations_.due() && !xcb_connection_has_error(connection)) {
      confirmations_.asked(xcb_get_input_focus(connection).sequence);
      flush();
    }
  }

  // The server sends events (MappingNotify reaches every client) and errors
  // for requests nobody waits on; reading them keeps libxcb's queue, and the
  // server's output buffer for us, from growing. Those that the keyboard and
  // the pointer maps follow reach them on the way.
  bool discardEvents() override {
    events_.pump();
    takeQueued();
    return !noticeLoss();
  }

 private:
  // Whether an index holds X button b: a press for another index that the
  // maps, changed since, send there too is refused, so that neither's
  // release lets go of the other.
  bool heldAs(uint8_t xbutton) const {
    return std::find(pressedAs_.begin(), pressedAs_.end(), xbutton) != pressedAs_.end();
  }

  void sendButton(uint8_t xbutton, bool down) {
    xcb_test_fake_input(connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, xbutton,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  // A release has been sent: marked so until the server is known to have
  // processed it (batchDone asks).
  void released(heldItem i) {
    held_.released(i);
    confirmations_.released(i);
  }

  // Writes the requests out. While waiting for the socket to take them,
  // libxcb also reads what the server sent into its own queue, where no
  // readiness of the descriptor announces them: they are read here, without
  // a system call. A confirmation is not looked for here, after every event:
  // while its reply is not in, looking reads the socket, a system call for
  // each key of a stream; batchDone looks once a batch.
  void flush() {
    xcb_flush(connection);
    takeQueued(false);
    noticeLoss();
  }

  // Dispatches what libxcb has read and acts on it, until nothing read is
  // left: looking for a reply (a confirmation, the auto-repeat bits) reads
  // the socket when the reply is not in, and a change announced with it
  // (a pointer map, say) would otherwise wait, unannounced, while the
  // session sleeps, and the next button would go by the old map.
  void takeQueued(bool confirmations = true) {
    do {
      events_.pumpQueued();
      if (confirmations) confirmReleases();
      noticeLocalRepeat();
    } while (events_.readAhead());
  }

  // For typing text (text_x11.h). Its releases are confirmed together, as a
  // batch, at each flush.
  void sendKey(uint8_t keycode, bool down) override {
    if (down) held_.pressed(heldKey(keycode));
    xcb_test_fake_input(connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                        XCB_NONE, 0, 0, 0);
    if (!down) {
      held_.released(heldKey(keycode));
      confirmations_.released(heldKey(keycode));
    }
  }
  void flushText() override {
    batchDone();
    flush();
  }
  bool keyboardExtension() override { return keyboard_.xkbReady(); }
  uint8_t keyboardExtensionEvent() override { return keyboard_.xkbEvent(); }
  void sessionHeld(bool keys[256]) override {
    for (unsigned k = 0; k < 256; ++k) keys[k] = held_.held(heldKey(static_cast<uint8_t>(k)));
  }

  // The local user's settings win: a key whose auto-repeat we turned off and
  // find on again was turned on by someone else (xset r, a settings panel).
  // It is the user's from then on: unmarked, so that neither its key-up nor
  // the guardian touches it, and left alone by its repeats until it is up.
  // Asked only after a change was announced (ours among them) while we have
  // a key's repeat off; the answer orders after everything we sent, so a key
  // still marked is off unless someone else turned it on. A change that
  // leaves the key off cannot be told: the server announces none.
  //
  // A change announced while we waited for the answer came in with it and
  // sits in libxcb's queue, where no readiness of the descriptor tells of
  // it: it is taken and looked at before we return, or it would wait for
  // whatever else the server sends next.
  void noticeLocalRepeat() {
    while (keyboard_.repeatChanged()) {
      std::optional<keyboardX11::repeatBits> now;
      for (unsigned k = 8; k < localRepeat_.size(); ++k) {
        auto keycode = static_cast<uint8_t>(k);
        if (!held_.held(heldRepeatOff(keycode))) continue;
        if (!now) now = keyboard_.autoRepeats();
        if (!now) return;
        if (((*now)[k / 8] >> (k % 8)) & 1) {
          held_.forget(heldRepeatOff(keycode));
          localRepeat_[k] = true;
        }
      }
      events_.pumpQueued();
    }
  }

  // Reads what the server has sent, before the keyboard's maps are used: a
  // change announced already must not be missed.
  void readMappingChanges() { events_.pump(); }


  // Clears the marks of releases whose confirmation has arrived, in order,
  // without waiting (release_confirmations.h). A lost connection confirms
  // nothing: those marks stay for releaseAfterLoss and the guardian.
  void confirmReleases() {
    while (std::optional<unsigned int> sequence = confirmations_.due()) {
      if (xcb_connection_has_error(connection)) return;
      if (!events_.taken<xcb_get_input_focus_reply_t>(*sequence)) return;
      if (xcb_connection_has_error(connection)) return;
      confirmations_.arrived([this](heldItem i) { held_.confirmed(i); });
    }
  }

  // True once the connection is gone. The first time, releases what is held
  // and says so on standard error: the session goes on, but its input now
  // reaches nobody, and the application may want to know.
  bool noticeLoss() {
    if (!xcb_connection_has_error(connection)) return false;
    if (!lossReported_) {
      lossReported_ = true;
      held_.lost();
      releaseAfterLoss();
      writeErrorLine(wrap(lostMessage, failure{"\"" + display_ + "\""}).message);
    }
    return true;
  }

  // The server may live on without our connection (a forwarding hop dropped
  // it, or the server closed it): what we hold would stay down there. One new
  // connection, bounded as at start-up, releases it; where the server is gone
  // it fails at once. What was released is unmarked, so that the guardian
  // does not try again; what could not be stays marked for it.
  void releaseAfterLoss() {
    markedInput marked = collectMarked(guardian_.held());
    if (marked.empty()) return;
    if (releaseMarked(connectTo_.c_str(), marked) != guardianQuiet) return;
    for (uint8_t b : marked.buttons) held_.forget(heldButton(b));
    for (uint8_t k : marked.keys) held_.forget(heldKey(k));
    for (uint8_t b : marked.maybeButtons) held_.confirmed(heldButton(b));
    for (uint8_t k : marked.maybeKeys) held_.confirmed(heldKey(k));
    for (uint8_t k : marked.repeatOff) held_.forget(heldRepeatOff(k));
    for (const markedInput::spareKey& k : marked.spare) {
      guardian_.held().spare.now[k.keycode].store(0, std::memory_order_release);
      guardian_.held().spare.before[k.keycode].store(0, std::memory_order_release);
    }
    if (marked.relockCaps) guardian_.held().spare.capsUnlocked.store(0, std::memory_order_release);
  }

  x11Connection conn_;
  xcb_connection_t* connection;  // conn_'s, null once closed
  x11Events& events_;            // conn_'s
  xcb_window_t root;
  std::unique_ptr<pointerMaps> maps_;
  // The X button each held index was pressed as; 0 for one not held.
  std::array<uint8_t, buttonCodes.size()> pressedAs_{};
  // By X keycode: held keys whose auto-repeat the local user changed while
  // we had it off.
  std::array<bool, 256> localRepeat_{};
  keyboardX11 keyboard_;
  double wheelX = 0;
  double wheelY = 0;
  std::string display_;
  std::string connectTo_;  // the display as libxcb takes it, for a new connection
  bool lossReported_ = false;
  releaseConfirmations confirmations_;
  guardian guardian_;
  heldRecord held_;  // guardian_'s page
  textX11 text_;
};

// libxcb reports a socket it could not make as any other failed connect.
// One more descriptor tells whether that was for want of descriptors: the
// process's limit (EMFILE), or the system's (ENFILE), named as such rather
// than blamed on the display.
std::optional<failure> outOfDescriptors(const std::string& display) {
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return std::nullopt;
  }
  int e = errno;
  std::string forWhat = "none left for the connection to display \"" + display + "\"";
  if (e == ENFILE) return errnoFailure("the system's open files at their limit, " + forWhat, e);
  if (e != EMFILE) return std::nullopt;
  rlimit limit{};
  std::string most = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? std::to_string(limit.rlim_cur)
                         : std::string("its limit of");
  return errnoFailure("descriptor limit: " + most + " open at most (ulimit -n), " + forWhat, e);
}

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
  if (int err = conn.error()) {
    if (err == XCB_CONN_ERROR)
      if (std::optional<failure> f = outOfDescriptors(display)) return wrap(setupMessage, *f);
    return wrap(displayMessage, failure{connectionFailure(err, display, name.screen)});
  }

  // Sent ahead of the XTEST query: their answers come with its reply.
  x11Connection::xwaylandQuery xwayland = conn.askXwayland();
  auto maps = std::make_unique<pointerMaps>(conn.events());
  // One round trip answers them and the XTEST query, bounded as the connect.
  if (!conn.answered() && conn.error() == setupTimedOut)
    return wrap(displayMessage, failure{connectionFailure(setupTimedOut, display, name.screen)});
  x11Connection::xtest xtest = conn.checkXtest();
  // The X server of a Wayland desktop: what XTEST sends there reaches X11
  // windows at most, so a session would report success for input that
  // reaches nobody. Refused as the environment's Wayland is.
  if (conn.isXwayland(xwayland)) return failure{std::string(waylandMessage)};
  switch (xtest) {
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
  maps->start(root);

  conn.grabControl();
  xcb_flush(conn.get());

  // What the guardian will need, acquired now so that running out of
  // descriptors or memory is a start-up failure; it is spawned by protect().
  result<guardian> g = guardian::prepare({name.connectTo, target->cookie.value_or(std::string())});
  if (!g) return wrap(setupMessage, g.error());

  return std::unique_ptr<backend>(new x11Backend(std::move(conn), root, std::move(maps), display,
                                                 name.connectTo, std::move(*g)));
}
