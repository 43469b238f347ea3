#include "input.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Records every operation; refuses what it is told to.
class recordingBackend : public backend {
 public:
  bool button(int64_t index, bool down) override {
    calls.push_back("button " + std::to_string(index) + (down ? " down" : " up"));
    return !refuseButtons;
  }
  void close() override { calls.push_back("close"); }
  bool key(std::string_view code, bool down) override {
    calls.push_back("key " + std::string(code) + (down ? " down" : " up"));
    if (refuseKeys > 0) {
      --refuseKeys;
      return false;
    }
    return known.count(std::string(code)) > 0;
  }
  bool move(int64_t x, int64_t y) override {
    calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    return x >= -32768 && x <= 32767 && y >= -32768 && y <= 32767;
  }
  void wheel(double dx, double dy) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "wheel %g %g", dx, dy);
    calls.push_back(buf);
  }

  bool keyWithoutRepeat(std::string_view code, bool again) override {
    calls.push_back("key " + std::string(code) + (again ? " again" : " down") + " without repeat");
    return known.count(std::string(code)) > 0;
  }
  void text(std::string_view t, const std::function<bool()>& goOn) override {
    calls.push_back("text " + std::string(t) + (goOn() ? "" : " (gate closed)"));
  }
  bool isModifier(std::string_view code) override {
    return code.starts_with("Shift") || code.starts_with("Control");
  }
  void setLocks(std::optional<bool> caps, std::optional<bool> num) override {
    auto text = [](std::optional<bool> v) { return v ? (*v ? "on" : "off") : "-"; };
    calls.push_back(std::string("locks caps ") + text(caps) + " num " + text(num));
  }

  std::vector<std::string> calls;
  std::set<std::string> known = {"KeyA", "ShiftLeft", "ControlLeft", "ShiftRight", "ControlRight",
                                 "AltLeft", "AltRight", "MetaLeft", "CapsLock", "NumLock"};
  bool refuseButtons = false;
  int refuseKeys = 0;  // refuse this many key calls, then behave
};

event ev(std::string type) {
  event e;
  e.Type = std::move(type);
  e.kind = eventTypeOf(e.Type);  // as the decoder fills it in
  return e;
}
event button(int64_t b, bool down) {
  event e = ev("button");
  e.Button = b;
  e.Down = down;
  return e;
}
event key(std::string code, bool down) {
  event e = ev("key");
  e.Code = std::move(code);
  e.Down = down;
  return e;
}
event move(double x, double y) {
  event e = ev("move");
  e.X = x;
  e.Y = y;
  return e;
}

using calls = std::vector<std::string>;

TEST(Input, Moves) {
  struct {
    double x, y;
    const char* sent;
  } cases[] = {
      {10.5, -10.5, "move 11 -11"},
      {2.5, -2.5, "move 3 -3"},
      {std::nextafter(0.5, 0.0), -0.5, "move 0 -1"},
      {-0.4, 0.4, "move 0 0"},
      {1e9, -1e9, "move 100000 -100000"},
      {DBL_MAX, -DBL_MAX, "move 100000 -100000"},
      {32767, -32768, "move 32767 -32768"},
  };
  for (const auto& c : cases) {
    recordingBackend b;
    input in(b);
    in.apply(move(c.x, c.y));
    EXPECT_EQ(b.calls, calls{c.sent});
  }
}

TEST(Input, WheelIsClampedAndPassedOn) {
  recordingBackend b;
  input in(b);
  event w = ev("wheel");
  w.DX = 900;
  w.DY = -0.5;
  in.apply(w);
  w.DX = -1e300;
  w.DY = 40;
  in.apply(w);
  EXPECT_EQ(b.calls, (calls{"wheel 500 -0.5", "wheel -500 40"}));
}

TEST(Input, ButtonsAreTracked) {
  recordingBackend b;
  input in(b);
  in.apply(button(0, false));  // nothing held: nothing sent
  in.apply(button(5, true));   // out of range either way
  in.apply(button(-1, true));
  in.apply(button(-1, false));
  in.apply(button(0, true));
  in.apply(button(0, true));  // sent again, held once
  in.apply(button(0, false));
  in.apply(button(0, false));
  EXPECT_EQ(b.calls, (calls{"button 0 down", "button 0 down", "button 0 up"}));
  EXPECT_TRUE(in.pressedButtons().empty());
}

TEST(Input, KeysAreTracked) {
  recordingBackend b;
  input in(b);
  in.apply(key("KeyA", false));
  in.apply(key("KeyA", true));
  in.apply(key("KeyA", true));
  in.apply(key("KeyA", false));
  in.apply(key("KeyA", false));
  // Refused codes never enter the set, so their release is not sent.
  in.apply(key("Bogus", true));
  in.apply(key("Bogus", false));
  in.apply(key("keya", true));
  EXPECT_EQ(b.calls, (calls{"key KeyA down", "key KeyA down", "key KeyA up", "key Bogus down",
                            "key keya down"}));
  EXPECT_TRUE(in.pressedKeys().empty());
}

TEST(Input, NoDownMeansRelease) {
  recordingBackend b;
  input in(b);
  event e = ev("key");
  e.Code = "KeyA";
  in.apply(e);  // a release of something not held
  in.apply(key("KeyA", true));
  in.apply(e);
  EXPECT_EQ(b.calls, (calls{"key KeyA down", "key KeyA up"}));
}

TEST(Input, OtherTypesDoNothing) {
  recordingBackend b;
  input in(b);
  in.apply(event{});
  for (const char* t : {"Move", "KEY", "click", "release ", "wheel\n"}) {
    event e = move(1, 1);
    e.Type = t;
    e.kind = eventTypeOf(t);
    e.Down = true;
    e.Code = "KeyA";
    in.apply(e);
  }
  EXPECT_TRUE(b.calls.empty());
}

// A text reaches the backend with the gate; it holds nothing, and leaves
// what is held as it was.
TEST(Input, TextGoesToTheBackendWithTheGate) {
  recordingBackend b;
  input in(b);
  in.apply(key("ShiftLeft", true));
  event t = ev("text");
  in.apply(t);  // empty: nothing
  t.Text = "h\xC3\xA9";
  in.apply(t);
  bool open = false;
  in.setGate([&] { return open; });
  in.apply(t);
  EXPECT_EQ(b.calls, (calls{"key ShiftLeft down", "text h\xC3\xA9", "text h\xC3\xA9 (gate closed)"}));
  EXPECT_EQ(in.pressedKeys(), std::vector<std::string>{"ShiftLeft"});
}

// The browser's attributes, one step at a time: the lines' fields, what the
// step sends.
struct attributeStep {
  event e;
  calls sent;
};

event keyWith(std::string code, bool down, void (*set)(event&)) {
  event e = key(std::move(code), down);
  set(e);
  return e;
}

void runSteps(const std::vector<attributeStep>& steps) {
  recordingBackend b;
  input in(b);
  for (size_t i = 0; i < steps.size(); ++i) {
    b.calls.clear();
    in.apply(steps[i].e);
    EXPECT_EQ(b.calls, steps[i].sent) << "step " << i;
  }
}

TEST(Input, ModifierFlagsReleaseWhatIsHeldFirst) {
  runSteps({
      {key("ShiftLeft", true), {"key ShiftLeft down"}},
      {key("ShiftRight", true), {"key ShiftRight down"}},
      {key("ControlRight", true), {"key ControlRight down"}},
      {key("AltRight", true), {"key AltRight down"}},
      // True and absent keep them; false lets go of both sides, not AltRight.
      {keyWith("KeyA", true, [](event& e) { e.ShiftKey = true; e.AltKey = false; }), {"key KeyA down"}},
      {keyWith("KeyA", false, [](event& e) { e.ShiftKey = false; }),
       {"key ShiftLeft up", "key ShiftRight up", "key KeyA up"}},
      {keyWith("KeyA", false, [](event& e) { e.ShiftKey = false; }), {}},
      // On a button too, whether or not the button itself does anything.
      {[] { event e = button(0, false); e.CtrlKey = false; return e; }(), {"key ControlRight up"}},
      // The event's own key is the event's.
      {key("MetaLeft", true), {"key MetaLeft down"}},
      {keyWith("MetaLeft", false, [](event& e) { e.MetaKey = false; }), {"key MetaLeft up"}},
      {keyWith("AltRight", false, [](event& e) { e.AltKey = false; }), {"key AltRight up"}},
  });
}

TEST(Input, LocksAreSetBeforeAKeyDown) {
  runSteps({
      {keyWith("KeyA", true, [](event& e) { e.CapsLock = true; }), {"locks caps on num -", "key KeyA down"}},
      {keyWith("KeyA", false, [](event& e) { e.CapsLock = false; }), {"key KeyA up"}},
      {keyWith("KeyA", true, [](event& e) { e.NumLock = false; }), {"locks caps - num off", "key KeyA down"}},
      // A lock key does its own locking; the other lock still applies.
      {keyWith("CapsLock", true, [](event& e) { e.CapsLock = true; e.NumLock = true; }),
       {"locks caps - num on", "key CapsLock down"}},
      {keyWith("NumLock", true, [](event& e) { e.NumLock = true; }), {"key NumLock down"}},
  });
}

TEST(Input, RepeatPressesWithoutTheServersRepeat) {
  runSteps({
      {keyWith("KeyA", true, [](event& e) { e.Repeat = false; }), {"key KeyA down without repeat"}},
      {keyWith("KeyA", true, [](event& e) { e.Repeat = true; }), {"key KeyA again without repeat"}},
      {keyWith("KeyA", false, [](event& e) { e.Repeat = true; }), {"key KeyA up"}},
      // Held without the member, then a repeat: it becomes a press again.
      {key("KeyA", true), {"key KeyA down"}},
      {keyWith("KeyA", true, [](event& e) { e.Repeat = true; }), {"key KeyA again without repeat"}},
      // A held modifier's repeats send nothing.
      {keyWith("ShiftLeft", true, [](event& e) { e.Repeat = false; }), {"key ShiftLeft down without repeat"}},
      {keyWith("ShiftLeft", true, [](event& e) { e.Repeat = true; }), {}},
      // An unknown code is not recorded: its release is not sent.
      {keyWith("Bogus", true, [](event& e) { e.Repeat = true; }), {"key Bogus down without repeat"}},
      {key("Bogus", false), {}},
      {ev("release"), {"key KeyA up", "key ShiftLeft up"}},
  });
}

// The pauses between release passes, recorded instead of taken.
struct pauseLog {
  std::vector<std::chrono::milliseconds> taken;
  input::pauseFunction record() {
    return [this](std::chrono::milliseconds d) { taken.push_back(d); };
  }
};

using pauses = std::vector<std::chrono::milliseconds>;
constexpr std::chrono::milliseconds releasePause{10};

TEST(Input, ReleaseSendsButtonsThenKeys) {
  recordingBackend b;
  pauseLog p;
  input in(b, p.record());
  in.apply(key("ShiftLeft", true));
  in.apply(button(0, true));
  b.calls.clear();
  in.apply(ev("release"));
  EXPECT_EQ(b.calls, (calls{"button 0 up", "key ShiftLeft up"}));
  EXPECT_TRUE(in.pressedButtons().empty());
  EXPECT_TRUE(in.pressedKeys().empty());
  EXPECT_EQ(p.taken, pauses{});  // nothing left after the first pass: no pause
  // The session goes on: a later press is tracked again.
  in.apply(button(1, true));
  EXPECT_EQ(in.pressedButtons(), std::vector<int64_t>{1});
}

TEST(Input, ReleaseRetriesUpToThreePasses) {
  recordingBackend b;
  pauseLog p;
  input in(b, p.record());
  in.apply(key("KeyA", true));
  in.apply(key("ControlLeft", true));
  in.apply(button(2, true));
  b.calls.clear();

  b.refuseKeys = 3;  // both keys refused in pass 0, one in pass 1
  in.release();
  EXPECT_TRUE(in.pressedKeys().empty());
  EXPECT_TRUE(in.pressedButtons().empty());
  EXPECT_EQ(b.calls.size(), 1u + 2 + 2 + 1);
  EXPECT_EQ(p.taken, (pauses{releasePause, releasePause}));  // before passes 1 and 2

  // A backend that refuses for good: three passes, then the entries stay.
  in.apply(button(3, true));
  b.refuseButtons = true;
  b.calls.clear();
  p.taken.clear();
  in.release();
  EXPECT_EQ(b.calls, (calls{"button 3 up", "button 3 up", "button 3 up"}));
  EXPECT_EQ(in.pressedButtons(), std::vector<int64_t>{3});
  EXPECT_EQ(p.taken, (pauses{releasePause, releasePause}));  // none after the last pass

}

}  // namespace
