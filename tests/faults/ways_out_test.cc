// Every way a session can end lets go of everything it holds, and nothing
// written after the permission went is ever applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "harness.h"

using namespace harness;
using faults::child;
using faults::childOptions;
using faults::sessionRun;
using faults::stdinKind;

namespace {

// What a session holds when it is ended: the three left modifiers, two
// letters, and all five buttons (index 3 and 4 are X buttons 8 and 9).
const std::vector<std::pair<const char*, uint8_t>> heldKeyCodes = {
    {"ShiftLeft", 50}, {"ControlLeft", 37}, {"AltLeft", 64}, {"KeyA", 38}, {"KeyZ", 52}};
const std::vector<uint8_t> heldXButtons = {1, 2, 3, 8, 9};
constexpr uint8_t keyB = 56;

class SharedServer : public sharedDisplay {
 protected:
  void SetUp() override { obs_->resetInput(); }

};

void pressEverything(child& proc) {
  for (auto& [code, x] : heldKeyCodes) ASSERT_TRUE(proc.writeLine(keyLine(code, true)));
  for (int index = 0; index < 5; ++index) ASSERT_TRUE(proc.writeLine(buttonLine(index, true)));
}

bool everythingHeld(observer& obs) {
  std::vector<uint8_t> keys = obs.heldKeys(), buttons = obs.heldButtons();
  for (auto& [code, x] : heldKeyCodes)
    if (std::find(keys.begin(), keys.end(), x) == keys.end()) return false;
  return buttons == heldXButtons;
}

// ---------------------------------------------------------------------------

struct wayOut {
  const char* name;
  stdinKind in;
  // Ends the session (or, for the release event, empties it and then ends it).
  std::function<void(sessionRun&, observer&)> end;
  bool errorLine = false;    // one line of the session's own on standard error
  uint8_t lastPressed = 0;   // a key pressed by the ending itself: must be seen
                             // pressed and then released
  uint8_t neverPressed = 0;  // a key written after the end: must never arrive
};

void PrintTo(const wayOut& w, std::ostream* os) { *os << w.name; }

// The withdrawals write nothing afterwards, so only the ticker can notice them.
const wayOut waysOut[] = {
    {"EndOfInput", stdinKind::pipe, [](sessionRun& r, observer&) { r.proc.closeStdin(); }},
    {"EndOfInputAfterUnterminatedPress", stdinKind::pipe,
     [](sessionRun& r, observer&) {
       // The last piece, without its "\n", is still applied before the
       // teardown lets go of it.
       ASSERT_TRUE(r.proc.write(keyLine("KeyB", true)));
       r.proc.closeStdin();
     },
     false, keyB},
    {"ReadError", stdinKind::socket,
     [](sessionRun& r, observer&) {
       ASSERT_TRUE(r.proc.write(keyLine("KeyB", true)));
       r.proc.resetStdin();
     },
     true, keyB},
    {"TooLongLine", stdinKind::pipe,
     [](sessionRun& r, observer&) {
       ASSERT_TRUE(r.proc.write(std::string(5000, 'x') + "\n" + keyLine("KeyB", true) + "\n"));
     },
     true, 0, keyB},
    {"PermissionDeleted", stdinKind::pipe,
     [](sessionRun& r, observer&) { r.perm.remove(); }},
    {"PermissionWrittenTo", stdinKind::pipe,
     [](sessionRun& r, observer&) { r.perm.writeByte(); }},
    {"PermissionReplacedBySymlink", stdinKind::pipe,
     [](sessionRun& r, observer&) { r.perm.replaceBySymlink(); }},
    {"PermissionReplacedByDirectory", stdinKind::pipe,
     [](sessionRun& r, observer&) { r.perm.makeDirectory(); }},
    {"PermissionReplacedByFifo", stdinKind::pipe,
     [](sessionRun& r, observer&) {
       r.perm.remove();
       ASSERT_EQ(::mkfifo(r.perm.path().c_str(), 0600), 0);
     }},
    {"Sigint", stdinKind::pipe, [](sessionRun& r, observer&) { r.proc.sendSignal(SIGINT); }},
    {"Sigterm", stdinKind::pipe, [](sessionRun& r, observer&) { r.proc.sendSignal(SIGTERM); }},
    {"ReleaseEventThenEndOfInput", stdinKind::pipe,
     [](sessionRun& r, observer& obs) {
       ASSERT_TRUE(r.proc.writeLine(releaseLine()));
       ASSERT_TRUE(obs.waitFor([&] { return obs.nothingHeld(); })) << "release event left input held";
       EXPECT_TRUE(r.proc.running());
       // The session goes on: it still injects, and still lets go at the end.
       ASSERT_TRUE(r.proc.writeLine(keyLine("KeyB", true)));
       ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(keyB); }));
       r.proc.closeStdin();
     },
     false, keyB},
};

class WaysOut : public SharedServer, public ::testing::WithParamInterface<wayOut> {};

TEST_P(WaysOut, ReleaseEverythingAndExitZero) {
  const wayOut& w = GetParam();
  sessionRun r(server_->display(), childOptions{w.in});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}") << r.proc.err();
  pressEverything(r.proc);
  ASSERT_TRUE(obs_->waitFor([&] { return everythingHeld(*obs_); }))
      << "keys " << ::testing::PrintToString(obs_->heldKeys()) << " buttons "
      << ::testing::PrintToString(obs_->heldButtons());
  obs_->clearEvents();

  w.end(r, *obs_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
  // The session's last act is a round trip to the server: by now the server
  // has processed every release it was going to get.
  EXPECT_THAT(obs_->heldKeys(), ::testing::IsEmpty());
  EXPECT_THAT(obs_->heldButtons(), ::testing::IsEmpty());
  // The core state too: no Shift, Control or Mod1 in effect, no button.
  EXPECT_EQ(obs_->pointerMask(), 0);

  std::vector<inputEvent> got = obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS,
                                                XCB_BUTTON_RELEASE});
  for (auto& [code, x] : heldKeyCodes) EXPECT_THAT(got, ::testing::Contains(keyRelease(x)));
  for (uint8_t b : heldXButtons) EXPECT_THAT(got, ::testing::Contains(buttonRelease(b)));
  if (w.lastPressed) {
    EXPECT_THAT(got, ::testing::Contains(keyPress(w.lastPressed)));
    EXPECT_THAT(got, ::testing::Contains(keyRelease(w.lastPressed)));
  }
  if (w.neverPressed) {
    EXPECT_THAT(got, ::testing::Not(::testing::Contains(keyPress(w.neverPressed))));
  }

  EXPECT_EQ(r.proc.out(), "{\"ready\":true}\n");
  const std::string& err = r.proc.err();
  if (w.errorLine) {
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n') << err;
  } else {
    EXPECT_EQ(err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WaysOut, ::testing::ValuesIn(waysOut),
                         [](const auto& p) { return std::string(p.param.name); });

// The read error is reported as one, not taken for an end of input.
TEST_F(SharedServer, ReadErrorIsReportedWithItsCause) {
  sessionRun r(server_->display(), childOptions{stdinKind::socket});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  r.proc.resetStdin();
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
  EXPECT_THAT(r.proc.err(), ::testing::HasSubstr(std::strerror(ECONNRESET)));
}

// ---------------------------------------------------------------------------
// Input after withdrawal

struct withdrawal {
  const char* name;
  void (*withdraw)(permissionFile&);
};
void PrintTo(const withdrawal& w, std::ostream* os) { *os << w.name; }

const withdrawal withdrawals[] = {
    {"Deleted", [](permissionFile& p) { p.remove(); }},
    {"WrittenTo", [](permissionFile& p) { p.writeByte(); }},
    {"ReplacedBySymlink", [](permissionFile& p) { p.replaceBySymlink(); }},
};

class AfterWithdrawal : public SharedServer, public ::testing::WithParamInterface<withdrawal> {};

// Lines that follow the withdrawal at once, before the next tick can notice
// it, must be stopped by the check before each event. A race, so it is run
// a number of times, with the lines sent in one burst and one at a time.
TEST_P(AfterWithdrawal, LinesWrittenAfterwardsAreNeverApplied) {
  std::string burst;
  for (int i = 0; i < 50; ++i)
    burst += keyLine("KeyQ", true) + "\n" + buttonLine(0, true) + "\n" +
             moveLine(300 + i, 300) + "\n" + wheelLine(0, 40) + "\n";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    obs_->resetInput();
    sessionRun r(server_->display());
    ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
    ASSERT_TRUE(faults::barrier(r.proc, *obs_));
    obs_->clearEvents();

    GetParam().withdraw(r.perm);
    if (round % 2 == 0) {
      r.proc.write(burst);  // fails once the session has gone: fine
    } else {
      for (int i = 0; i < 20; ++i) r.proc.writeLine(keyLine("KeyQ", true));
    }
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
    // A round trip first: whatever the server delivered before it is then
    // in the observer's queue.
    EXPECT_TRUE(obs_->nothingHeld());
    EXPECT_THAT(obs_->events(), ::testing::IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, AfterWithdrawal, ::testing::ValuesIn(withdrawals),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
