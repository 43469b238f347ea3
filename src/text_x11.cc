#include "text_x11.h"

#include "xkb_x11.h"

#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

constexpr uint8_t lockMask = XCB_MOD_MASK_LOCK;

// Keys that change what the others type while held: the modifiers, the
// level and group shifts. The lock keys are not among them: letting go of
// one changes nothing, pressing it again would toggle its lock.
bool shiftsLevelOrGroup(uint32_t keysym) {
  bool lockKey = keysym == 0xffe5 || keysym == 0xffe6 || keysym == 0xff7f;  // Caps, Shift, Num Lock
  bool modifier = keysym >= 0xffe1 && keysym <= 0xffee;
  bool isoShift = keysym >= 0xfe01 && keysym <= 0xfe13;  // ISO_Lock .. ISO_Level5_Lock
  return !lockKey && (modifier || isoShift || keysym == 0xff7e);  // Mode_switch
}

}  // namespace

textX11::textX11(x11Events& events, textHost& host, spareMappings& record, timing t)
    : events_(events), c_(events.connection()), host_(host), record_(record), timing_(t) {
  events_.on(XCB_MAPPING_NOTIFY, [this](const xcb_generic_event_t& e) { noticeEvent(&e); });
}

template <class T>
x11Reply<T> textX11::await(unsigned int sequence) {
  host_.flushText();
  return events_.await<T>(sequence, replyWait);
}

bool textX11::ready() {
  if (!host_.keyboardExtension()) return false;
  if (xkbEvent_ == 0) {
    xkbEvent_ = host_.keyboardExtensionEvent();
    events_.on(xkbEvent_, [this](const xcb_generic_event_t& e) { noticeEvent(&e); });
    keymapStale_ = true;
  }
  return true;
}

bool textX11::readKeymap() {
  const uint16_t parts =
      XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  // Stale from here on only by a change announced after this request.
  keymapStale_ = false;
  auto mapCookie = xcb_xkb_get_map(c_, XCB_XKB_ID_USE_CORE_KBD, parts, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0);
  const xcb_setup_t* setup = xcb_get_setup(c_);
  auto coreCookie = xcb_get_keyboard_mapping(c_, setup->min_keycode, 1);
  auto r = await<xcb_xkb_get_map_reply_t>(mapCookie.sequence);
  auto core = await<xcb_get_keyboard_mapping_reply_t>(coreCookie.sequence);
  if (!r || !core) {
    keymapStale_ = true;
    return false;
  }
  perKeycode_ = core->keysyms_per_keycode;

  xcb_xkb_get_map_map_t m{};
  xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(r.get()), r->nTypes, r->nKeySyms, r->nKeyActions,
                             r->totalActions, r->totalKeyBehaviors, r->virtualMods,
                             r->totalKeyExplicit, r->totalModMapKeys, r->totalVModMapKeys,
                             r->present, &m);
  map_ = keymap{};
  for (auto t = xcb_xkb_get_map_map_types_rtrn_iterator(r.get(), &m); t.rem; xcb_xkb_key_type_next(&t)) {
    keyType type;
    type.mask = t.data->mods_mask;
    const xcb_xkb_kt_map_entry_t* e = xcb_xkb_key_type_map(t.data);
    for (int i = 0; i < xcb_xkb_key_type_map_length(t.data); ++i)
      if (e[i].active) type.entries.push_back({e[i].mods_mask, e[i].level});
    map_.types.push_back(std::move(type));
  }
  unsigned k = r->firstKeySym;
  for (auto s = xcb_xkb_get_map_map_syms_rtrn_iterator(r.get(), &m); s.rem && k < 256;
       xcb_xkb_key_sym_map_next(&s), ++k) {
    keySymbols& key = map_.keys[k];
    key.groupInfo = s.data->groupInfo;
    key.groups = s.data->groupInfo & 0x0f;
    key.width = s.data->width;
    std::copy(std::begin(s.data->kt_index), std::end(s.data->kt_index), key.types);
    const xcb_keysym_t* syms = xcb_xkb_key_sym_map_syms(s.data);
    key.syms.assign(syms, syms + xcb_xkb_key_sym_map_syms_length(s.data));
    if (key.syms.empty()) key.groups = 0;
  }
  for (auto mm = xcb_xkb_get_map_map_modmap_rtrn_iterator(r.get(), &m); mm.rem;
       xcb_xkb_key_mod_map_next(&mm))
    map_.modifiers[mm.data->keycode] = mm.data->mods;

  // The spare keycodes: those with no symbols, and ours, while they still
  // have what we mapped on every level. One that another client remapped is
  // left to it.
  auto ours = [&](const spare& s) {
    const keySymbols& key = map_.keys[s.keycode];
    if (s.keysym == 0) return key.groups == 0;
    return key.groups != 0 && onlyKeysym(key.syms.data(), key.syms.size(), s.keysym);
  };
  for (auto it = spares_.begin(); it != spares_.end();) {
    if (ours(*it)) {
      ++it;
      continue;
    }
    record_.now[it->keycode].store(0, std::memory_order_release);
    record_.before[it->keycode].store(0, std::memory_order_release);
    it = spares_.erase(it);
  }
  for (unsigned key = setup->min_keycode; key <= setup->max_keycode && key < 256; ++key) {
    bool known = std::any_of(spares_.begin(), spares_.end(),
                             [&](const spare& s) { return s.keycode == key; });
    if (!known && map_.keys[key].groups == 0) spares_.push_back(spare{static_cast<uint8_t>(key)});
  }
  return true;
}

void textX11::noticeEvent(const xcb_generic_event_t* e) {
  uint8_t type = e->response_type & 0x7f;
  uint8_t first = 0, count = 0;
  if (type == XCB_MAPPING_NOTIFY) {
    auto* n = reinterpret_cast<const xcb_mapping_notify_event_t*>(e);
    if (n->request != XCB_MAPPING_KEYBOARD) {
      if (n->request == XCB_MAPPING_MODIFIER) keymapStale_ = true;
      return;
    }
    first = n->first_keycode;
    count = n->count;
  } else if (xkbEvent_ != 0 && type == xkbEvent_) {
    uint8_t xkbType = reinterpret_cast<const uint8_t*>(e)[1];
    if (xkbType != XCB_XKB_MAP_NOTIFY) {
      if (xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) keymapStale_ = true;
      return;
    }
    auto* n = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(e);
    // Only the symbols of keys are ours to change.
    if (n->changed & ~(XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_KEY_TYPES)) keymapStale_ = true;
    first = n->firstKeySym;
    count = n->nKeySyms;
  } else {
    return;
  }
  // The announcement of one of our own changes of a spare keycode leaves
  // the plan as it is; anything else has it read anew.
  if (count == 1 && ownChanges_[first] > 0) {
    --ownChanges_[first];
    return;
  }
  if (count != 0) keymapStale_ = true;
}

std::optional<size_t> textX11::spareFor(uint32_t keysym) const {
  for (size_t i = 0; i < spares_.size(); ++i)
    if (spares_[i].keysym == keysym && !skip_[spares_[i].keycode]) return i;
  return std::nullopt;
}

void textX11::changeMapping(spare& s, uint32_t keysym) {
  // Recorded first: a guardian that finds the change processed, or not yet,
  // gives the keycode back either way.
  record_.before[s.keycode].store(s.keysym, std::memory_order_release);
  record_.now[s.keycode].store(keysym, std::memory_order_release);
  // Every level of every group: a single keysym would be widened by the
  // server into a lower and an upper case.
  std::vector<xcb_keysym_t> syms(std::max<uint8_t>(perKeycode_, 1), keysym);
  xcb_change_keyboard_mapping(c_, 1, s.keycode, static_cast<uint8_t>(syms.size()), syms.data());
  ++ownChanges_[s.keycode];
  s.keysym = keysym;
}

void textX11::used() {
  auto now = clock::now();
  if (!usedSinceFlush_.empty()) lastSpareKeys_ = now;
  for (uint8_t k : usedSinceFlush_)
    for (spare& s : spares_)
      if (s.keycode == k) s.lastUse = now;
  usedSinceFlush_.clear();
}

void textX11::waitUntil(clock::time_point t) {
  host_.flushText();
  used();
  if (t > clock::now()) std::this_thread::sleep_until(t);
}

bool textX11::waitGoingOn(clock::time_point t) {
  host_.flushText();
  used();
  for (auto now = clock::now(); now < t; now = clock::now()) {
    std::this_thread::sleep_for(std::min<clock::duration>(t - now, askEvery));
    if (!(*goOn_)()) return false;
  }
  return true;
}

void textX11::setModifiers(bool shift, bool level3) {
  if (shift != shiftDown_ && plan_.shiftKey()) {
    host_.sendKey(plan_.shiftKey(), shift);
    shiftDown_ = shift;
  }
  if (level3 != level3Down_ && plan_.level3Key()) {
    host_.sendKey(plan_.level3Key(), level3);
    level3Down_ = level3;
  }
}

void textX11::typeWithKey(const keyChoice& k) {
  setModifiers(k.shift, k.level3);
  host_.sendKey(k.keycode, true);
  host_.sendKey(k.keycode, false);
}

textX11::clock::time_point textX11::changeReady() const {
  return std::max(lastChange_, lastSpareKeys_) + timing_.gap;
}

bool textX11::mapBurst(size_t next) {
  // Written out first, so that what was just typed counts as just used.
  host_.flushText();
  used();
  // The characters from next on that need a spare keycode, up to the first
  // for which none would be left: those that one has already keep it, the
  // others (wanted) get one each.
  size_t usable = static_cast<size_t>(
      std::count_if(spares_.begin(), spares_.end(), [&](const spare& s) { return !skip_[s.keycode]; }));
  std::vector<uint32_t> wanted, kept;
  auto among = [](const std::vector<uint32_t>& v, uint32_t k) {
    return std::find(v.begin(), v.end(), k) != v.end();
  };
  for (size_t i = next; i < characters_.size(); ++i) {
    if (plan_.find(characters_[i]).keycode != 0) continue;
    uint32_t keysym = keysymOf(characters_[i]);
    if (among(wanted, keysym) || among(kept, keysym)) continue;
    if (wanted.size() + kept.size() == usable) break;
    (spareFor(keysym) ? kept : wanted).push_back(keysym);
  }
  // The least recently used first.
  std::vector<spare*> idle;
  for (spare& s : spares_)
    if (!skip_[s.keycode] && !among(kept, s.keysym)) idle.push_back(&s);
  std::sort(idle.begin(), idle.end(), [](const spare* a, const spare* b) { return a->lastUse < b->lastUse; });
  if (wanted.empty() || idle.empty()) return true;
  // The wait may last a whole hold: asked all along, so that a withdrawal or
  // a signal meanwhile ends the text as promptly as between characters.
  if (!waitGoingOn(std::max(idle.front()->lastUse + timing_.hold, changeReady()))) return false;
  // As many as are free of their hold when their turn comes, the first of
  // them at least, and no more than timing::burst: those left out keep
  // their hold running while this burst is typed, instead of all coming
  // free together at the end of one hold.
  for (size_t i = 0; i < wanted.size() && i < idle.size() && i < timing_.burst; ++i) {
    if (i > 0) {
      if (idle[i]->lastUse + timing_.hold > clock::now() + timing_.spacing) break;
      // Apart, so that none comes while an application still fetches the
      // one before; a withdrawal or a signal meanwhile ends the burst. (No
      // key event is sent within a burst: the wait's used() finds none.)
      if (!waitGoingOn(clock::now() + timing_.spacing)) {
        lastChange_ = clock::now();
        return false;
      }
    }
    changeMapping(*idle[i], wanted[i]);
  }
  lastChange_ = clock::now();
  return true;
}

void textX11::typeWithSpare(size_t next) {
  uint32_t keysym = keysymOf(characters_[next]);
  std::optional<size_t> i = spareFor(keysym);
  if (!i) {
    if (!mapBurst(next)) return;
    i = spareFor(keysym);
  }
  if (!i) return;  // no spare keycode at all: the character cannot be typed
  uint8_t k = spares_[*i].keycode;
  host_.sendKey(k, true);
  host_.sendKey(k, false);
  usedSinceFlush_.push_back(k);
}

void textX11::type(std::string_view utf8, const std::function<bool()>& goOn) {
  goOn_ = &goOn;
  characters_.clear();
  charactersOf(utf8, characters_);
  if (characters_.empty() || !ready()) return;
  if (keymapStale_ && !readKeymap()) return;

  // The modifier keys the session holds are let go for the text.
  bool held[256] = {};
  host_.sessionHeld(held);
  std::vector<uint8_t> letGo;
  for (unsigned k = 8; k < 256; ++k) {
    const keySymbols& key = map_.keys[k];
    if (held[k] && key.groups != 0 && shiftsLevelOrGroup(key.at(0, 0))) {
      host_.sendKey(static_cast<uint8_t>(k), false);
      letGo.push_back(static_cast<uint8_t>(k));
    }
  }
  // The state once they are up, and the keys held by anyone: one wait.
  auto stateCookie = xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD);
  auto keysCookie = xcb_query_keymap(c_);
  auto state = await<xcb_xkb_get_state_reply_t>(stateCookie.sequence);
  auto down = await<xcb_query_keymap_reply_t>(keysCookie.sequence);
  bool locked = false;
  if (state && down) {
    for (unsigned k = 0; k < 256; ++k) skip_[k] = (down->keys[k / 8] >> (k % 8)) & 1;
    // Caps Lock would turn a letter that its key does not take it into
    // account for into upper case in the application.
    locked = state->lockedMods & lockMask;
    if (locked) {
      // Recorded first: a guardian that finds it still locked leaves it so.
      record_.capsUnlocked.store(1, std::memory_order_release);
      xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, lockMask, 0, 0, 0, 0, 0, 0);
    }
    bool planSkip[256];
    std::copy(std::begin(skip_), std::end(skip_), planSkip);
    for (const spare& s : spares_) planSkip[s.keycode] = true;
    plan_ = keyPlan(map_, state->group, static_cast<uint8_t>(state->mods & ~lockMask), planSkip);

    for (size_t i = 0; i < characters_.size(); ++i) {
      if (!goOn()) break;
      keyChoice k = plan_.find(characters_[i]);
      if (k.keycode != 0)
        typeWithKey(k);
      else
        typeWithSpare(i);
    }
    setModifiers(false, false);
  }
  if (locked) xcb_xkb_latch_lock_state(c_, XCB_XKB_ID_USE_CORE_KBD, lockMask, lockMask, 0, 0, 0, 0, 0);
  for (uint8_t k : letGo) host_.sendKey(k, true);
  host_.flushText();
  used();
  // Unrecorded once the server has processed the lock: a written request of
  // a process killed right after may still be dropped.
  if (locked && await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence))
    record_.capsUnlocked.store(0, std::memory_order_release);
}

void textX11::giveBackWhere(bool wait, const std::function<bool(const spare&)>& due) {
  host_.flushText();
  used();
  auto now = clock::now();
  std::vector<spare*> back;
  clock::time_point ready = changeReady();
  for (spare& s : spares_) {
    if (s.keysym == 0 || !due(s)) continue;
    back.push_back(&s);
    ready = std::max(ready, s.lastUse + timing_.hold);
  }
  if (back.empty() || (!wait && ready > now)) return;
  waitUntil(ready);
  // Given back only where the mapping is still ours.
  uint8_t first = 255, last = 0;
  for (const spare* s : back) {
    first = std::min(first, s->keycode);
    last = std::max(last, s->keycode);
  }
  auto current = await<xcb_get_keyboard_mapping_reply_t>(xcb_get_keyboard_mapping(c_, first, static_cast<uint8_t>(last - first + 1)).sequence);
  if (!current) return;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(current.get());
  unsigned per = current->keysyms_per_keycode;
  for (spare* s : back) {
    const xcb_keysym_t* at = syms + size_t{per} * (s->keycode - first);
    if (onlyKeysym(at, per, s->keysym))
      changeMapping(*s, 0);
    else {
      // Another client's now: left as it set it, and no spare keycode of
      // ours once the keymap is read again.
      s->keysym = 0;
      keymapStale_ = true;
    }
  }
  lastChange_ = clock::now();
  // Unrecorded once the server has processed them.
  xcb_get_input_focus_cookie_t confirm = xcb_get_input_focus(c_);
  if (!await<xcb_get_input_focus_reply_t>(confirm.sequence)) return;
  for (spare* s : back) {
    if (s->keysym != 0) continue;
    record_.now[s->keycode].store(0, std::memory_order_release);
    record_.before[s->keycode].store(0, std::memory_order_release);
  }
}

void textX11::tidy() {
  // Nothing to give back: nothing to write or read either, on every tick.
  if (std::none_of(spares_.begin(), spares_.end(), [](const spare& s) { return s.keysym != 0; }))
    return;
  auto now = clock::now();
  giveBackWhere(false, [&](const spare& s) { return s.lastUse + timing_.giveBackAfter <= now; });
}

void textX11::giveBack() {
  giveBackWhere(true, [](const spare&) { return true; });
}
