#include "keyboard_x11.h"

// xkb.h names a structure member "explicit", which C++ reserves; renamed
// while the header is read (no member of that name is used here).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <cstdlib>
#include <memory>

namespace {

struct freeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using reply = std::unique_ptr<T, freeReply>;

constexpr xcb_keysym_t numLockKeysym = 0xff7f;

}  // namespace

void setAutoRepeat(xcb_connection_t* c, uint8_t keycode, bool on) {
  const uint32_t values[] = {keycode, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
  xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

std::optional<bool> keyboardX11::autoRepeat(uint8_t keycode) {
  reply<xcb_get_keyboard_control_reply_t> r(
      xcb_get_keyboard_control_reply(c_, xcb_get_keyboard_control(c_), nullptr));
  if (!r) return std::nullopt;
  return (r->auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

const keyboardX11::maps* keyboardX11::readMaps() {
  if (maps_) return &*maps_;
  const xcb_setup_t* setup = xcb_get_setup(c_);
  uint8_t first = setup->min_keycode;
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  // Both asked for at once: one wait for the two answers.
  auto symsCookie = xcb_get_keyboard_mapping(c_, first, count);
  auto modsCookie = xcb_get_modifier_mapping(c_);
  reply<xcb_get_keyboard_mapping_reply_t> syms(xcb_get_keyboard_mapping_reply(c_, symsCookie, nullptr));
  reply<xcb_get_modifier_mapping_reply_t> mods(xcb_get_modifier_mapping_reply(c_, modsCookie, nullptr));
  if (!syms || !mods) return nullptr;

  maps m{};
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mods.get());
  int perModifier = mods->keycodes_per_modifier;
  for (int bit = 0; bit < 8; ++bit)
    for (int i = 0; i < perModifier; ++i)
      if (xcb_keycode_t k = keys[bit * perModifier + i]) m.modifiers[k] |= static_cast<uint8_t>(1u << bit);

  const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(syms.get());
  int perKey = syms->keysyms_per_keycode;
  int total = xcb_get_keyboard_mapping_keysyms_length(syms.get());
  for (int i = 0; i < total; ++i)
    if (s[i] == numLockKeysym && perKey > 0) m.numLock |= m.modifiers[first + i / perKey];
  maps_ = m;
  return &*maps_;
}

uint8_t keyboardX11::modifiersOf(uint8_t keycode) {
  const maps* m = readMaps();
  return m ? m->modifiers[keycode] : 0;
}

uint8_t keyboardX11::numLockModifier() {
  const maps* m = readMaps();
  return m ? m->numLock : 0;
}

bool keyboardX11::xkbReady() {
  if (xkb_ == xkb::unknown) {
    xkb_ = xkb::absent;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_xkb_id);
    if (ext && ext->present) {
      reply<xcb_xkb_use_extension_reply_t> r(xcb_xkb_use_extension_reply(
          c_, xcb_xkb_use_extension(c_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
      if (r && r->supported) xkb_ = xkb::ready;
    }
  }
  return xkb_ == xkb::ready;
}

uint8_t keyboardX11::setLocks(uint8_t mask, uint8_t values) {
  if (mask == 0 || !xkbReady()) return 0;
  reply<xcb_xkb_get_state_reply_t> state(
      xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!state) return 0;
  auto differ = static_cast<uint8_t>((state->lockedMods ^ values) & mask);
  if (differ == 0) return 0;
  xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, differ, static_cast<uint8_t>(values & differ),
                           0, 0, 0, 0, 0);
  return differ;
}
