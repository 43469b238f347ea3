#include "input.h"

#include "protocol.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace {

constexpr int releasePasses = 3;
constexpr auto releasePause = std::chrono::milliseconds(10);

template <class T, class V>
bool contains(const std::vector<T>& set, const V& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

template <class T, class V>
void insert(std::vector<T>& set, const V& v) {
  if (!contains(set, v)) set.emplace_back(v);
}

// Order does not matter: the last entry takes the removed one's place,
// keeping the element's storage for reuse.
template <class T>
void removeAt(std::vector<T>& set, size_t i) {
  std::swap(set[i], set.back());
  set.pop_back();
}

template <class T, class V>
void erase(std::vector<T>& set, const V& v) {
  auto it = std::find(set.begin(), set.end(), v);
  if (it != set.end()) removeAt(set, static_cast<size_t>(it - set.begin()));
}

// Removes every entry that release accepts; the index only advances past
// entries that stay, since removing moves the last one into place.
template <class T, class F>
void releaseEach(std::vector<T>& set, F release) {
  for (size_t i = 0; i < set.size();) {
    if (release(set[i]))
      removeAt(set, i);
    else
      ++i;
  }
}

}  // namespace

double clamp(double value, double bound) { return std::max(-bound, std::min(bound, value)); }

namespace {
// Nearest whole number, halves away from zero, for values already clamped
// well inside int64_t. (Adding 0.5 and truncating would be wrong for the
// largest double below 0.5, whose sum rounds up to 1.)
int64_t roundHalfAway(double v) {
  auto whole = static_cast<int64_t>(v);  // truncates towards zero
  double rest = v - static_cast<double>(whole);  // exact at these magnitudes
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}
}  // namespace

void input::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

input::input(backend& b, pauseFunction pause) : backend_(b), pause_(std::move(pause)) {
  pressedButtons_.reserve(8);
  pressedKeys_.reserve(16);
}

void input::apply(const event& e) {
  // No default: a kind left out here is a compiler warning.
  switch (e.kind) {
    case eventType::unknown:
      return;
    case eventType::move:
      backend_.move(roundHalfAway(clamp(e.X, moveBound)), roundHalfAway(clamp(e.Y, moveBound)));
      return;
    case eventType::wheel:
      backend_.wheel(clamp(e.DX, wheelBound), clamp(e.DY, wheelBound));
      return;
    case eventType::button:
      if (e.Button < 0 || e.Button > 4) return;
      releaseModifiers(e, {});
      if (!e.Down && !contains(pressedButtons_, e.Button)) return;
      if (!backend_.button(e.Button, e.Down)) return;
      if (e.Down)
        insert(pressedButtons_, e.Button);
      else
        erase(pressedButtons_, e.Button);
      return;
    case eventType::key:
      releaseModifiers(e, e.Code);
      if (e.Down && (e.CapsLock || e.NumLock)) setLocks(e);
      if (e.Down && e.Repeat) {
        keyOwnRepeat(e.Code);
        return;
      }
      if (!e.Down && !contains(pressedKeys_, e.Code)) return;
      if (!backend_.key(e.Code, e.Down)) return;
      if (e.Down)
        insert(pressedKeys_, e.Code);
      else
        erase(pressedKeys_, e.Code);
      return;
    case eventType::release:
      release();
      return;
    case eventType::text:
      if (!e.Text.empty()) backend_.text(e.Text, goOn_);
      return;
  }
}

namespace {
// The keys of each modifier flag, both sides, but AltRight: where the remote
// layout makes it AltGraph, the browser reports altKey false while it is
// held, and letting go of it would change what the keys type.
struct modifierKeys {
  std::optional<bool> event::*flag;
  std::string_view keys[2];
};
constexpr modifierKeys modifierFlags[] = {
    {&event::ShiftKey, {"ShiftLeft", "ShiftRight"}},
    {&event::CtrlKey, {"ControlLeft", "ControlRight"}},
    {&event::AltKey, {"AltLeft", {}}},
    {&event::MetaKey, {"MetaLeft", "MetaRight"}},
};
}  // namespace

void input::releaseModifiers(const event& e, std::string_view own) {
  for (const auto& m : modifierFlags) {
    const std::optional<bool>& flag = e.*m.flag;
    if (!flag || *flag) continue;
    for (std::string_view k : m.keys) {
      if (k.empty() || k == own || !contains(pressedKeys_, k)) continue;
      if (backend_.key(k, false)) erase(pressedKeys_, k);
    }
  }
}

void input::setLocks(const event& e) {
  // On a lock key the key itself does the locking, and browsers differ on
  // whether its own event reports the state before or after it.
  std::optional<bool> caps = e.Code == "CapsLock" ? std::nullopt : e.CapsLock;
  std::optional<bool> num = e.Code == "NumLock" ? std::nullopt : e.NumLock;
  if (caps || num) backend_.setLocks(caps, num);
}

void input::keyOwnRepeat(const std::string& code) {
  bool held = contains(pressedKeys_, code);
  // The server delivers no second press of a held modifier, and a release
  // and press would be a modifier tapped.
  if (held && backend_.isModifier(code)) return;
  if (backend_.keyWithoutRepeat(code, held)) insert(pressedKeys_, code);
}

void input::releasePressed() {
  releaseEach(pressedButtons_, [&](int64_t b) { return backend_.button(b, false); });
  releaseEach(pressedKeys_, [&](const std::string& k) { return backend_.key(k, false); });
}

void input::release() {
  for (int pass = 0; pass < releasePasses; ++pass) {
    if (pressedButtons_.empty() && pressedKeys_.empty()) return;
    releasePressed();
    bool held = !pressedButtons_.empty() || !pressedKeys_.empty();
    if (pass < releasePasses - 1 && held) pause_(releasePause);
  }
}
