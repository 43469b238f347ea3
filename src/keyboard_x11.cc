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

#include <xcb/xcbext.h>  // xcb_extension_t: the extension's name

#include <cstring>

namespace {

constexpr xcb_keysym_t numLockKeysym = 0xff7f;

}  // namespace

keyboardX11::keyboardX11(x11Events& events) : events_(events), c_(events.connection()) {
  events_.on(XCB_MAPPING_NOTIFY, [this](const xcb_generic_event_t&) { mapsChanged(); });
}

void setAutoRepeat(xcb_connection_t* c, uint8_t keycode, bool on) {
  const uint32_t values[] = {keycode, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
  xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

xcb_extension_t* keyboardExtension() { return &xcb_xkb_id; }

void muteKeyboardMapNotify(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xkb_id);
  if (ext == nullptr || !ext->present) return;
  xcb_discard_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION).sequence);
  // Every part of the map affected, none selected: what the server sends a
  // client of the extension in place of the core event is then nothing.
  xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 0, 0xff, 0, nullptr);
}

std::optional<keyboardX11::repeatBits> keyboardX11::autoRepeats() {
  auto r = await<xcb_get_keyboard_control_reply_t>(xcb_get_keyboard_control(c_).sequence);
  if (!r) return std::nullopt;
  repeatBits bits;
  std::memcpy(bits.data(), r->auto_repeats, bits.size());
  return bits;
}

std::optional<bool> keyboardX11::autoRepeat(uint8_t keycode) {
  std::optional<repeatBits> bits = autoRepeats();
  if (!bits) return std::nullopt;
  return ((*bits)[keycode / 8] >> (keycode % 8)) & 1;
}

void keyboardX11::followRepeat() {
  if (followingRepeat_ || !xkbReady()) return;
  followingRepeat_ = true;
  // Every change of the controls selected: the per-key repeat is told apart
  // from the others as they come.
  const uint16_t controls = XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY;
  xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, controls, 0, controls, 0, 0, nullptr);
}

std::optional<keyboardX11::maps> keyboardX11::readMaps() {
  if (maps_) return maps_;
  changed_ = false;
  const xcb_setup_t* setup = xcb_get_setup(c_);
  uint8_t first = setup->min_keycode;
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  // Both asked for at once: one wait for the two answers.
  auto symsCookie = xcb_get_keyboard_mapping(c_, first, count);
  auto modsCookie = xcb_get_modifier_mapping(c_);
  auto syms = await<xcb_get_keyboard_mapping_reply_t>(symsCookie.sequence);
  auto mods = await<xcb_get_modifier_mapping_reply_t>(modsCookie.sequence);
  if (!syms || !mods) return std::nullopt;

  maps m{};
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mods.get());
  int perModifier = mods->keycodes_per_modifier;
  for (int bit = 0; bit < 8; ++bit)
    for (int i = 0; i < perModifier; ++i)
      if (xcb_keycode_t k = keys[bit * perModifier + i])
        m.modifiers[k] |= static_cast<uint8_t>(1u << bit);

  const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(syms.get());
  int perKey = syms->keysyms_per_keycode;
  int total = xcb_get_keyboard_mapping_keysyms_length(syms.get());
  for (int i = 0; i < total; ++i)
    if (s[i] == numLockKeysym && perKey > 0) m.numLock |= m.modifiers[first + i / perKey];
  // A change announced while the answers were on their way may have come
  // after them: these are used once, not kept.
  if (!changed_) maps_ = m;
  return m;
}

uint8_t keyboardX11::modifiersOf(uint8_t keycode) {
  std::optional<maps> m = readMaps();
  return m ? m->modifiers[keycode] : 0;
}

uint8_t keyboardX11::numLockModifier() {
  std::optional<maps> m = readMaps();
  return m ? m->numLock : 0;
}

bool keyboardX11::xkbReady() {
  if (xkb_ != xkb::unknown) return xkb_ == xkb::ready;
  // Asked first with a bounded wait: libxcb's own lookup, which the
  // extension's requests need, waits without a bound, and is then answered
  // by a server known to answer. Without an answer in time, asked again
  // next time.
  const char* name = xcb_xkb_id.name;
  auto query = await<xcb_query_extension_reply_t>(
      xcb_query_extension(c_, static_cast<uint16_t>(std::strlen(name)), name).sequence);
  if (!query) return false;
  const xcb_query_extension_reply_t* ext =
      query->present ? xcb_get_extension_data(c_, &xcb_xkb_id) : nullptr;
  if (!ext || !ext->present) {
    xkb_ = xkb::absent;
    return false;
  }
  auto r = await<xcb_xkb_use_extension_reply_t>(
      xcb_xkb_use_extension(c_, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION).sequence);
  if (!r) return false;
  if (!r->supported) {
    xkb_ = xkb::absent;
    return false;
  }
  xkb_ = xkb::ready;
  // The extension's events share one type; others may select other kinds.
  events_.on(ext->first_event, [this](const xcb_generic_event_t& e) {
    uint8_t kind = reinterpret_cast<const xcb_xkb_map_notify_event_t&>(e).xkbType;
    if (kind == XCB_XKB_MAP_NOTIFY || kind == XCB_XKB_NEW_KEYBOARD_NOTIFY) mapsChanged();
    if (kind == XCB_XKB_CONTROLS_NOTIFY &&
        (reinterpret_cast<const xcb_xkb_controls_notify_event_t&>(e).changedControls &
         XCB_XKB_CONTROL_PER_KEY_REPEAT))
      repeatChanged_ = true;
  });
  // A client of the extension gets a core MappingNotify only for the parts
  // of the map it selects; NewKeyboardNotify (a new keymap) comes only as the
  // extension's event. The maps are read again after selecting: a change in
  // between would go unseen.
  const uint16_t events = XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY;
  const uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  xcb_xkb_select_events(c_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
  maps_.reset();
  return true;
}

void keyboardX11::mapsChanged() {
  maps_.reset();
  changed_ = true;
}

uint8_t keyboardX11::setLocks(uint8_t mask, uint8_t values) {
  if (mask == 0 || !xkbReady()) return 0;
  auto state =
      await<xcb_xkb_get_state_reply_t>(xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD).sequence);
  if (!state) return 0;
  auto differ = static_cast<uint8_t>((state->lockedMods ^ values) & mask);
  if (differ == 0) return 0;
  xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, differ, static_cast<uint8_t>(values & differ),
                           0, 0, 0, 0, 0);
  return differ;
}
