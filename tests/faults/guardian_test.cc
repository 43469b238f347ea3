// The guardian: whatever way the session's process dies, what it held is
// released soon after, by a process that is gone once it has done so; when
// the session ends normally the guardian sends nothing at all; and it never
// releases what the session did not press.
//
// The display always has another client (the observer), as a desktop does:
// with none, the server would reset when the session's connection closed
// and drop every held key by itself, hiding a guardian that does nothing.
//
// This binary is a child subreaper: a guardian orphaned by its session's
// death becomes our child, so that the test can reap it and read its exit
// status instead of trusting an init that may not reap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guardian_linux.h"
#include "guardian_watch.h"
#include "harness.h"
#include "keyboard_x11.h"
#include "messages.h"

using namespace harness;
using faults::guardianOf;
using faults::reapGuardian;
using clock_type = std::chrono::steady_clock;

namespace {

// The keys the session holds when it dies, the four left modifiers among
// them, and all five buttons (index 3 and 4 are X buttons 8 and 9).
const std::vector<std::pair<const char*, uint8_t>> heldKeys = {
    {"ShiftLeft", 50}, {"ControlLeft", 37}, {"AltLeft", 64}, {"MetaLeft", 133}, {"KeyA", 38}};
const std::vector<uint8_t> heldXButtons = {1, 2, 3, 8, 9};
constexpr uint8_t keyB = 56;

// A line of the server's audit log: each client connection, with its pid.
std::string connectedMark(pid_t pid) { return "pid=" + std::to_string(pid) + " )"; }

class Guardian : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Crashing signals would otherwise write a core file first and delay
    // the death by as long.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    server_ = new xvfb(xvfbOptions{.extraArgs = {"-audit", "4"}});
    obs_ = new observer(server_->display());
  }
  static void TearDownTestSuite() {
    delete obs_;
    delete server_;
  }
  void SetUp() override { obs_->resetInput(); }

  static xvfb* server_;
  static observer* obs_;
};
xvfb* Guardian::server_ = nullptr;
observer* Guardian::obs_ = nullptr;

void holdEverything(session& s, observer& obs) {
  for (auto& [code, x] : heldKeys) ASSERT_TRUE(s.proc.writeLine(keyLine(code, true)));
  for (int index = 0; index < 5; ++index) ASSERT_TRUE(s.proc.writeLine(buttonLine(index, true)));
  ASSERT_TRUE(obs.waitFor([&] {
    std::vector<uint8_t> keys = obs.heldKeys();
    for (auto& [code, x] : heldKeys)
      if (std::find(keys.begin(), keys.end(), x) == keys.end()) return false;
    return obs.heldButtons() == heldXButtons;
  })) << "the session did not press everything";
}

// None of the session's keys or buttons is down (another client's may be).
bool sessionsInputReleased(observer& obs) {
  std::vector<uint8_t> keys = obs.heldKeys();
  for (auto& [code, x] : heldKeys)
    if (std::find(keys.begin(), keys.end(), x) != keys.end()) return false;
  return obs.heldButtons().empty();
}

// ---------------------------------------------------------------------------

struct death {
  const char* name;
  int signal;
  bool toGroup = false;  // sent to the session's process group, as a terminal does
};
void PrintTo(const death& d, std::ostream* os) { *os << d.name; }

// The default actions that end a process on the spot: killed, crashed, or
// told to by a signal that the session leaves alone.
const death deaths[] = {
    {"Sigkill", SIGKILL},
    {"Sigsegv", SIGSEGV},
    {"Sigabrt", SIGABRT},
    {"Sighup", SIGHUP},
    {"Sigquit", SIGQUIT},
    {"Sigusr1", SIGUSR1},
    {"Sigalrm", SIGALRM},
    {"SigkillToTheGroup", SIGKILL, true},
    {"SighupToTheGroup", SIGHUP, true},
};

class Deaths : public Guardian, public ::testing::WithParamInterface<death> {};

// One death; the time from the signal to the server reporting nothing of
// the session's held, or a negative value if that never came.
double dieOnce(const death& d, observer& obs, const xvfb& server) {
  environment extra;
  // A sanitizer would catch SIGSEGV and exit after its report, not die of it.
  if (sanitized)
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) extra[name] = std::string(v) + ":handle_segv=0";
  session s(server, extra, processOptions{.ownProcessGroup = true});
  EXPECT_TRUE(s.ready()) << s.proc.err();
  if (!s.ready()) return -1;
  pid_t g = guardianOf(s.proc.pid());
  EXPECT_GT(g, 0) << "no guardian";
  holdEverything(s, obs);
  if (::testing::Test::HasFatalFailure()) return -1;

  auto presses = [&] { return obs.eventsOf({XCB_KEY_PRESS, XCB_BUTTON_PRESS}).size(); };
  size_t pressesBefore = presses();
  auto died = clock_type::now();
  if (d.toGroup)
    ::kill(-s.proc.pid(), d.signal);
  else
    s.proc.sendSignal(d.signal);
  bool released = obs.waitFor([&] { return sessionsInputReleased(obs); }, waitLimit);
  double after = std::chrono::duration<double, std::milli>(clock_type::now() - died).count();
  EXPECT_TRUE(released) << "still held after the session's death";

  EXPECT_EQ(s.proc.wait(), exitStatus::signal(d.signal));
  // An application reading the output to its end is not kept waiting by
  // the guardian.
  EXPECT_TRUE(s.proc.outputEnded()) << "standard output or error still open after the death";
  if (g > 0) {
    int status = reapGuardian(g);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "guardian wait status " << status;
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(g))) << "guardian left behind";
    // It was the guardian that let go: the server saw it connect.
    EXPECT_THAT(server.log(), ::testing::HasSubstr(connectedMark(g)));
  }
  // Releases only: nothing was pressed after the death.
  EXPECT_EQ(presses(), pressesBefore);
  return released ? after : -1;
}

// Nothing held within 100 ms of the death. One late try on a loaded
// machine does not fail the case: it passes when one of three tries is in
// time, and every try must release.
TEST_P(Deaths, WhatTheSessionHeldIsReleasedAndTheGuardianGoes) {
  const death& d = GetParam();
  std::vector<double> latencies;
  for (int attempt = 0; attempt < 3; ++attempt) {
    obs_->resetInput();
    double after = dieOnce(d, *obs_, *server_);
    if (HasFailure()) return;
    latencies.push_back(after);
    std::cout << "released " << after << " ms after " << d.name << "\n";
    if (after < 100) break;
  }
  EXPECT_LT(*std::min_element(latencies.begin(), latencies.end()), 100.0)
      << "released later than 100 ms after the death in every try";
  RecordProperty("release_ms", std::to_string(latencies.back()));
}

INSTANTIATE_TEST_SUITE_P(Faults, Deaths, ::testing::ValuesIn(deaths),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

struct normalEnd {
  const char* name;
  std::function<void(session&)> end;
};
void PrintTo(const normalEnd& n, std::ostream* os) { *os << n.name; }

const normalEnd normalEnds[] = {
    {"EndOfInput", [](session& s) { s.proc.closeStdin(); }},
    {"PermissionWithdrawn", [](session& s) { s.perm.remove(); }},
    {"Sigterm", [](session& s) { s.proc.sendSignal(SIGTERM); }},
    // Ctrl-C in a terminal: SIGINT to the whole group. The session tears
    // down; the guardian, in a session of its own, never sees it.
    {"SigintToTheGroup", [](session& s) { ::kill(-s.proc.pid(), SIGINT); }},
};

class NormalEnds : public Guardian, public ::testing::WithParamInterface<normalEnd> {};

// The teardown released everything; the guardian, connected since the
// session's start, goes at once and quietly.
TEST_P(NormalEnds, TheGuardianSendsNothing) {
  session s(*server_, {}, processOptions{.ownProcessGroup = true});
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  holdEverything(s, *obs_);

  GetParam().end(s);
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
  // The session reaps its guardian before it exits; if it could not, the
  // guardian is ours now.
  if (std::filesystem::exists("/proc/" + std::to_string(g))) {
    int status = reapGuardian(g);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(g)));
  EXPECT_THAT(server_->log(), ::testing::HasSubstr(connectedMark(g)))
      << "the guardian was not connected while the session ran";
}

INSTANTIATE_TEST_SUITE_P(Faults, NormalEnds, ::testing::ValuesIn(normalEnds),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

// Another client holds KeyB down. The session's death releases the
// session's input only.
TEST_F(Guardian, AnotherClientsHeldKeyStaysHeld) {
  xcb_connection_t* other = connectDisplay(server_->display());
  xcb_test_fake_input(other, XCB_KEY_PRESS, keyB, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(other);
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyB); }));

  session s(*server_);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  pid_t g = guardianOf(s.proc.pid());
  holdEverything(s, *obs_);
  s.proc.sendSignal(SIGKILL);
  EXPECT_TRUE(obs_->waitFor([&] { return sessionsInputReleased(*obs_); }));
  if (g > 0) reapGuardian(g);
  EXPECT_TRUE(obs_->keyHeld(keyB)) << "the guardian released another client's key";

  xcb_test_fake_input(other, XCB_KEY_RELEASE, keyB, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(other);
  EXPECT_TRUE(obs_->waitFor([&] { return !obs_->keyHeld(keyB); }));
  xcb_disconnect(other);
}

// A key pressed with the repeat member has its auto-repeat off while held;
// after the session's death the guardian turns it back on with the release.
TEST_F(Guardian, AutoRepeatTurnedOffIsTurnedBackOn) {
  std::vector<bool> before = obs_->autoRepeats();
  ASSERT_TRUE(before.at(38)) << "KeyA's auto-repeat is off already";
  session s(*server_);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  pid_t g = guardianOf(s.proc.pid());
  ASSERT_TRUE(s.proc.writeLine(R"({"type":"key","code":"KeyA","down":true,"repeat":true})"));
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(38) && !obs_->autoRepeats().at(38); }))
      << "not held with its auto-repeat off";
  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  EXPECT_TRUE(obs_->waitFor([&] { return !obs_->keyHeld(38) && obs_->autoRepeats() == before; }))
      << "still held, or its auto-repeat still off, after the guardian";
  if (g > 0) reapGuardian(g);
}

// Killed in the middle of a text that maps spare keycodes one after the
// other: the guardian gives each its empty mapping back. With Caps Lock on,
// which the text has unlocked, the guardian locks it again; with it off, it
// leaves it off.
TEST_F(Guardian, SpareKeycodesAndCapsLockOfATextAreGivenBack) {
  constexpr uint8_t capsLock = 66;
  for (bool capsOn : {false, true}) {
    SCOPED_TRACE(capsOn ? "Caps Lock on" : "Caps Lock off");
    if (capsOn) obs_->tapKey(capsLock);
    ASSERT_EQ((obs_->modifiers() & XCB_MOD_MASK_LOCK) != 0, capsOn);
    observer::keyboardMap before = obs_->keyboardMapping();
    session s(*server_);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    pid_t g = guardianOf(s.proc.pid());
    // Distinct characters that no key has: each needs a mapping change.
    std::string line = R"({"type":"text","text":")";
    for (char32_t c = U'\u4e00'; c < U'\u4e00' + 1300; ++c) {
      line += static_cast<char>(0xe0 | (c >> 12));
      line += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      line += static_cast<char>(0x80 | (c & 0x3f));
    }
    ASSERT_TRUE(s.proc.writeLine(line + "\"}"));
    // Killed once several spare keycodes are in use, and Caps Lock unlocked
    // for the text.
    uint8_t min = xcb_get_setup(obs_->connection())->min_keycode;
    auto inUse = [&] {
      observer::keyboardMap now = obs_->keyboardMapping();
      int n = 0;
      for (unsigned k = min; k < 256; ++k)
        n += now.of(static_cast<uint8_t>(k), min) != before.of(static_cast<uint8_t>(k), min);
      return n;
    };
    ASSERT_TRUE(obs_->waitFor(
        [&] { return inUse() >= 5 && !(obs_->modifiers() & XCB_MOD_MASK_LOCK); }))
        << "no spare keycodes mapped, or Caps Lock not unlocked";
    s.proc.sendSignal(SIGKILL);
    EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
    EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyboardMapping() == before; }))
        << inUse() << " keycodes still mapped after the guardian";
    if (g > 0) reapGuardian(g);
    EXPECT_EQ((obs_->modifiers() & XCB_MOD_MASK_LOCK) != 0, capsOn)
        << "Caps Lock not as it was before the text";
    EXPECT_TRUE(obs_->nothingHeld());
    if (obs_->modifiers() & XCB_MOD_MASK_LOCK) obs_->tapKey(capsLock);
  }
}

// The guardian releases what was marked, including a press that was marked
// but never sent (the session died between the two). The server drops a
// release of a key or button that is not down: no event reaches any
// client, and nothing changes.
TEST_F(Guardian, AReleaseOfWhatIsNotDownIsDropped) {
  obs_->clearEvents();
  pid_t pid = -1;
  {
    guardianTarget target{server_->display(), ""};
    result<guardian> g = guardian::prepare(target);
    ASSERT_TRUE(g) << g.error().message;
    std::optional<failure> spawned = g->spawn(xinjectBinary().c_str());
    ASSERT_FALSE(spawned) << spawned->message;
    pid = g->pid();
    g->record().pressed(heldKey(keyB));
    g->record().pressed(heldButton(3));
    g->record().pressed(heldButton(9));
    // Going out of scope without ended: as if the session had died. The
    // destructor waits for the guardian to finish.
  }
  // The guardian's round trip came before its exit, and the observer's
  // query orders after it.
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_THAT(obs_->events(), ::testing::IsEmpty());
  EXPECT_THAT(server_->log(), ::testing::HasSubstr(connectedMark(pid)));
}

}  // namespace

namespace {

// The mark a session's page (guardian_linux.h) has at offset, read from the
// session's memory as its guardian would see it; nullopt when it cannot be
// read.
std::optional<uint8_t> pageMark(pid_t session, size_t offset) {
  const std::string proc = "/proc/" + std::to_string(session);
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:xinject-held") == std::string::npos) continue;
    off_t start = static_cast<off_t>(std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    int fd = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint8_t mark = 0;
    off_t at = start + static_cast<off_t>(offset);
    bool read = ::pread(fd, &mark, 1, at) == 1;
    ::close(fd);
    if (read) return mark;
  }
  return std::nullopt;
}
std::optional<uint8_t> keyMark(pid_t session, uint8_t keycode) {
  return pageMark(session, offsetof(heldInput, keys) + keycode);
}
std::optional<uint8_t> repeatOffMark(pid_t session, uint8_t keycode) {
  return pageMark(session, offsetof(heldInput, repeatOff) + keycode);
}

// A release's mark is cleared once the server has processed it, without any
// input after it: whether the release came on its own or among many lines
// read together. A mark left on would have the guardian of a session killed
// much later look again at a key long released.
TEST_F(Guardian, AReleaseIsConfirmedOnceTheInputGoesQuiet) {
  std::string batch;
  for (int i = 0; i < 500; ++i)
    batch += keyLine("KeyA", true) + "\n" + moveLine(10 + i % 50, 20) + "\n" + keyLine("KeyA", false) + "\n";
  const struct {
    const char* name;
    std::string release;
  } cases[] = {
      {"alone", keyLine("KeyA", false) + "\n"},
      {"after many lines read together", batch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session s(*server_);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(s.proc.write(keyLine("KeyA", true) + "\n", waitLimit));
    ASSERT_TRUE(obs_->waitFor([&] { return keyMark(s.proc.pid(), 38) == heldMark; }))
        << "the press's mark, as read here";
    ASSERT_TRUE(s.proc.write(c.release, waitLimit));
    EXPECT_TRUE(obs_->waitFor([&] { return !obs_->keyHeld(38) && keyMark(s.proc.pid(), 38) == 0; }))
        << "mark " << int(keyMark(s.proc.pid(), 38).value_or(255));
  }
}

}  // namespace

namespace {

// The server dies under a session that holds keys; the session notices (its
// lost-display line: its one new connection, to release, was refused at
// once), and is then killed. Its guardian, whose own connection went with
// the server, tries a new one too, finds nobody there and says so (2) as
// soon as the connection is refused: nothing is sent.
TEST(GuardianServerGone, NothingIsSentAfterTheServerDied) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  xvfb server;
  observer obs(server.display());
  session s(server);
  // Connected before the server dies: one that tries while the server is
  // going away may find it still there, refusing, and say so.
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(50); }));

  server.kill();
  const std::string lost = std::string(lostMessage) + ": \"" + server.display() + "\"\n";
  auto deadline = clock_type::now() + waitLimit;
  while (s.proc.err() != lost && clock_type::now() < deadline) {
    // A line makes the session send, and so notice the loss at once.
    (void)s.proc.writeLine(moveLine(1, 1));
    std::this_thread::sleep_for(ms(20));
  }
  ASSERT_EQ(s.proc.err(), lost);

  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  int status = reapGuardian(g);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 2)
      << "guardian wait status " << status;
}

// The local user's settings win. KeyA is held with its auto-repeat off (the
// repeat member); the local user turns its repeat on, and once the session
// has heard of that, off again (a settings panel, or xset r 38 and xset -r
// 38). The key's repeat is the user's from the first change on: neither a
// repeat of the key, nor its key-up, nor after a death the guardian changes
// it. (A user who only
// turns it off, as it already is, changes nothing the server announces: that
// cannot be told from no change at all.)
TEST_F(Guardian, TheLocalUsersAutoRepeatWins) {
  const struct {
    const char* name;
    std::function<void(session&)> end;
  } ends[] = {
      {"key-up", [](session& s) { ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", false))); }},
      {"SIGKILL", [](session& s) { s.proc.sendSignal(SIGKILL); }},
  };
  xcb_connection_t* user = obs_->connection();
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(obs_->autoRepeats().at(38)) << "KeyA's auto-repeat is off already";
    session s(*server_);
    pid_t g;
    ASSERT_TRUE(faults::readyAndArmed(s, g));
    ASSERT_TRUE(s.proc.writeLine(R"({"type":"key","code":"KeyA","down":true,"repeat":true})"));
    ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(38) && !obs_->autoRepeats().at(38); }));

    setAutoRepeat(user, 38, true);
    xcb_flush(user);
    EXPECT_TRUE(obs_->waitFor([&] { return repeatOffMark(s.proc.pid(), 38) == 0; }))
        << "the session did not hear of the user's change";
    // A repeat from the remote side now leaves the user's setting alone.
    ASSERT_TRUE(s.proc.writeLine(R"({"type":"key","code":"KeyA","down":true,"repeat":true})"));
    ASSERT_TRUE(barrier(s.proc, *obs_));
    EXPECT_TRUE(obs_->autoRepeats().at(38)) << "turned off again by a repeat";
    setAutoRepeat(user, 38, false);
    xcb_flush(user);

    e.end(s);
    // The release and a turn back on go out together, in that order.
    EXPECT_TRUE(obs_->waitFor([&] { return !obs_->keyHeld(38); }));
    if (e.name == std::string("SIGKILL")) {
      // Ours to reap once the session is gone.
      EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
      int status = reapGuardian(g);
      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_FALSE(obs_->autoRepeats().at(38)) << "the user's setting was overwritten";
    s.proc.closeStdin();
    s.proc.wait();
    setAutoRepeat(user, 38, true);
    roundTrip(user);
  }
}

}  // namespace
