#include "button_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// physical(L) for L = 1..n.
std::vector<int> inverse(const buttonMap& m, int n = 10) {
  std::vector<int> r;
  for (int l = 1; l <= n; ++l) r.push_back(m.physical(static_cast<uint8_t>(l)));
  return r;
}

std::vector<uint8_t> tenFrom(std::vector<uint8_t> first) {
  for (size_t b = first.size() + 1; b <= 10; ++b) first.push_back(static_cast<uint8_t>(b));
  return first;
}

TEST(ButtonMap, Inverts) {
  const std::vector<uint8_t> identity = tenFrom({});
  struct {
    const char* name;
    std::vector<uint8_t> device, core;
    std::vector<int> physical;  // for logical 1..10
  } cases[] = {
      {"identity", identity, identity, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"left-handed core map", identity, tenFrom({3, 2, 1}), {3, 2, 1, 4, 5, 6, 7, 8, 9, 10}},
      {"left-handed device map", tenFrom({3, 2, 1}), identity, {3, 2, 1, 4, 5, 6, 7, 8, 9, 10}},
      {"both swapped cancel out", tenFrom({3, 2, 1}), tenFrom({3, 2, 1}),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // The device map first, then the core one: P becomes core[device[P]]
      // (measured on the server: device 2 3 1 and core 2 1 3 deliver 1 3 2).
      {"device then core", tenFrom({2, 3, 1}), tenFrom({2, 1, 3}), {1, 3, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"cycle", identity, tenFrom({2, 3, 1}), {3, 1, 2, 4, 5, 6, 7, 8, 9, 10}},
      {"natural scrolling", identity, tenFrom({1, 2, 3, 5, 4}), {1, 2, 3, 5, 4, 6, 7, 8, 9, 10}},
      {"disabled middle is unreachable", identity, tenFrom({1, 0, 3}), {1, 0, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"disabled on the device", tenFrom({1, 0, 3}), identity, {1, 0, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"two reach one: the lowest; the other unreachable", identity, tenFrom({3, 2, 3}),
       {0, 2, 1, 4, 5, 6, 7, 8, 9, 10}},
      {"device map unknown", {}, tenFrom({3, 2, 1}), {3, 2, 1, 4, 5, 6, 7, 8, 9, 10}},
      // Only as many buttons as the device has can be sent; beyond the core
      // map's length a button is passed on as it is.
      {"short device", {1, 2, 3}, identity, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0}},
      {"short core map", identity, {3, 2, 1}, {3, 2, 1, 4, 5, 6, 7, 8, 9, 10}},
      {"mapped beyond the core map", tenFrom({12}), {1, 2, 3}, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(inverse(buttonMap(c.device, c.core)), c.physical) << c.name;
}

TEST(ButtonMap, BeforeAnyMapIsKnownEveryButtonIsItself) {
  buttonMap m;
  for (int b = 1; b <= 255; ++b) EXPECT_EQ(m.physical(static_cast<uint8_t>(b)), b);
  EXPECT_EQ(buttonMap({}, {}).physical(1), 0);
}

TEST(ButtonMap, ReachesBeyondTheCoreMap) {
  std::vector<uint8_t> device = tenFrom({12});
  EXPECT_EQ(buttonMap(device, tenFrom({})).physical(12), 1);
}

}  // namespace
