// Typing planned without the X server: which character each keysym gives,
// what a text's characters are as keys (line breaks as Return, tab as Tab),
// and, for a keymap as the keyboard extension describes it (key types,
// symbols by group and level), which key and which of Shift and the level-3
// modifier give a character in the active group. A character no key gives
// that way is typed through a spare keycode mapped to keysymOf(character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

// The two keys a text's controls become, as their characters.
inline constexpr char32_t returnCharacter = U'\r';
inline constexpr char32_t tabCharacter = U'\t';
inline constexpr uint32_t returnKeysym = 0xff0d, tabKeysym = 0xff09;

// The keysym that stands for character c: Latin-1 is its own, anything else
// 0x01000000 + its code point; Return and Tab for their characters.
uint32_t keysymOf(char32_t c);
// The character a keysym types, 0 for one that types none (a function key,
// a modifier, a dead key, a keypad key).
char32_t characterOf(uint32_t keysym);

// The characters of UTF-8 text as they are to be typed, appended to out:
// "\n", "\r\n" and "\r" each one returnCharacter, "\t" tabCharacter, other
// control characters (C0, DEL, C1) left out. The text is the decoder's:
// invalid bytes have become U+FFFD already; any left are skipped.
void charactersOf(std::string_view utf8, std::vector<char32_t>& out);

// A keymap as the keyboard extension gives it (GetMap), by keycode.
struct keyType {
  uint8_t mask = 0;  // the real modifiers the type looks at
  struct entry {
    uint8_t mods;  // real modifiers, within mask
    uint8_t level;
  };
  std::vector<entry> entries;  // the active ones; a state none matches is level 0
};
struct keySymbols {
  uint8_t groups = 0;      // 0: no symbols at all
  uint8_t groupInfo = 0;   // the extension's: out-of-range rule and redirect group
  uint8_t width = 0;       // levels per group
  uint8_t types[4] = {};   // the type of each group, an index into keymap::types
  std::vector<uint32_t> syms;  // group * width + level
  uint32_t at(unsigned group, unsigned level) const;
  // The group that the keyboard's effective group selects on this key, by
  // its out-of-range rule; only for a key with groups.
  unsigned groupFor(unsigned effective) const;
};
struct keymap {
  std::vector<keyType> types;
  keySymbols keys[256];
  uint8_t modifiers[256] = {};  // the modifier map, by keycode
};

// Keysyms the plan needs to know by their value.
inline constexpr uint32_t shiftLKeysym = 0xffe1, shiftRKeysym = 0xffe2,
                          level3ShiftKeysym = 0xfe03;

// A key of the keymap and the modifiers to hold while it is pressed.
struct keyChoice {
  uint8_t keycode = 0;  // 0: no key gives the character
  bool shift = false;
  bool level3 = false;
};

// Which key gives which character in one keyboard state. Built for the
// active group and the modifiers in effect that typing leaves as they are
// (a locked Num Lock, modifiers held by others); keys in skip (held, or
// spare keycodes in use) are not chosen.
class keyPlan {
 public:
  keyPlan() = default;
  keyPlan(const keymap& map, unsigned group, uint8_t baseMods, const bool skip[256]);

  // The key for c, or one with keycode 0.
  keyChoice find(char32_t c) const;
  // The keys to press for Shift and for the level-3 modifier (0: none).
  uint8_t shiftKey() const { return shiftKey_; }
  uint8_t level3Key() const { return level3Key_; }

 private:
  std::unordered_map<char32_t, keyChoice> byCharacter_;
  uint8_t shiftKey_ = 0;
  uint8_t level3Key_ = 0;
};

// Whether a key's symbols are keysym on every level that has one (the
// server fills levels beyond a key's type with none): how a spare keycode
// that typing mapped looks, until another client remaps it.
bool onlyKeysym(const uint32_t* syms, size_t count, uint32_t keysym);

// The level a type gives in modifier state mods.
unsigned levelOf(const keyType& type, uint8_t mods);
