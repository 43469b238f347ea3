#include "release_confirmations.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Items a and b: the confirmations that came, in order, as their names.
class ReleaseConfirmations : public ::testing::Test {
 protected:
  const heldItem a = heldKey(38), b = heldButton(1);
  releaseConfirmations c;

  // The reply to the oldest due request comes in; returns what it confirmed.
  std::string reply() {
    std::string confirmed;
    c.arrived([&](heldItem i) { confirmed += i == a ? 'a' : 'b'; });
    return confirmed;
  }
};

TEST_F(ReleaseConfirmations, OneRequestConfirmsEveryReleaseSentBeforeIt) {
  c.released(a);
  c.released(b);
  c.released(a);  // twice in one batch: confirmed once
  ASSERT_TRUE(c.unasked());
  c.asked(7);
  EXPECT_FALSE(c.unasked());
  c.released(b);
  c.asked(8);
  ASSERT_EQ(c.due(), 7u);
  EXPECT_EQ(reply(), "a");  // b was released again since
  ASSERT_EQ(c.due(), 8u);
  EXPECT_EQ(reply(), "b");
  EXPECT_EQ(c.due(), std::nullopt);
  EXPECT_EQ(c.size(), 0u);
}

// The fault this guards against: a key released, pressed and released again
// before the first reply; that reply must not clear the mark, since the
// second press and its release may still wait in the server, whether or not
// a request has been sent behind them yet.
TEST_F(ReleaseConfirmations, OnlyTheLatestReleaseOfAnItemClearsIt) {
  c.released(a);
  c.asked(20);
  c.released(b);
  c.asked(21);
  c.released(a);
  c.asked(22);
  EXPECT_EQ(reply(), "");   // 20: a was released again since
  EXPECT_EQ(reply(), "b");  // 21
  EXPECT_EQ(reply(), "a");  // 22

  c.released(a);
  c.asked(30);
  c.released(a);  // not asked yet
  EXPECT_EQ(reply(), "") << "a reply sent before the latest release";
  EXPECT_TRUE(c.unasked());
  c.asked(31);
  EXPECT_EQ(reply(), "a");
}

TEST_F(ReleaseConfirmations, NothingIsAskedOrDueWithoutAReleaseAndSequenceZeroCounts) {
  c.asked(5);
  EXPECT_EQ(c.due(), std::nullopt);
  EXPECT_EQ(reply(), "");
  // Sequence numbers wrap: 0 is one like any other.
  c.released(a);
  c.released(b);
  c.asked(0);
  EXPECT_EQ(c.due(), 0u);
  EXPECT_EQ(reply(), "ab");
}

}  // namespace
