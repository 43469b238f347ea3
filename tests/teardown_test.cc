// Every way a session ends, with a modifier, a letter and two buttons held:
// the process exits 0 and the server is left with nothing held.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38, keyB = 56, keyC = 54;
constexpr uint8_t primary = 1, back = 8;

// An event line padded with an ignored member to exactly n bytes.
std::string padded(const std::string& line, size_t n) {
  std::string head = line.substr(0, line.size() - 1) + ",\"pad\":\"";
  std::string tail = "\"}";
  if (head.size() + tail.size() > n) throw setupError("line too long to pad");
  return head + std::string(n - head.size() - tail.size(), 'p') + tail;
}

class SessionEnd : public sharedDisplay {
 protected:
  void SetUp() override {
    obs_->resetInput();
    s_ = std::make_unique<session>(*server_);
    ASSERT_TRUE(s_->ready()) << s_->status.value_or("(no status line)") << s_->proc.err();
  }

  // Presses ShiftLeft, KeyA, the primary button and button 8 and waits until
  // the server holds all four.
  void holdInput() {
    for (const auto& l : {keyLine("ShiftLeft", true), keyLine("KeyA", true), buttonLine(0, true),
                          buttonLine(3, true)})
      ASSERT_TRUE(s_->proc.writeLine(l));
    ASSERT_TRUE(obs_->waitFor([&] {
      return obs_->keyHeld(shiftLeft) && obs_->keyHeld(keyA) && obs_->buttonHeld(primary) &&
             obs_->buttonHeld(back);
    })) << "the presses never arrived";
  }

  // After the session's end: exit 0, the status line was the only output,
  // the server holds nothing, and the four releases were delivered.
  void expectCleanEnd(bool stderrLine) {
    EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
    EXPECT_EQ(s_->proc.out(), "{\"ready\":true}\n");
    const std::string& err = s_->proc.err();
    if (stderrLine) {
      EXPECT_THAT(err, ::testing::MatchesRegex("[^\n]+\n")) << "want exactly one line";
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(obs_->nothingHeld()) << "held keys: " << ::testing::PrintToString(obs_->heldKeys())
                                     << " held buttons: "
                                     << ::testing::PrintToString(obs_->heldButtons());
    auto evs = obs_->eventsOf({XCB_KEY_RELEASE, XCB_BUTTON_RELEASE});
    EXPECT_THAT(evs, ::testing::UnorderedElementsAre(keyRelease(shiftLeft), keyRelease(keyA),
                                                     buttonRelease(primary), buttonRelease(back)));
  }

  std::unique_ptr<session> s_;
};

// The check above means something only because the server does not let go
// of what an XTEST client pressed when that client disconnects.
TEST_F(SessionEnd, ServerKeepsInputOfAClientThatLeaves) {
  s_->proc.closeStdin();
  s_->proc.wait();
  xcb_connection_t* c = connectDisplay(server_->display());
  xcb_test_fake_input(c, XCB_KEY_PRESS, keyC, 0, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, back, 0, XCB_NONE, 0, 0, 0);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  EXPECT_TRUE(obs_->keyHeld(keyC));
  EXPECT_TRUE(obs_->buttonHeld(back));
}

struct endCase {
  const char* name;
  std::function<void(session&)> end;
  bool stderrLine = false;
};
void PrintTo(const endCase& c, std::ostream* os) { *os << c.name; }

class SessionEndWays : public SessionEnd, public ::testing::WithParamInterface<endCase> {};

TEST_P(SessionEndWays, ReleasesEverythingAndExitsZero) {
  holdInput();
  obs_->clearEvents();
  GetParam().end(*s_);
  expectCleanEnd(GetParam().stderrLine);
}

const endCase endCases[] = {
    {"EndOfInput", [](session& s) { s.proc.closeStdin(); }},
    {"LineOf4096Bytes", [](session& s) { s.proc.writeLine(std::string(4096, 'x')); }, true},
    {"UnterminatedLineOf4096Bytes", [](session& s) { s.proc.write(std::string(4096, 'x')); }, true},
    {"LongerEventLine",
     [](session& s) { s.proc.writeLine(padded(keyLine("KeyB", true), 10000)); }, true},
    {"PermissionDeleted", [](session& s) { s.perm.remove(); }},
    {"PermissionGetsAByte", [](session& s) { s.perm.writeByte(); }},
    {"PermissionReplacedBySymlink", [](session& s) { s.perm.replaceBySymlink(); }},
    {"PermissionReplacedByDirectory", [](session& s) { s.perm.makeDirectory(); }},
    {"Sigint", [](session& s) { s.proc.sendSignal(SIGINT); }},
    {"Sigterm", [](session& s) { s.proc.sendSignal(SIGTERM); }},
};
INSTANTIATE_TEST_SUITE_P(Way, SessionEndWays, ::testing::ValuesIn(endCases),
                         [](const auto& p) { return std::string(p.param.name); });

// An event that arrives after the permission is withdrawn is never applied,
// whether the withdrawal is noticed at a tick or at that event.
TEST_F(SessionEnd, EventAfterWithdrawalIsNotApplied) {
  holdInput();
  obs_->clearEvents();
  s_->perm.remove();
  s_->proc.writeLine(keyLine("KeyB", true));
  s_->proc.writeLine(buttonLine(2, true));
  expectCleanEnd(false);
  EXPECT_THAT(obs_->events(), ::testing::Not(::testing::Contains(keyPress(keyB))));
  EXPECT_THAT(obs_->events(), ::testing::Not(::testing::Contains(buttonPress(3))));
}

// The permission is checked while no input arrives at all.
TEST_F(SessionEnd, IdleSessionNoticesWithdrawal) {
  s_->perm.remove();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_EQ(s_->proc.err(), "");
}

TEST_F(SessionEnd, LineOf4095BytesIsDecoded) {
  obs_->clearEvents();
  std::string line = padded(keyLine("KeyB", true), 4095);
  ASSERT_EQ(line.size(), 4095u);
  s_->proc.writeLine(line);
  EXPECT_TRUE(obs_->waitForEvent(keyPress(keyB)));
  // With "\r\n" the "\r" is dropped; 4094 bytes and the "\r" still fit.
  s_->proc.writeLine(padded(keyLine("KeyB", false), 4094) + "\r");
  EXPECT_TRUE(obs_->waitForEvent(keyRelease(keyB)));
  s_->proc.closeStdin();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_EQ(s_->proc.err(), "");
  EXPECT_TRUE(obs_->nothingHeld());
}

TEST_F(SessionEnd, UnterminatedLastLineOf4095BytesIsDecoded) {
  obs_->clearEvents();
  s_->proc.write(padded(keyLine("KeyB", true), 4095));
  s_->proc.closeStdin();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_EQ(s_->proc.err(), "");
  // Its round trip also brings in every event the session caused.
  EXPECT_TRUE(obs_->nothingHeld());
  // Pressed by the last line, released by the teardown.
  EXPECT_EQ(obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE}),
            (std::vector<inputEvent>{keyPress(keyB), keyRelease(keyB)}));
}

TEST_F(SessionEnd, LinesBeforeATooLongLineAreAppliedNothingAfter) {
  obs_->clearEvents();
  std::string input = keyLine("KeyB", true) + "\n" + std::string(5000, ' ') + "\n" +
                      keyLine("KeyC", true) + "\n";
  s_->proc.write(input);
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_THAT(s_->proc.err(), ::testing::MatchesRegex("[^\n]+\n"));
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_EQ(obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE}),
            (std::vector<inputEvent>{keyPress(keyB), keyRelease(keyB)}));
}

// A steady stream of input does not keep the session from noticing the
// withdrawal, and what is held at that moment is released.
TEST_F(SessionEnd, WithdrawalNoticedWhileInputFlows) {
  holdInput();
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

}  // namespace

namespace {

// Standard input that cannot be watched for readiness (a regular file, as
// when a controller replays a recorded session, or /dev/null) is read all
// the same, and its end ends the session with everything released.
TEST_F(SessionEnd, InputFromARegularFileOrDevNull) {
  tempDir dir;
  permissionFile perm(dir);
  perm.create();
  std::string lines = dir.write("lines", moveLine(321, 123) + "\n" + keyLine("ShiftLeft", true) +
                                             "\n" + buttonLine(0, true) + "\n");
  for (const std::string& in : {lines, std::string("/dev/null")}) {
    SCOPED_TRACE(in);
    obs_->resetInput();
    obs_->clearEvents();
    std::string out;
    exitStatus st = run({"/bin/sh", "-c", "exec \"$0\" \"$1\" < \"$2\"", xinjectBinary(),
                         perm.path(), in},
                        baseEnvironment(server_->display(), dir.path()), waitLimit, &out);
    EXPECT_EQ(st, exitStatus::code(0));
    EXPECT_EQ(out, "{\"ready\":true}\n");
    EXPECT_TRUE(obs_->nothingHeld());
    if (in == lines) {
      EXPECT_TRUE(obs_->waitFor([&] { return obs_->pointer() == observer::point{321, 123}; }));
      EXPECT_EQ(obs_->eventsOf({XCB_KEY_RELEASE, XCB_BUTTON_RELEASE}).size(), 2u);
    }
  }
}

}  // namespace
