// How a session ends. Every way out is a row of the waysOut table below,
// run with everything held: each held key and button released once, exit
// status, standard error. Then withdrawal in the circumstances that make it
// hard to notice: while idle, under a stream of input, with lines written
// right after it (never applied), undone at once; and changes that are no
// withdrawal. A new way out is a new row of the table.
// What the session applies just before it ends (the line limit, the last
// unterminated line, input from a file) is tests/teardown_test.cc.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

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

void pressEverything(process& proc) {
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
  std::function<void(session&, observer&)> end;
  bool errorLine = false;   // one line of the session's own on standard error
  uint8_t lastPressed = 0;  // a key pressed by the ending itself: it must be seen
                            // pressed and then released, and no other key pressed
};

void PrintTo(const wayOut& w, std::ostream* os) { *os << w.name; }

// A valid key press for KeyB, padded with an ignored member to well over the
// line limit.
std::string longKeyLine() {
  std::string line = keyLine("KeyB", true);
  return line.substr(0, line.size() - 1) + ",\"pad\":\"" + std::string(10000, 'p') + "\"}";
}

// The withdrawals write nothing afterwards, so only the ticker can notice them.
const wayOut waysOut[] = {
    {"EndOfInput", stdinKind::pipe, [](session& r, observer&) { r.proc.closeStdin(); }},
    {"EndOfInputAfterUnterminatedPress", stdinKind::pipe,
     [](session& r, observer&) {
       // The last piece, without its "\n", is still applied before the
       // teardown lets go of it.
       ASSERT_TRUE(r.proc.write(keyLine("KeyB", true)));
       r.proc.closeStdin();
     },
     false, keyB},
    {"ReadError", stdinKind::socket,
     [](session& r, observer&) {
       ASSERT_TRUE(r.proc.write(keyLine("KeyB", true)));
       r.proc.resetStdin();
     },
     true, keyB},
    // Too long lines: 4096 bytes is one over the limit, with or without its
    // "\n"; nothing after a too long line is applied, nor the line itself
    // when it is a valid event.
    {"LineOf4096Bytes", stdinKind::pipe,
     [](session& r, observer&) { ASSERT_TRUE(r.proc.writeLine(std::string(4096, 'x'))); },
     true},
    {"UnterminatedLineOf4096Bytes", stdinKind::pipe,
     [](session& r, observer&) { ASSERT_TRUE(r.proc.write(std::string(4096, 'x'))); }, true},
    {"TooLongLineThenAPress", stdinKind::pipe,
     [](session& r, observer&) {
       ASSERT_TRUE(r.proc.write(std::string(5000, 'x') + "\n" + keyLine("KeyB", true) + "\n"));
     },
     true},
    {"TooLongEventLine", stdinKind::pipe,
     [](session& r, observer&) { ASSERT_TRUE(r.proc.writeLine(longKeyLine())); }, true},
    {"PermissionDeleted", stdinKind::pipe,
     [](session& r, observer&) { r.perm.remove(); }},
    {"PermissionWrittenTo", stdinKind::pipe,
     [](session& r, observer&) { r.perm.writeByte(); }},
    {"PermissionReplacedBySymlink", stdinKind::pipe,
     [](session& r, observer&) { r.perm.replaceBySymlink(); }},
    {"PermissionReplacedByDirectory", stdinKind::pipe,
     [](session& r, observer&) { r.perm.makeDirectory(); }},
    {"PermissionReplacedByFifo", stdinKind::pipe,
     [](session& r, observer&) {
       r.perm.remove();
       ASSERT_EQ(::mkfifo(r.perm.path().c_str(), 0600), 0);
     }},
    {"Sigint", stdinKind::pipe, [](session& r, observer&) { r.proc.sendSignal(SIGINT); }},
    {"Sigterm", stdinKind::pipe, [](session& r, observer&) { r.proc.sendSignal(SIGTERM); }},
    {"ReleaseEventThenEndOfInput", stdinKind::pipe,
     [](session& r, observer& obs) {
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
  session r(server_->display(), {}, {.in = w.in, .writeTimeout = waitLimit});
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

  // Each held key and button released once, and nothing pressed but the
  // ending's own key.
  std::vector<inputEvent> presses, releases;
  for (auto& [code, x] : heldKeyCodes) releases.push_back(keyRelease(x));
  for (uint8_t b : heldXButtons) releases.push_back(buttonRelease(b));
  if (w.lastPressed) {
    presses.push_back(keyPress(w.lastPressed));
    releases.push_back(keyRelease(w.lastPressed));
  }
  EXPECT_THAT(obs_->eventsOf({XCB_KEY_PRESS, XCB_BUTTON_PRESS}),
              ::testing::UnorderedElementsAreArray(presses));
  EXPECT_THAT(obs_->eventsOf({XCB_KEY_RELEASE, XCB_BUTTON_RELEASE}),
              ::testing::UnorderedElementsAreArray(releases));

  EXPECT_EQ(r.proc.out(), "{\"ready\":true}\n");
  if (w.errorLine) {
    EXPECT_THAT(r.proc.err(), ::testing::MatchesRegex("[^\n]+\n")) << "want exactly one line";
  } else {
    EXPECT_EQ(r.proc.err(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, WaysOut, ::testing::ValuesIn(waysOut),
                         [](const auto& p) { return std::string(p.param.name); });

// The checks above mean something only because the server does not let go
// of what an XTEST client pressed when that client disconnects.
TEST_F(SharedServer, ServerKeepsInputOfAClientThatLeaves) {
  constexpr uint8_t keyC = 54, back = 8;
  xcb_connection_t* c = connectDisplay(server_->display());
  xcb_test_fake_input(c, XCB_KEY_PRESS, keyC, 0, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, back, 0, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  EXPECT_TRUE(obs_->keyHeld(keyC));
  EXPECT_TRUE(obs_->buttonHeld(back));
  obs_->resetInput();
}

// The read error is reported as one, not taken for an end of input.
TEST_F(SharedServer, ReadErrorIsReportedWithItsCause) {
  session r(server_->display(), {}, {.in = stdinKind::socket, .writeTimeout = waitLimit});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  r.proc.resetStdin();
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
  EXPECT_THAT(r.proc.err(), ::testing::HasSubstr(std::strerror(ECONNRESET)));
}

// ---------------------------------------------------------------------------
// Withdrawal while idle and under a stream of input

class SessionEnd : public SharedServer {
 protected:
  void SetUp() override {
    SharedServer::SetUp();
    // Blocking writes (no writeTimeout): the stream below is written from a
    // thread of its own.
    s_ = std::make_unique<session>(*server_);
    ASSERT_TRUE(s_->ready()) << s_->status.value_or("(no status line)") << s_->proc.err();
  }

  std::unique_ptr<session> s_;
};

// The permission is checked while no input arrives at all.
TEST_F(SessionEnd, IdleSessionNoticesWithdrawal) {
  s_->perm.remove();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_EQ(s_->proc.err(), "");
}

// A steady stream of input does not keep the session from noticing the
// withdrawal, and what is held at that moment is released.
TEST_F(SessionEnd, WithdrawalNoticedWhileInputFlows) {
  constexpr uint8_t shiftLeft = 50, keyA = 38, primary = 1, back = 8;
  for (const auto& l : {keyLine("ShiftLeft", true), keyLine("KeyA", true), buttonLine(0, true),
                        buttonLine(3, true)})
    ASSERT_TRUE(s_->proc.writeLine(l));
  ASSERT_TRUE(obs_->waitFor([&] {
    return obs_->keyHeld(shiftLeft) && obs_->keyHeld(keyA) && obs_->buttonHeld(primary) &&
           obs_->buttonHeld(back);
  })) << "the presses never arrived";
  std::thread writer([&] {
    // Until the session is gone and the pipe breaks.
    for (int i = 0; s_->proc.writeLine(moveLine(200 + i % 100, 300)); ++i) {
    }
  });
  std::this_thread::sleep_for(ms(50));
  s_->perm.remove();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  writer.join();
  EXPECT_TRUE(obs_->nothingHeld());
}

// ---------------------------------------------------------------------------
// Input after withdrawal

struct withdrawal {
  const char* name;
  void (*withdraw)(permissionFile&);
};
void PrintTo(const withdrawal& w, std::ostream* os) { *os << w.name; }

void createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

const withdrawal withdrawals[] = {
    {"Deleted", [](permissionFile& p) { p.remove(); }},
    {"WrittenTo", [](permissionFile& p) { p.writeByte(); }},
    {"ReplacedBySymlink", [](permissionFile& p) { p.replaceBySymlink(); }},
    // Withdrawals undone at once: the path qualifies again microseconds
    // later, long before the next check could see anything.
    {"DeletedAndCreatedAgain",
     [](permissionFile& p) {
       ASSERT_EQ(::unlink(p.path().c_str()), 0);
       createExclusive(p.path());
     }},
    {"RenamedAwayAndBack",
     [](permissionFile& p) {
       std::string away = p.path() + ".away";
       ASSERT_EQ(::rename(p.path().c_str(), away.c_str()), 0);
       ASSERT_EQ(::rename(away.c_str(), p.path().c_str()), 0);
     }},
    {"RenamedAwayAndCreatedAgain",
     [](permissionFile& p) {
       ASSERT_EQ(::rename(p.path().c_str(), (p.path() + ".away").c_str()), 0);
       createExclusive(p.path());
     }},
    {"WrittenToAndTruncated",
     [](permissionFile& p) {
       int fd = ::open(p.path().c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::write(fd, "x", 1), 1);
       EXPECT_EQ(::ftruncate(fd, 0), 0);
       ::close(fd);
     }},
};

class AfterWithdrawal : public SharedServer, public ::testing::WithParamInterface<withdrawal> {};

// Lines that follow the withdrawal at once, before the next tick can notice
// it, must be stopped: by the check before each event, and, for a
// withdrawal undone at once, by what the kernel reported in between. A race, so it is run
// a number of times, with the lines sent in one burst and one at a time, and
// with nothing held at the withdrawal or with a key and a button held, whose
// releases are then the only events the session may cause.
TEST_P(AfterWithdrawal, LinesWrittenAfterwardsAreNeverApplied) {
  constexpr uint8_t shiftLeft = 50, back = 8;
  std::string burst;
  for (int i = 0; i < 50; ++i)
    burst += keyLine("KeyQ", true) + "\n" + buttonLine(0, true) + "\n" +
             moveLine(300 + i, 300) + "\n" + wheelLine(0, 40) + "\n";
  for (int round = 0; round < 12; ++round) {
    const bool inOneBurst = round % 2 == 0, holding = round % 4 >= 2;
    SCOPED_TRACE("round " + std::to_string(round) + (inOneBurst ? ", one burst" : ", line by line") +
                 (holding ? ", input held" : ", nothing held"));
    obs_->resetInput();
    session r(server_->display(), {}, {.writeTimeout = waitLimit});
    ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
    if (holding) {
      ASSERT_TRUE(r.proc.writeLine(keyLine("ShiftLeft", true)));
      ASSERT_TRUE(r.proc.writeLine(buttonLine(3, true)));
      ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(shiftLeft) && obs_->buttonHeld(back); }));
    } else {
      ASSERT_TRUE(barrier(r.proc, *obs_));
    }
    obs_->clearEvents();

    GetParam().withdraw(r.perm);
    if (inOneBurst) {
      r.proc.write(burst);  // fails once the session has gone: fine
    } else {
      for (int i = 0; i < 20; ++i) r.proc.writeLine(keyLine("KeyQ", true));
    }
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
    EXPECT_EQ(r.proc.err(), "");
    // A round trip first: whatever the server delivered before it is then
    // in the observer's queue.
    EXPECT_TRUE(obs_->nothingHeld());
    if (holding) {
      EXPECT_THAT(obs_->events(), ::testing::UnorderedElementsAre(keyRelease(shiftLeft),
                                                                  buttonRelease(back)));
    } else {
      EXPECT_THAT(obs_->events(), ::testing::IsEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, AfterWithdrawal, ::testing::ValuesIn(withdrawals),
                         [](const auto& p) { return std::string(p.param.name); });

// Something that does not qualify, renamed over the path and replaced by an
// empty file a millisecond later, while the session is idle and holds a key:
// the kernel reports the first rename at once, and the look must come then,
// not at the next tick, when the path qualifies again.
struct undoneReplacement {
  const char* name;
  void (*makeNonQualifying)(const std::string& at, const std::string& beside);
};
void PrintTo(const undoneReplacement& u, std::ostream* os) { *os << u.name; }

const undoneReplacement undoneReplacements[] = {
    {"NonEmptyFileThenEmptyFile",
     [](const std::string& at, const std::string&) {
       int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
       ASSERT_GE(fd, 0) << at;
       EXPECT_EQ(::write(fd, "x", 1), 1);
       ::close(fd);
     }},
    {"SymlinkThenEmptyFile",
     [](const std::string& at, const std::string& beside) {
       createExclusive(beside);
       ASSERT_EQ(::symlink(beside.c_str(), at.c_str()), 0);
     }},
};

class ReplacementUndone : public SharedServer,
                          public ::testing::WithParamInterface<undoneReplacement> {};

TEST_P(ReplacementUndone, WithinAMillisecondEndsTheSession) {
  constexpr uint8_t keyA = 38;
  // Before looks came at once, 17 of 20 such sessions went on.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    obs_->resetInput();
    session r(server_->display(), {}, {.writeTimeout = waitLimit});
    ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
    ASSERT_TRUE(r.proc.writeLine(keyLine("KeyA", true)));
    ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));
    std::string bad = r.perm.path() + ".bad", empty = r.perm.path() + ".empty";
    GetParam().makeNonQualifying(bad, r.perm.path() + ".target");
    createExclusive(empty);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::rename(bad.c_str(), r.perm.path().c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::rename(empty.c_str(), r.perm.path().c_str()), 0);
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
    EXPECT_EQ(r.proc.err(), "");
    EXPECT_TRUE(obs_->nothingHeld());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReplacementUndone, ::testing::ValuesIn(undoneReplacements),
                         [](const auto& p) { return std::string(p.param.name); });

// Changes that leave the path qualifying throughout are no withdrawal: a new
// grant put in place by one rename, and new attributes. The session goes on
// and applies what follows.
const withdrawal notWithdrawals[] = {
    {"ReplacedByRenameOfEmptyFile",
     [](permissionFile& p) {
       std::string next = p.path() + ".next";
       createExclusive(next);
       ASSERT_EQ(::rename(next.c_str(), p.path().c_str()), 0);
     }},
    {"ModeAndTimesChanged",
     [](permissionFile& p) {
       ASSERT_EQ(::chmod(p.path().c_str(), 0400), 0);
       ASSERT_EQ(::utimensat(AT_FDCWD, p.path().c_str(), nullptr, 0), 0);
     }},
};

class NotAWithdrawal : public SharedServer, public ::testing::WithParamInterface<withdrawal> {};

TEST_P(NotAWithdrawal, SessionGoesOn) {
  constexpr uint8_t shiftLeft = 50;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    obs_->resetInput();
    session r(server_->display(), {}, {.writeTimeout = waitLimit});
    ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
    ASSERT_TRUE(r.proc.writeLine(keyLine("ShiftLeft", true)));
    ASSERT_TRUE(barrier(r.proc, *obs_));
    GetParam().withdraw(r.perm);
    ASSERT_TRUE(r.proc.writeLine(moveLine(321, 234)));
    EXPECT_TRUE(obs_->waitForEvent(motion(321, 234)));
    EXPECT_TRUE(r.proc.running());
    EXPECT_TRUE(obs_->keyHeld(shiftLeft));
    r.perm.remove();
    EXPECT_EQ(r.proc.wait(), exitStatus::code(0)) << r.proc.err();
    EXPECT_TRUE(obs_->nothingHeld());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, NotAWithdrawal, ::testing::ValuesIn(notWithdrawals),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
