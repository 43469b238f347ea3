// A withdrawal ends the session however briefly it lasts: the permission file
// deleted, renamed away or written to and put right again before the next
// check could see it. Replacing the file by a new empty one in a single
// rename, or changing its attributes, is not a withdrawal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50;
constexpr int16_t targetX = 321, targetY = 234;

void createExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

struct briefChange {
  const char* name;
  // Changes the file and leaves it qualifying again, all within microseconds.
  void (*change)(const std::string& path);
  bool withdraws;
};
void PrintTo(const briefChange& c, std::ostream* os) { *os << c.name; }

const briefChange changes[] = {
    {"DeletedAndCreatedAgain",
     [](const std::string& p) {
       ASSERT_EQ(::unlink(p.c_str()), 0);
       createExclusive(p);
     },
     true},
    {"RenamedAwayAndBack",
     [](const std::string& p) {
       std::string away = p + ".away";
       ASSERT_EQ(::rename(p.c_str(), away.c_str()), 0);
       ASSERT_EQ(::rename(away.c_str(), p.c_str()), 0);
     },
     true},
    {"RenamedAwayAndCreatedAgain",
     [](const std::string& p) {
       ASSERT_EQ(::rename(p.c_str(), (p + ".away").c_str()), 0);
       createExclusive(p);
     },
     true},
    {"WrittenToAndTruncated",
     [](const std::string& p) {
       int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       EXPECT_EQ(::write(fd, "x", 1), 1);
       EXPECT_EQ(::ftruncate(fd, 0), 0);
       ::close(fd);
     },
     true},
    // A new grant put in place atomically: the path never stops qualifying.
    {"ReplacedByRenameOfEmptyFile",
     [](const std::string& p) {
       std::string next = p + ".next";
       createExclusive(next);
       ASSERT_EQ(::rename(next.c_str(), p.c_str()), 0);
     },
     false},
    {"ModeAndTimesChanged",
     [](const std::string& p) {
       ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
       ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0);
     },
     false},
};

class BriefChange : public sharedDisplay, public ::testing::WithParamInterface<briefChange> {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

bool targetMoveSeen(observer& obs) {
  for (const inputEvent& e : obs.events())
    if (e == motion(targetX, targetY)) return true;
  return false;
}

// A session holding ShiftLeft; the change; then a move. A withdrawal ends the
// session (status 0, Shift released) and the move is never applied; anything
// else leaves the session running and applies the move.
TEST_P(BriefChange, WithdrawsOnlyWhenThePathStoppedQualifying) {
  const briefChange& c = GetParam();
  constexpr int runs = 20;
  int wrong = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    obs_->resetInput();
    session s(*server_);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
    ASSERT_TRUE(barrier(s.proc, *obs_));
    ASSERT_TRUE(obs_->keyHeld(shiftLeft));
    obs_->clearEvents();

    c.change(s.perm.path());
    // Fails once the session has gone, which is what a withdrawal should do.
    (void)s.proc.writeLine(moveLine(targetX, targetY));

    if (c.withdraws) {
      ASSERT_TRUE(obs_->waitFor([&] { return !s.proc.running() || targetMoveSeen(*obs_); }));
      if (targetMoveSeen(*obs_)) {
        ++wrong;
        s.perm.remove();
      }
      EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
      // The session's last act was a round trip: what it sent is delivered.
      EXPECT_TRUE(obs_->nothingHeld());
      EXPECT_FALSE(targetMoveSeen(*obs_));
    } else {
      EXPECT_TRUE(obs_->waitForEvent(motion(targetX, targetY)));
      if (!s.proc.running()) ++wrong;
      EXPECT_TRUE(obs_->keyHeld(shiftLeft));
      s.perm.remove();
      EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
      EXPECT_TRUE(obs_->nothingHeld());
    }
    EXPECT_EQ(s.proc.err(), "");
  }
  EXPECT_EQ(wrong, 0) << "of " << runs << " runs";
}

INSTANTIATE_TEST_SUITE_P(Faults, BriefChange, ::testing::ValuesIn(changes),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
