#include "input_linux.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(KeyCodes, Table) {
  struct {
    const char* name;
    int xKeycode;
  } cases[] = {{"Escape", 9},  {"KeyA", 38},         {"KeyQ", 24},      {"KeyP", 33},
               {"F24", 202},   {"IntlYen", 132},     {"IntlRo", 97},    {"F11", 95},
               {"Pause", 127}, {"ContextMenu", 135}, {"NumpadEqual", 125}, {"Digit0", 19}};
  for (const auto& c : cases) EXPECT_EQ(keyNumber(c.name) + 8, c.xKeycode) << c.name;
  for (const char* unknown : {"keya", "KEYA", "", "KeyA ", "Fn", "F25", "Key"})
    EXPECT_EQ(keyNumber(unknown), -1) << unknown;

  // One-to-one, and every name is found.
  std::set<std::string_view> names;
  std::set<int> numbers;
  for (const auto& k : keyCodes) {
    names.insert(k.name);
    numbers.insert(k.number);
    EXPECT_EQ(keyNumber(k.name), k.number) << k.name;
  }
  EXPECT_EQ(names.size(), 120u);
  EXPECT_EQ(numbers.size(), 120u);
}

TEST(ButtonCodes, Table) { EXPECT_EQ(buttonCodes, (std::array<uint8_t, 5>{1, 2, 3, 8, 9})); }

TEST(Scroll, Accumulates) {
  struct {
    double acc, delta;
    std::vector<int> clicks;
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
