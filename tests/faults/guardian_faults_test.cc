// The guardian in unlucky and hostile settings: a dead session whose last
// requests are still waiting in a stopped server; the guardian's form typed
// by hand, without what a session gives it; and the reaping of the guardian
// after a normal end on a machine whose every core is busy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  constexpr int runs = 50;
  xvfb server;
  observer obs(server.display());
  const std::string chunk = pressAndMoveChunk();
  int held = 0, guardianFailed = 0;
  for (int run = 0; run < runs; ++run) {
    obs.resetInput();
    session s(server);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    pid_t g = guardianOf(s.proc.pid());
    ASSERT_GT(g, 0);
    // Streaming, then the server stops: the session fills its socket to the
    // server and blocks in its flush; the writes here stop once its input
    // pipe is full too.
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
    // A guardian with nothing marked has gone before the server went on, and
    // the server may still be working through the backlog: the key may be
    // down for a moment. Held is what stays down.
    if (!obs.waitFor([&] { return !obs.keyHeld(keyA); }, ms(3000))) ++held;
  }
  std::cout << "KeyA left held in " << held << " of " << runs << " runs\n";
  EXPECT_EQ(held, 0) << "of " << runs << " runs";
  EXPECT_EQ(guardianFailed, 0) << "guardians that did not exit 0, of " << runs;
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

// Sessions that end normally one after another while a busy loop runs on
// each core: the session reaps its guardian before it exits, every time (a
// guardian it left would be ours, as the subreaper, afterwards).
TEST_F(GuardianFaults, ReapedAfterEveryNormalEndUnderLoad) {
  // What this measures is the reaping against its time bound on a loaded
  // machine; a sanitizer build's guardian takes several times as long just
  // to start, which says nothing about the program as shipped.
  if (sanitized) GTEST_SKIP() << "a timing bound under load: not meaningful with the sanitizers";
  constexpr int sessions = 200;
  xvfb server;
  observer obs(server.display());
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i)
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  int left = 0, ended = 0;
  for (int i = 0; i < sessions; ++i) {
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
  stop = true;
  for (auto& t : busy) t.join();
  std::cout << left << " of " << sessions << " guardians left unreaped under load\n";
  EXPECT_EQ(ended, sessions);
  EXPECT_EQ(left, 0) << "of " << sessions;
}

}  // namespace
