/*
 * Turns text into characters, and characters into keys to press, working only on data passed in.
 * charactersOf decodes the text; a keyPlan, built once from a keymap, then answers find for each
 * character. Its constructor goes through groupFor, levelOf, at and characterOf to gather what the
 * usable keys give into one map, so find is a single lookup. A plan is a snapshot: another keymap,
 * group or set of base modifiers needs a new one.
 */
#include "text_plan.h"

#include <algorithm>
#include <iterator>

#include "utf8.h"

namespace {

struct keysymCharacter {
  uint32_t keysym;
  uint32_t character;
};
// The keysyms of the older character sets (Latin-2 to 9, Cyrillic, Greek,
// Arabic, Hebrew, Thai, Kana, Korean, publishing marks...), which layouts
// still use for their letters.
constexpr keysymCharacter legacyKeysyms[] = {
#include "keysym_unicode_table.inc"
};

// Equal neighbours pass; the search in characterOf then takes the first of them.
constexpr bool sortedByKeysym() {
  for (size_t i = 1; i < std::size(legacyKeysyms); ++i)
    if (legacyKeysyms[i - 1].keysym > legacyKeysyms[i].keysym) return false;
  return true;
}
static_assert(sortedByKeysym(), "the table is searched by keysym");

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }
bool isLatin1(char32_t c) { return (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff); }

constexpr uint8_t shiftMask = 1;  // the core protocol's ShiftMask

}  // namespace

uint32_t keysymOf(char32_t c) {
  if (c == returnCharacter) return returnKeysym;
  if (c == tabCharacter) return tabKeysym;
  if (isLatin1(c)) return c;
  // U+011F, for example, becomes 0x0100011f, and characterOf subtracts the same offset to get it
  // back.
  return 0x01000000u + c;
}

char32_t characterOf(uint32_t keysym) {
  if (keysym == returnKeysym) return returnCharacter;
  if (keysym == tabKeysym) return tabCharacter;
  if (keysym < 0x100) return isLatin1(keysym) ? keysym : 0;
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff) return keysym - 0x01000000u;
  // lower_bound gives the first entry not below keysym, which may be a larger one or the end,
  // hence both checks after it.
  auto it = std::lower_bound(std::begin(legacyKeysyms), std::end(legacyKeysyms), keysym,
                             [](const keysymCharacter& k, uint32_t s) { return k.keysym < s; });
  if (it != std::end(legacyKeysyms) && it->keysym == keysym) return it->character;
  return 0;
}

void charactersOf(std::string_view utf8, std::vector<char32_t>& out) {
  for (size_t i = 0; i < utf8.size();) {
    size_t n = validSequence(utf8, i);
    if (n == 0) {
      ++i;
      continue;
    }
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(utf8[i + k])); };
    // validSequence has already checked the bytes, so only the payload bits are joined: C4 9F
    // gives 0x04 << 6 | 0x1f = 0x11f.
    char32_t c = n == 1   ? b(0)
                 : n == 2 ? (b(0) & 0x1f) << 6 | (b(1) & 0x3f)
                 : n == 3 ? (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)
                          : (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    i += n;
    if (c == U'\r') {
      if (i < utf8.size() && utf8[i] == '\n') ++i;
      out.push_back(returnCharacter);
    } else if (c == U'\n') {
      out.push_back(returnCharacter);
    } else if (c == U'\t') {
      out.push_back(tabCharacter);
    } else if (!isControl(c)) {
      out.push_back(c);
    }
  }
}

uint32_t keySymbols::at(unsigned group, unsigned level) const {
  size_t i = size_t{group} * width + level;
  // Without the level check, level 2 of group 0 on a key of width 2 would read index 2, the first
  // symbol of group 1.
  return level < width && i < syms.size() ? syms[i] : 0;
}

unsigned keySymbols::groupFor(unsigned effective) const {
  unsigned n = groups & 0x0f;
  // Returning early for n == 0 also keeps the clamp from going below zero and the wrap from
  // dividing by zero. With 2 groups, an effective group of 2 clamps to 1 and wraps to 0.
  if (n == 0 || effective < n) return effective;
  switch (groupInfo & 0xc0) {
    case 0x40:  // clamp into range
      return n - 1;
    case 0x80: {  // redirect
      unsigned to = (groupInfo >> 4) & 0x03;
      return to < n ? to : 0;
    }
    default:  // wrap
      return effective % n;
  }
}

// The first level must hold keysym itself; only later ones may be empty.
bool onlyKeysym(const uint32_t* syms, size_t count, uint32_t keysym) {
  if (keysym == 0 || count == 0 || syms[0] != keysym) return false;
  return std::all_of(syms, syms + count, [&](uint32_t s) { return s == keysym || s == 0; });
}

unsigned levelOf(const keyType& type, uint8_t mods) {
  // Modifiers outside the mask are dropped first, as an entry has to match the remaining ones
  // exactly.
  uint8_t relevant = mods & type.mask;
  for (const keyType::entry& e : type.entries)
    if (e.mods == relevant) return e.level;
  return 0;
}

// Works in two passes, since the second can only try states whose modifier keys the first has
// found.
keyPlan::keyPlan(const keymap& map, unsigned group, uint8_t baseMods, const bool skip[256]) {
  // The modifiers' own keys first: where they are decides which levels are
  // reachable.
  uint8_t level3Mask = 0;
  for (unsigned k = 8; k < 256; ++k) {
    const keySymbols& key = map.keys[k];
    if (key.groups == 0) continue;
    // Every group and level is searched, on skipped keys too: a key that may not be pressed still
    // shows which modifier bits mean level 3.
    for (unsigned g = 0; g < (key.groups & 0x0fu); ++g)
      for (unsigned l = 0; l < key.width; ++l)
        if (key.at(g, l) == level3ShiftKeysym) level3Mask |= map.modifiers[k];
    if (skip[k]) continue;
    uint32_t first = key.at(key.groupFor(group), 0);
    if ((first == shiftLKeysym || first == shiftRKeysym) && (map.modifiers[k] & shiftMask) &&
        shiftKey_ == 0)
      shiftKey_ = static_cast<uint8_t>(k);
    if (first == level3ShiftKeysym && level3Key_ == 0) level3Key_ = static_cast<uint8_t>(k);
  }
  // With no modifier bound to it, a level-3 key would select nothing; dropping it rules out both
  // level-3 states below.
  if (level3Mask == 0) level3Key_ = 0;

  // Fewest modifiers first; a state with a modifier that has no key is out.
  struct state {
    bool shift, level3;
  };
  const state states[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (unsigned k = 8; k < 256; ++k) {
    const keySymbols& key = map.keys[k];
    // Keys that are themselves modifiers are left out, since pressing one to type would change the
    // state.
    if (key.groups == 0 || skip[k] || map.modifiers[k] != 0) continue;
    unsigned g = key.groupFor(group);
    uint8_t t = key.types[g & 3];
    if (t >= map.types.size()) continue;
    const keyType& type = map.types[t];
    for (const state& s : states) {
      if ((s.shift && !shiftKey_) || (s.level3 && !level3Key_)) continue;
      auto mods = static_cast<uint8_t>(baseMods | (s.shift ? shiftMask : 0) | (s.level3 ? level3Mask : 0));
      char32_t c = characterOf(key.at(g, levelOf(type, mods)));
      if (c == 0) continue;
      // The lowest keycode with the fewest modifiers keeps the character.
      auto [it, added] = byCharacter_.try_emplace(c, keyChoice{static_cast<uint8_t>(k), s.shift, s.level3});
      // Keycodes rise, so a tie keeps the lower one. If key 20 needs Shift for a character that
      // key 30 gives alone, 1 > 0 and key 30 takes over.
      if (!added && (it->second.shift + it->second.level3) > (s.shift + s.level3))
        it->second = keyChoice{static_cast<uint8_t>(k), s.shift, s.level3};
    }
  }
}

keyChoice keyPlan::find(char32_t c) const {
  auto it = byCharacter_.find(c);
  return it == byCharacter_.end() ? keyChoice{} : it->second;
}
