// Job control: the stop signals stop a session only after it has let go of
// everything it holds; continued, it goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38;

class StopSignals : public sharedDisplay {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

// The state letter of /proc/PID/stat: 'T' for stopped.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return '?';
  return all[close + 2];
}

// A stop signal, sent to the process group as a terminal sends it: what the
// session holds is released before it stops; continued, it goes on with
// nothing held and takes new input.
struct stopCase {
  const char* name;
  int sig;
};
void PrintTo(const stopCase& c, std::ostream* os) { *os << c.name; }
const stopCase stopCases[] = {{"Sigtstp", SIGTSTP}, {"Sigttin", SIGTTIN}, {"Sigttou", SIGTTOU}};

class Stop : public sharedDisplay, public ::testing::WithParamInterface<stopCase> {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

TEST_P(Stop, ReleasesThenStopsAndGoesOnWhenContinued) {
  session s(*server_, {}, processOptions{.ownProcessGroup = true});
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(barrier(s.proc, *obs_));
  ASSERT_TRUE(obs_->keyHeld(shiftLeft));

  ASSERT_EQ(::kill(-s.proc.pid(), GetParam().sig), 0);
  EXPECT_TRUE(obs_->waitFor([&] { return stateOf(s.proc.pid()) == 'T'; }))
      << "state " << stateOf(s.proc.pid());
  EXPECT_TRUE(obs_->nothingHeld());

  ASSERT_EQ(::kill(-s.proc.pid(), SIGCONT), 0);
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));
  // The release sent before the stop was not undone by the continuation.
  EXPECT_FALSE(obs_->keyHeld(shiftLeft));
  s.perm.remove();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_EQ(s.proc.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, Stop, ::testing::ValuesIn(stopCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Withdrawn while stopped, with a press already waiting on its input: once
// continued, the session ends without applying it.
TEST_F(StopSignals, WithdrawnWhileStoppedEndsWhenContinued) {
  session s(*server_, {}, processOptions{.ownProcessGroup = true});
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(barrier(s.proc, *obs_));
  ASSERT_EQ(::kill(-s.proc.pid(), SIGTSTP), 0);
  ASSERT_TRUE(obs_->waitFor([&] { return stateOf(s.proc.pid()) == 'T'; }));
  s.perm.remove();
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  ASSERT_EQ(::kill(-s.proc.pid(), SIGCONT), 0);
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_THAT(obs_->eventsOf({XCB_KEY_PRESS}), ::testing::IsEmpty());
}

}  // namespace
