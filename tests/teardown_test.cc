// What a session applies before it ends: lines at the line limit, the last
// line without its "\n", the lines before a too-long one, and standard input
// that cannot be watched (a regular file, /dev/null) read to its end. How a
// session ends, every way out with input held, is
// tests/faults/ways_out_test.cc (see tests/README.md).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t keyB = 56;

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

  std::unique_ptr<session> s_;
};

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
