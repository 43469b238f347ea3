#include "text_plan.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

TEST(TextPlan, KeysymsAndCharacters) {
  struct row {
    char32_t c;
    uint32_t keysym;
  };
  // Latin-1 is its own keysym, everything else 0x01000000 + the code point.
  for (row r : {row{U'a', 0x61}, {U'~', 0x7e}, {U'\u00a0', 0xa0}, {U'é', 0xe9}, {U'ÿ', 0xff},
                {U'Ā', 0x1000100}, {U'я', 0x100044f}, {U'漢', 0x1006f22}, {U'😀', 0x101f600},
                {returnCharacter, returnKeysym}, {tabCharacter, tabKeysym}}) {
    EXPECT_EQ(keysymOf(r.c), r.keysym) << std::hex << static_cast<uint32_t>(r.c);
    EXPECT_EQ(characterOf(r.keysym), r.c) << std::hex << r.keysym;
  }
  // The older keysyms that layouts use for their letters.
  EXPECT_EQ(characterOf(0x6d1), U'я');   // Cyrillic_ya
  EXPECT_EQ(characterOf(0x7e1), U'α');   // Greek_alpha
  EXPECT_EQ(characterOf(0x1a3), U'Ł');   // Lstroke
  EXPECT_EQ(characterOf(0x20ac), U'€');  // EuroSign
  // No character: controls, function keys, modifiers, dead keys, the keypad.
  for (uint32_t k : {0x00u, 0x1fu, 0x7fu, 0x9fu, 0xffbeu, 0xffe1u, 0xfe03u, 0xfe51u, 0xffb1u, 0x1000041u})
    EXPECT_EQ(characterOf(k), 0u) << std::hex << k;
}

TEST(TextPlan, CharactersOfAText) {
  struct row {
    std::string text;
    std::u32string want;
  };
  const row rows[] = {
      {"héllo 漢😀", U"héllo 漢😀"},
      {"a\nb\r\nc\rd\r\r\n", U"a\rb\rc\rd\r\r"},
      {"\t\x01\x1b\x7f\xc2\x80\xc2\x9f|", U"\t|"},
      {"e\xcc\x81", U"e\u0301"},  // a combining mark is a character of its own
      {"\xef\xbf\xbd\xff", U"\ufffd"},
  };
  for (const row& r : rows) {
    std::vector<char32_t> got;
    charactersOf(r.text, got);
    EXPECT_EQ(std::u32string(got.begin(), got.end()), r.want) << r.text;
  }
}

TEST(TextPlan, OnlyKeysymOnEveryLevel) {
  const uint32_t ours[] = {0x1006f22, 0x1006f22, 0, 0x1006f22};
  const uint32_t widened[] = {'a', 'A'};
  const uint32_t other[] = {0x1006f22, 'x'};
  EXPECT_TRUE(onlyKeysym(ours, 4, 0x1006f22));
  EXPECT_FALSE(onlyKeysym(ours, 4, 'a'));
  EXPECT_FALSE(onlyKeysym(widened, 2, 'a'));
  EXPECT_FALSE(onlyKeysym(other, 2, 0x1006f22));
  EXPECT_FALSE(onlyKeysym(ours, 0, 0x1006f22));
}

// A small keymap with the types layouts use: ONE_LEVEL, TWO_LEVEL,
// ALPHABETIC and FOUR_LEVEL (level 3 on Mod5).
constexpr uint8_t shift = 1, lock = 2, mod2 = 16, mod5 = 128;
enum : uint8_t { oneLevel, twoLevel, alphabetic, fourLevel };

keymap fixture() {
  keymap m;
  m.types = {
      {0, {}},
      {shift, {{shift, 1}}},
      {shift | lock, {{shift, 1}, {lock, 1}}},
      {shift | mod5, {{shift, 1}, {mod5, 2}, {static_cast<uint8_t>(shift | mod5), 3}}},
  };
  auto key = [&](uint8_t k, uint8_t type, std::vector<std::vector<uint32_t>> groups, uint8_t info = 0) {
    keySymbols& s = m.keys[k];
    s.groups = static_cast<uint8_t>(groups.size() | info);
    s.groupInfo = static_cast<uint8_t>(groups.size() | info);
    s.width = static_cast<uint8_t>(groups[0].size());
    for (size_t g = 0; g < groups.size(); ++g) {
      s.types[g] = type;
      for (uint32_t sym : groups[g]) s.syms.push_back(sym);
    }
  };
  key(50, oneLevel, {{shiftLKeysym}});
  m.modifiers[50] = shift;
  key(92, oneLevel, {{level3ShiftKeysym}});
  m.modifiers[92] = mod5;
  key(108, oneLevel, {{level3ShiftKeysym}});  // AltGr: sets level 3, not in the map itself
  key(38, alphabetic, {{'a', 'A'}, {0x6c6, 0x6e6}});      // a A | ф Ф
  key(11, fourLevel, {{'2', '@', 0xb2, 0x1002082}});      // 2 @ ² ₂
  key(24, fourLevel, {{'q', 'Q', '@', 0x7d9}});           // q Q @ Ω
  key(36, oneLevel, {{returnKeysym}});
  key(10, twoLevel, {{'1', '!'}}, 0x40);                  // clamped to its group
  key(90, oneLevel, {{0xffb0}});                           // KP_0: no character
  return m;
}

TEST(TextPlan, KeyForEachCharacterInTheActiveGroup) {
  keymap m = fixture();
  bool none[256] = {};
  struct row {
    unsigned group;
    uint8_t baseMods;
    char32_t c;
    keyChoice want;
  };
  const row rows[] = {
      {0, 0, U'a', {38, false, false}},
      {0, 0, U'A', {38, true, false}},
      {0, 0, U'\r', {36, false, false}},
      // The lowest keycode with the fewest modifiers: '@' is Shift on 11,
      // level 3 on 24.
      {0, 0, U'@', {11, true, false}},
      {0, 0, U'²', {11, false, true}},
      {0, 0, U'₂', {11, true, true}},
      {0, 0, U'Ω', {24, true, true}},
      // The second group: its own letters, not the first group's.
      {1, 0, U'ф', {38, false, false}},
      {1, 0, U'Ф', {38, true, false}},
      {1, 0, U'a', {}},
      // A key with one group wraps (or clamps) into it.
      {1, 0, U'2', {11, false, false}},
      {3, 0, U'!', {10, true, false}},
      // A modifier left on (Num Lock, Mod2) that no type looks at changes
      // nothing; none gives what no key has, or what only a keypad key has.
      {0, mod2, U'A', {38, true, false}},
      {0, 0, U'ж', {}},
      {0, 0, U'0', {}},
  };
  for (const row& r : rows) {
    keyPlan plan(m, r.group, r.baseMods, none);
    keyChoice got = plan.find(r.c);
    EXPECT_EQ(got.keycode, r.want.keycode) << std::hex << static_cast<uint32_t>(r.c) << " group " << r.group;
    EXPECT_EQ(got.shift, r.want.shift) << std::hex << static_cast<uint32_t>(r.c);
    EXPECT_EQ(got.level3, r.want.level3) << std::hex << static_cast<uint32_t>(r.c);
  }
  keyPlan plan(m, 0, 0, none);
  EXPECT_EQ(plan.shiftKey(), 50);
  EXPECT_EQ(plan.level3Key(), 92);
}

TEST(TextPlan, SkippedKeysAndMissingModifiers) {
  keymap m = fixture();
  bool skip[256] = {};
  skip[11] = true;  // held: '@' comes from the other key
  keyPlan held(m, 0, 0, skip);
  EXPECT_EQ(held.find(U'@').keycode, 24);
  EXPECT_EQ(held.find(U'²').keycode, 0);

  // Without a level-3 key, level 3 is out of reach; without Shift, level 2.
  skip[11] = false;
  skip[92] = skip[108] = true;
  EXPECT_EQ(keyPlan(m, 0, 0, skip).find(U'²').keycode, 0);
  skip[50] = true;
  keyPlan bare(m, 0, 0, skip);
  EXPECT_EQ(bare.find(U'A').keycode, 0);
  EXPECT_EQ(bare.find(U'a').keycode, 38);
}

}  // namespace
