#include "input_linux.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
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
  EXPECT_EQ(names.size(), keyCodes.size());
  EXPECT_EQ(numbers.size(), keyCodes.size());
}

// The published table, row by row: names whose numbers run on from the
// first. The table has exactly these keys.
TEST(KeyCodes, PublishedRows) {
  const struct {
    const char* names;
    int first;
  } rows[] = {
      {"Escape", 1},
      {"Digit1 Digit2 Digit3 Digit4 Digit5 Digit6 Digit7 Digit8 Digit9 Digit0", 2},
      {"Minus Equal Backspace Tab", 12},
      {"KeyQ KeyW KeyE KeyR KeyT KeyY KeyU KeyI KeyO KeyP", 16},
      {"BracketLeft BracketRight Enter ControlLeft", 26},
      {"KeyA KeyS KeyD KeyF KeyG KeyH KeyJ KeyK KeyL", 30},
      {"Semicolon Quote Backquote ShiftLeft Backslash", 39},
      {"KeyZ KeyX KeyC KeyV KeyB KeyN KeyM", 44},
      {"Comma Period Slash ShiftRight NumpadMultiply AltLeft Space CapsLock", 51},
      {"F1 F2 F3 F4 F5 F6 F7 F8 F9 F10", 59},
      {"NumLock ScrollLock", 69},
      {"Numpad7 Numpad8 Numpad9 NumpadSubtract Numpad4 Numpad5 Numpad6 NumpadAdd Numpad1 "
       "Numpad2 Numpad3 Numpad0 NumpadDecimal",
       71},
      {"IntlBackslash F11 F12 IntlRo", 86},
      {"IntlYen", 124},
      {"NumpadEnter ControlRight NumpadDivide PrintScreen AltRight", 96},
      {"Home ArrowUp PageUp ArrowLeft ArrowRight End ArrowDown PageDown Insert Delete", 102},
      {"NumpadEqual", 117},
      {"Pause", 119},
      {"MetaLeft MetaRight ContextMenu", 125},
      {"F13 F14 F15 F16 F17 F18 F19 F20 F21 F22 F23 F24", 183},
  };
  size_t listed = 0;
  for (const auto& row : rows) {
    std::istringstream names(row.names);
    int number = row.first;
    for (std::string name; names >> name; ++number, ++listed)
      EXPECT_EQ(keyNumber(name), number) << name;
  }
  EXPECT_EQ(keyCodes.size(), listed);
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
