// The guardian in unlucky and hostile settings: a dead session whose last
// requests are still waiting in a stopped server; a death while another
// client holds the server grabbed, or while the server is stopped for
// longer than any connect would wait; a server too full to take the
// guardian's connection; the guardian's form typed by hand, without what a
// session gives it; and the reaping of the guardian after a normal end on a
// machine whose every core is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "guardian_linux.h"
#include "guardian_watch.h"
#include "harness.h"
#include "messages.h"

using namespace harness;
using faults::guardianOf;
using faults::reapGuardian;

namespace {

constexpr uint8_t keyA = 38;

class GuardianFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { faults::becomeSubreaper(); }
};

// A stream that presses and releases KeyA with motion in between, so that
// wherever it is cut, the key is as likely down as up.
std::string pressAndMoveChunk() {
  std::string s;
  for (int round = 0; round < 20; ++round) {
    s += keyLine("KeyA", true) + "\n";
    for (int i = 0; i < 40; ++i) s += moveLine(100 + i, 200 + round) + "\n";
    s += keyLine("KeyA", false) + "\n";
    for (int i = 0; i < 40; ++i) s += moveLine(300 + i, 200 + round) + "\n";
  }
  return s;
}

// The session dies with requests of its own still unread by a stopped
// server, presses and releases of KeyA among them, and the guardian connects
// while the server is stopped. Once the server goes on, it works through
// part of that backlog and drops the rest when it finds the connection
// closed, a release perhaps among them; the guardian's releases must come
// after whatever it processes. In none of the runs may KeyA stay down.
TEST_F(GuardianFaults, ReleasesAfterTheDeadSessionsLastRequest) {
  // In lanes side by side, each stopping a server of its own.
  constexpr int runs = 50, lanes = 5;
  const std::string chunk = pressAndMoveChunk();
  std::atomic<int> held = 0, guardianFailed = 0;
  sideBySide(lanes, [&](int lane) {
    xvfb server;
    observer obs(server.display());
    for (int run = lane; run < runs; run += lanes) {
      obs.resetInput();
      session s(server);
      ASSERT_TRUE(s.ready()) << s.proc.err();
      pid_t g = guardianOf(s.proc.pid());
      ASSERT_GT(g, 0);
      // Streaming, then the server stops: the session fills its socket to
      // the server and blocks in its flush; the writes here stop once its
      // input pipe is full too.
      ASSERT_TRUE(s.proc.write(chunk, waitLimit));
      ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
      for (int i = 0; i < 40 && s.proc.write(chunk, ms(100)); ++i) {
      }
      s.proc.sendSignal(SIGKILL);
      EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
      // The guardian sees its lifeline end and connects to the stopped server.
      std::this_thread::sleep_for(ms(20));
      ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
      int status = reapGuardian(g);
      if (!(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) ++guardianFailed;
      // A guardian with nothing marked has gone before the server went on,
      // and the server may still be working through the backlog: the key
      // may be down for a moment. Held is what stays down.
      if (!obs.waitFor([&] { return !obs.keyHeld(keyA); }, ms(3000))) ++held;
    }
  });
  std::cout << "KeyA left held in " << held << " of " << runs << " runs\n";
  EXPECT_EQ(held, 0) << "of " << runs << " runs";
  EXPECT_EQ(guardianFailed, 0) << "guardians that did not exit 0, of " << runs;
}

// ---------------------------------------------------------------------------

// A window manager drawing a move outline: it grabs the server when a button
// goes down and lets go when the button comes up. Only the client that holds
// the grab (and one made impervious to grabs) is served meanwhile.
class outlineDrawer {
 public:
  explicit outlineDrawer(const std::string& display) : c_(connectDisplay(display)) {
    const uint32_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    xcb_change_window_attributes(c_, rootOf(c_, 0), XCB_CW_EVENT_MASK, &events);
    roundTrip(c_);
    if (pipe(stop_) != 0) throw setupError("pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~outlineDrawer() {
    (void)!::write(stop_[1], "", 1);
    thread_.join();
    xcb_ungrab_server(c_);
    xcb_disconnect(c_);
    close(stop_[0]);
    close(stop_[1]);
  }
  std::atomic<bool> grabbed{false}, letGo{false};

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 || p[1].revents != 0) return;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        uint8_t type = e->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS) {
          xcb_grab_server(c_);
          grabbed = true;
        } else if (type == XCB_BUTTON_RELEASE && grabbed) {
          xcb_ungrab_server(c_);
          letGo = true;
        }
        xcb_flush(c_);
        std::free(e);
      }
      if (xcb_connection_has_error(c_)) return;
    }
  }
  xcb_connection_t* c_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Waits for pred, checking every 2 ms, for at most limit.
bool eventually(const std::function<bool()>& pred, ms limit = waitLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(ms(2));
  }
  return true;
}

// The session dies holding button 1 while the window manager has the server
// grabbed: only the guardian's release can end the grab, so it must get
// through it, and must not wait for the grab to end before releasing.
TEST_F(GuardianFaults, ReleasesThroughAServerGrabThatTheHeldButtonKeeps) {
  xvfb server;
  // The window manager selects the root's button events, which only one
  // client may.
  observer obs(server.display(), {.cookieHex = "", .recordEvents = false});
  outlineDrawer wm(server.display());
  session s(server);
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(eventually([&] { return wm.grabbed.load(); })) << "the press never reached the window manager";

  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  EXPECT_TRUE(eventually([&] { return wm.letGo.load(); })) << "the grab never ended";
  int status = reapGuardian(g);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "guardian wait status " << status;
  // Asked only now: nobody else is served while the grab lasts.
  if (wm.letGo) {
    EXPECT_TRUE(obs.nothingHeld());
  }
}

// The server is stopped around the death for 4 s, longer than any connect
// is waited for (a swap storm, a GPU reset): once it goes on, the guardian,
// connected since the session's start, releases a modifier, a key pressed
// with the repeat member and a button, and turns the key's auto-repeat back
// on.
TEST_F(GuardianFaults, ReleasesAfterAStallLongerThanAnyConnectBound) {
  xvfb server;
  observer obs(server.display());
  session s(server);
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(s.proc.writeLine(R"({"type":"key","code":"KeyA","down":true,"repeat":true})"));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(obs.waitFor([&] {
    return obs.keyHeld(50) && obs.keyHeld(keyA) && obs.buttonHeld(1) && !obs.autoRepeats().at(keyA);
  })) << "not everything held, or KeyA's auto-repeat still on";

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  // The stall itself is what is tested: a fixed length, not a wait.
  std::this_thread::sleep_for(ms(4000));
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);

  EXPECT_TRUE(obs.waitFor([&] { return obs.nothingHeld() && obs.autoRepeats().at(keyA); }))
      << "still held, or KeyA's auto-repeat still off, after the stall";
  int status = reapGuardian(g);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "guardian wait status " << status;
}

// The server has room for the session's connection but not the guardian's:
// the guardian says so on the session's standard error, once, and the
// session goes on. Once there is room again, a death is still covered: the
// guardian connects then, as it would without a connection of its own.
TEST_F(GuardianFaults, SaysSoWhenItCannotConnectAndConnectsAtTheDeath) {
  xvfb server(xvfbOptions{.extraArgs = {"-maxclients", "64"}});
  observer obs(server.display());
  std::vector<xcb_connection_t*> fillers;
  for (;;) {
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      break;
    }
    fillers.push_back(c);
  }
  ASSERT_FALSE(fillers.empty());
  auto letOneGo = [&] {
    xcb_disconnect(fillers.back());
    fillers.pop_back();
    roundTrip(obs.connection());
  };
  letOneGo();  // for the session
  session s(server);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  pid_t g = guardianOf(s.proc.pid());
  ASSERT_GT(g, 0);
  const std::string said = "Koruyucu süreç X11 ekranına bağlanamadı: ";
  EXPECT_TRUE(eventually([&] { return s.proc.err().find(said) != std::string::npos; }))
      << "standard error: " << s.proc.err();
  ASSERT_TRUE(faults::armed(g));

  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  EXPECT_TRUE(obs.waitFor([&] { return obs.keyHeld(keyA); })) << "the session did not go on";
  letOneGo();  // for the guardian, at the death
  s.proc.sendSignal(SIGKILL);
  EXPECT_EQ(s.proc.wait(), exitStatus::signal(SIGKILL));
  EXPECT_TRUE(obs.waitFor([&] { return !obs.keyHeld(keyA); })) << "KeyA still held after the death";
  int status = reapGuardian(g);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "guardian wait status " << status;
  // Said once; and the guardian let go of standard error long before the end.
  std::string err = s.proc.err();
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  for (xcb_connection_t* c : fillers) xcb_disconnect(c);
}

// The guardian's voluntary context switches: one for each time it slept.
long sleeps(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

// Bytes the server sent to the guardian's connection that it has not read;
// nullopt where its descriptor cannot be had (pidfd_getfd is Linux 5.6).
std::optional<int> unreadByGuardian(pid_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  std::optional<int> unread;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) continue;
    int fd = static_cast<int>(
        syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    if (fd < 0) break;
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0) unread = n;
    close(fd);
  }
  close(pidfd);
  return unread;
}

// While the session lives, the guardian sleeps through whatever the desktop
// does with its keyboard: a client remapping keys (as a keymap tool does,
// or text typed through spare keycodes) does not wake it. A change of the
// pointer map, which every client is sent, is read as it comes rather than
// left to pile up in its connection.
TEST_F(GuardianFaults, SleepsThroughKeymapChangesAndReadsPointerMapChanges) {
  xvfb server;
  observer obs(server.display());
  session s(server);
  pid_t g;
  ASSERT_TRUE(faults::readyAndArmed(s, g));
  xcb_connection_t* c = obs.connection();

  long before = sleeps(g);
  for (int i = 0; i < 500; ++i) {
    const xcb_keysym_t keysym = i % 2 ? 0x61 : 0x62;  // a, b
    xcb_change_keyboard_mapping(c, 1, 200, 1, &keysym);
    roundTrip(c);
  }
  EXPECT_LE(sleeps(g) - before, 2) << "woken by keymap changes";

  auto* current = xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr);
  ASSERT_NE(current, nullptr);
  std::vector<uint8_t> map(xcb_get_pointer_mapping_map(current),
                           xcb_get_pointer_mapping_map(current) + current->map_len);
  std::free(current);
  ASSERT_GE(map.size(), 3u);
  for (int i = 0; i < 200; ++i) {
    std::swap(map[0], map[2]);
    ASSERT_TRUE(setCoreMap(c, map));
  }
  EXPECT_TRUE(eventually([&] { return sleeps(g) > before; }))
      << "the pointer map changes never reached the guardian";
  if (!unreadByGuardian(g)) GTEST_SKIP() << "the guardian's connection cannot be looked at here";
  EXPECT_TRUE(eventually([&] { return unreadByGuardian(g) == 0; }))
      << unreadByGuardian(g).value_or(-1) << " bytes left unread";
  EXPECT_TRUE(faults::armed(g));
}

// ---------------------------------------------------------------------------

// The page the session shares with its guardian, in whole pages.
constexpr size_t pageBytes = (sizeof(heldInput) + 4095) / 4096 * 4096;

struct handTyped {
  const char* name;
  // Redirections for descriptors 3 and 4, in sh syntax; {empty} and {page}
  // stand for an empty file and a file of the page's size.
  std::string redirections;
};
void PrintTo(const handTyped& c, std::ostream* os) { *os << c.name; }

const handTyped handTypedForms[] = {
    {"NoDescriptors", ""},
    {"EmptyFileOnFour", "3<&0 4<{empty}"},
    {"DevZeroOnThree", "3</dev/zero 4<{page}"},
    {"PipeAndAPlainFile", "3<&0 4<{page}"},
    {"WriteEndOnThree", "3>&1 4<{page}"},
};

class HandTyped : public GuardianFaults, public ::testing::WithParamInterface<handTyped> {};

// Without the descriptors a session gives, the guardian's form is just
// another two-argument form: the no-permission status line and exit 1, at
// once, touching nothing.
TEST_P(HandTyped, IsRefusedAsAnyOtherTwoArgumentForm) {
  xvfb server;
  observer obs(server.display());
  tempDir dir;
  std::string empty = dir.write("empty", "");
  std::string page = dir.write("page", std::string(pageBytes, '\0'));
  std::string redirections = GetParam().redirections;
  for (auto [mark, path] : {std::pair{"{empty}", empty}, std::pair{"{page}", page}})
    if (size_t at = redirections.find(mark); at != std::string::npos)
      redirections.replace(at, std::string(mark).size(), path);
  process p("/bin/sh", {"-c", "exec \"$0\" --guardian \"$1\" " + redirections, xinjectBinary(),
                        server.display()},
            baseEnvironment(server.display(), dir.path()));
  EXPECT_EQ(p.statusLine(), "{\"error\":\"" + std::string(noPermissionMessage) + "\",\"ready\":false}");
  EXPECT_EQ(p.wait(), exitStatus::code(1));
  EXPECT_EQ(p.err(), "");
  EXPECT_TRUE(obs.nothingHeld());
}

INSTANTIATE_TEST_SUITE_P(Faults, HandTyped, ::testing::ValuesIn(handTypedForms),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

// Sessions that end normally one after another (in lanes, each on a server
// of its own) while a busy loop runs on each core: the session reaps its
// guardian before it exits, every time (a guardian it left would be ours, as
// the subreaper, afterwards).
TEST_F(GuardianFaults, ReapedAfterEveryNormalEndUnderLoad) {
  // What this measures is the reaping against its time bound on a loaded
  // machine; a sanitizer build's guardian takes several times as long just
  // to start, which says nothing about the program as shipped.
  if (sanitized) GTEST_SKIP() << "a timing bound under load: not meaningful with the sanitizers";
  // In lanes side by side, each on a server of its own.
  constexpr int sessions = 200, lanes = 8;
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i)
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  std::atomic<int> left = 0, ended = 0;
  sideBySide(lanes, [&](int lane) {
    xvfb server;
    observer obs(server.display());
    for (int i = lane; i < sessions; i += lanes) {
      session s(server);
      if (!s.ready()) {
        ADD_FAILURE() << "session " << i << ": " << s.proc.err();
        break;
      }
      pid_t g = guardianOf(s.proc.pid());
      s.proc.closeStdin();
      if (s.proc.wait(ms(30000)) == exitStatus::code(0)) ++ended;
      if (g > 0 && faults::exists(g)) {
        ++left;
        reapGuardian(g);
      }
    }
  });
  stop = true;
  for (auto& t : busy) t.join();
  std::cout << left << " of " << sessions << " guardians left unreaped under load\n";
  EXPECT_EQ(ended, sessions);
  EXPECT_EQ(left, 0) << "of " << sessions;
}

}  // namespace
