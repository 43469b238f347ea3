/*
 * Runs scroll on single deltas and compares the buttons clicked, in order, and the distance
 * carried over to the next call.
 */
#include "input_linux.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Scroll, Accumulates) {
  struct {
    double acc, delta;
    std::vector<int> clicks;
    // Keeps its sign: from 0, -45 clicks button 4 once at -40 and leaves -5.
    double left;
  } cases[] = {
      {0, 39, {}, 39},
      {39, 1, {5}, 0},
      {0, 40, {5}, 0},
      {0, -40, {4}, 0},
      {0, -120, {4, 4, 4}, 0},
      {0, -45, {4}, -5},
      {0, 500, std::vector<int>(12, 5), 20},
      {39.5, 500, std::vector<int>(13, 5), 19.5},
      {-39, -0.5, {}, -39.5},
      {0, 0.25, {}, 0.25},
  };
  for (const auto& c : cases) {
    std::vector<int> clicks;
    double left = scroll(4, 5, c.acc, c.delta, [&](uint8_t b) { clicks.push_back(b); });
    EXPECT_EQ(clicks, c.clicks) << c.acc << " + " << c.delta;
    EXPECT_DOUBLE_EQ(left, c.left);
  }
}

}  // namespace
