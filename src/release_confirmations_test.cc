#include "release_confirmations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Marks a, b: the confirmations that came, in order, as their names.
class ReleaseConfirmations : public ::testing::Test {
 protected:
  releaseConfirmations::slot a{0}, b{0};
  releaseConfirmations c;

  // The reply to the oldest due request comes in; returns what it confirmed.
  std::string reply() {
    std::string confirmed;
    c.arrived([&](releaseConfirmations::slot& s) { confirmed += &s == &a ? 'a' : 'b'; });
    return confirmed;
  }
};

TEST_F(ReleaseConfirmations, EachReplyConfirmsTheReleasesSentBeforeIt) {
  c.expect(10, a);
  c.expect(11, b);
  ASSERT_EQ(c.due(), 10u);
  EXPECT_EQ(reply(), "a");
  ASSERT_EQ(c.due(), 11u);
  EXPECT_EQ(reply(), "b");
  EXPECT_EQ(c.due(), std::nullopt);
}

TEST_F(ReleaseConfirmations, OneRequestConfirmsEveryReleaseInItsWrite) {
  c.expect(7, a);
  c.expect(7, b);
  c.expect(7, a);  // named twice: confirmed once
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(reply(), "ab");
  EXPECT_EQ(c.due(), std::nullopt);
}

// The fault this guards against: a key released, pressed and released again
// before the first reply; that reply must not clear the mark, since the
// second press and its release may still wait in the server.
TEST_F(ReleaseConfirmations, OnlyTheLatestReleaseOfAMarkClearsIt) {
  c.expect(20, a);
  c.expect(21, b);
  c.expect(22, a);
  EXPECT_EQ(reply(), "");   // 20: a was released again since
  EXPECT_EQ(reply(), "b");  // 21
  EXPECT_EQ(reply(), "a");  // 22
  // Released once more after its confirmation: a new one is due.
  c.expect(30, a);
  EXPECT_EQ(reply(), "a");
}

TEST_F(ReleaseConfirmations, NothingIsDueBeforeAReleaseAndSequenceZeroCounts) {
  EXPECT_EQ(c.due(), std::nullopt);
  EXPECT_EQ(reply(), "");
  // Sequence numbers wrap: 0 is one like any other.
  c.expect(0, a);
  c.expect(0, b);
  EXPECT_EQ(c.due(), 0u);
  EXPECT_EQ(reply(), "ab");
}

}  // namespace
