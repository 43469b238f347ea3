// How a session ends around its edges: the line limit, withdrawal while idle
// or under a stream of input, input that cannot be watched. The table of
// every way out, with input held, is tests/faults/ways_out_test.cc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38, keyB = 56;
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

  std::unique_ptr<session> s_;
};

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
