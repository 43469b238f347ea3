// The browser's own key attributes passed on an event line: repeat, the four
// modifier flags and the two lock states, checked on a private Xvfb through a
// second client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// X keycodes (Linux key number + 8).
constexpr uint8_t keyA = 38, shiftLeft = 50, shiftRight = 62, controlLeft = 37, altLeft = 64,
                  capsLock = 66, numLock = 77, numpad1 = 87;

// A key line with extra members, written as they come ("\"repeat\":true").
std::string keyWith(std::string_view code, bool down, std::string_view members) {
  std::string line = keyLine(code, down);
  line.pop_back();
  return line + "," + std::string(members) + "}";
}

std::string buttonWith(int index, bool down, std::string_view members) {
  std::string line = buttonLine(index, down);
  line.pop_back();
  return line + "," + std::string(members) + "}";
}

size_t count(const std::vector<inputEvent>& events, const inputEvent& e) {
  size_t n = 0;
  for (const auto& x : events) n += x == e;
  return n;
}

class KeysTest : public sharedDisplay {
 protected:
  void SetUp() override {
    obs_->resetInput();
    // Locks are the keyboard's, not released with the keys: off for each test.
    if (obs_->modifiers() & XCB_MOD_MASK_LOCK) obs_->tapKey(capsLock);
    if (uint16_t num = obs_->modifierOf(numLock); num && (obs_->modifiers() & num))
      obs_->tapKey(numLock);
    obs_->clearEvents();
    repeatsBefore_ = obs_->autoRepeats();
    ASSERT_TRUE(repeatsBefore_.at(keyA)) << "the server's auto-repeat is off for KeyA already";
    s_ = std::make_unique<session>(*server_);
    ASSERT_TRUE(s_->ready()) << s_->status.value_or("(no status line)") << "\n" << s_->proc.err();
  }

  void TearDown() override {
    if (!s_ || !s_->proc.running()) return;
    s_->proc.closeStdin();
    EXPECT_EQ(s_->proc.wait(), exitStatus::code(0)) << s_->proc.err();
    EXPECT_TRUE(obs_->nothingHeld()) << "keys or buttons left held at exit";
    EXPECT_EQ(obs_->autoRepeats(), repeatsBefore_) << "auto-repeat not as it was";
  }

  void write(const std::vector<std::string>& lines) {
    for (const auto& l : lines) ASSERT_TRUE(s_->proc.writeLine(l)) << l;
  }

  // The events the lines caused, up to the barrier.
  std::vector<inputEvent> inject(const std::vector<std::string>& lines) {
    obs_->clearEvents();
    write(lines);
    EXPECT_TRUE(barrier(s_->proc, *obs_)) << "the barrier motion never arrived";
    std::vector<inputEvent> got = obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE,
                                                  XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE});
    return got;
  }

  void pauseFor(ms d) { obs_->waitFor([] { return false; }, d); }

  std::vector<bool> repeatsBefore_;
  std::unique_ptr<session> s_;
};

// A held key whose key-up is late (the network stalled) types one
// character, not one every 40 ms: its auto-repeat is off while held.
TEST_F(KeysTest, HeldKeyWithRepeatMemberDoesNotRepeatDuringAStall) {
  obs_->clearEvents();
  write({keyWith("KeyA", true, R"("repeat":false)")});
  ASSERT_TRUE(barrier(s_->proc, *obs_));
  EXPECT_FALSE(obs_->autoRepeats().at(keyA)) << "auto-repeat still on while held";
  pauseFor(ms(3000));
  ASSERT_TRUE(barrier(s_->proc, *obs_));
  size_t presses = count(obs_->events(), keyPress(keyA));
  std::cout << "KeyPress events in a 3 s hold: " << presses << "\n";
  EXPECT_EQ(presses, 1u);

  EXPECT_EQ(inject({keyLine("KeyA", false)}), std::vector<inputEvent>{keyRelease(keyA)});
  EXPECT_EQ(obs_->autoRepeats(), repeatsBefore_) << "auto-repeat not restored at the key-up";
}

// The remote side's own repeats each reach the application as one press,
// and nothing else repeats.
TEST_F(KeysTest, EachRepeatLineGivesOnePress) {
  constexpr int repeats = 45;  // 1.5 s at 33 ms: past the server's repeat delay
  obs_->clearEvents();
  write({keyWith("KeyA", true, R"("repeat":false)")});
  for (int i = 0; i < repeats; ++i) {
    pauseFor(ms(33));
    write({keyWith("KeyA", true, R"("repeat":true)")});
  }
  write({keyLine("KeyA", false)});
  ASSERT_TRUE(barrier(s_->proc, *obs_));
  auto keys = obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE});
  EXPECT_EQ(count(keys, keyPress(keyA)), size_t{repeats + 1});
  EXPECT_EQ(count(keys, keyRelease(keyA)), size_t{repeats + 1});
  // Pairs in order: press, then release and press for each repeat.
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(keys[i], i % 2 ? keyRelease(keyA) : keyPress(keyA)) << "event " << i;
  EXPECT_EQ(obs_->autoRepeats(), repeatsBefore_);
}

// Pressed again at once after its release, before the server has confirmed
// that release: the repeat is off again for the new press.
TEST_F(KeysTest, PressedAgainRightAfterItsReleaseRepeatIsOffAgain) {
  EXPECT_EQ(inject({keyWith("KeyA", true, R"("repeat":false)"), keyLine("KeyA", false),
                    keyWith("KeyA", true, R"("repeat":false)")}),
            (std::vector<inputEvent>{keyPress(keyA), keyRelease(keyA), keyPress(keyA)}));
  EXPECT_FALSE(obs_->autoRepeats().at(keyA)) << "auto-repeat on for the second press";
  EXPECT_EQ(inject({keyLine("KeyA", false)}), std::vector<inputEvent>{keyRelease(keyA)});
  EXPECT_EQ(obs_->autoRepeats(), repeatsBefore_);
}

// A modifier is not typed: its repeats send nothing; and repeat false for
// a key held without the member starts no second press stream either.
TEST_F(KeysTest, RepeatOfAModifierSendsNothing) {
  EXPECT_EQ(inject({keyWith("ShiftLeft", true, R"("repeat":false)"),
                    keyWith("ShiftLeft", true, R"("repeat":true)"),
                    keyWith("ShiftLeft", true, R"("REPEAT":true)")}),
            std::vector<inputEvent>{keyPress(shiftLeft)});
  EXPECT_TRUE(obs_->keyHeld(shiftLeft));
  EXPECT_EQ(inject({keyLine("ShiftLeft", false)}), std::vector<inputEvent>{keyRelease(shiftLeft)});
}

// A line without the member, or with it null, is today's: a second press
// of a held key is sent as it is (and the server drops it).
TEST_F(KeysTest, WithoutRepeatMemberAutoRepeatStaysOn) {
  EXPECT_EQ(inject({keyLine("KeyA", true), keyWith("KeyA", true, R"("repeat":null)")}),
            std::vector<inputEvent>{keyPress(keyA)});
  EXPECT_TRUE(obs_->autoRepeats().at(keyA));
  write({keyLine("KeyA", false)});
}

// A session killed with the key held: tests/faults/guardian_test.cc.

// Withdrawal is a way out too: the key is released and its repeat restored.
TEST_F(KeysTest, WithdrawalRestoresAutoRepeat) {
  EXPECT_EQ(inject({keyWith("KeyA", true, R"("repeat":false)"),
                    keyWith("KeyS", true, R"("repeat":false)")}),
            (std::vector<inputEvent>{keyPress(keyA), keyPress(39)}));
  s_->perm.remove();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_EQ(obs_->autoRepeats(), repeatsBefore_);
}

// A modifier flag that is false lets go of the keys of that modifier that
// the session holds, before the event is applied.
struct flagCase {
  const char* name;
  std::vector<std::string> held;     // lines first, all expected to press
  std::vector<std::string> lines;    // then these
  std::vector<inputEvent> expected;  // what these lines cause, in order
};
void PrintTo(const flagCase& c, std::ostream* os) { *os << c.name; }

class FlagsTest : public KeysTest, public ::testing::WithParamInterface<flagCase> {};

TEST_P(FlagsTest, ReleasesOnlyWhatIsHeldBeforeTheEvent) {
  const flagCase& c = GetParam();
  inject(c.held);
  auto got = inject(c.lines);
  // Keys released together are released in no particular order.
  ASSERT_EQ(got.size(), c.expected.size()) << ::testing::PrintToString(got);
  for (size_t i = 0; i < got.size();) {
    size_t j = i;
    while (j < got.size() && got[j].type == got[i].type && got[j].type == XCB_KEY_RELEASE) ++j;
    if (j == i) j = i + 1;
    std::vector<inputEvent> a(got.begin() + i, got.begin() + j),
        b(c.expected.begin() + i, c.expected.begin() + j);
    EXPECT_THAT(a, ::testing::UnorderedElementsAreArray(b)) << "from event " << i;
    i = j;
  }
  write({releaseLine()});
}

const flagCase flagCases[] = {
    {"ShiftFalseReleasesShiftBeforeTheKey",
     {keyLine("ShiftLeft", true)},
     {keyWith("KeyA", true, R"("shiftKey":false)")},
     {keyRelease(shiftLeft), keyPress(keyA)}},
    {"BothSidesReleased",
     {keyLine("ShiftLeft", true), keyLine("ShiftRight", true)},
     {keyWith("KeyA", true, R"("shiftKey":false,"ctrlKey":false)")},
     {keyRelease(shiftLeft), keyRelease(shiftRight), keyPress(keyA)}},
    {"CtrlFalseOnAButton",
     {keyLine("ControlLeft", true)},
     {buttonWith(0, true, R"("ctrlKey":false)"), buttonLine(0, false)},
     {keyRelease(controlLeft), buttonPress(1), buttonRelease(1)}},
    {"AltFalseOnAKeyUp",
     {keyLine("AltLeft", true), keyLine("KeyA", true)},
     {keyWith("KeyA", false, R"("altKey":false)")},
     {keyRelease(altLeft), keyRelease(keyA)}},
    {"MetaFalse",
     {keyLine("MetaLeft", true)},
     {keyWith("KeyA", true, R"("MetaKey":false)")},
     {keyRelease(133), keyPress(keyA)}},
    {"TrueOrAbsentOrNullKeepsThem",
     {keyLine("ShiftLeft", true), keyLine("ControlLeft", true)},
     {keyWith("KeyA", true, R"("shiftKey":true,"ctrlKey":null,"altKey":false)")},
     {keyPress(keyA)}},
    {"TrueNeverPresses",
     {},
     {keyWith("KeyA", true, R"("shiftKey":true,"ctrlKey":true,"altKey":true,"metaKey":true)")},
     {keyPress(keyA)}},
    // The key of the event itself is the event's to press or release.
    {"TheEventsOwnKeyIsLeftToIt",
     {keyLine("ShiftLeft", true)},
     {keyWith("ShiftLeft", true, R"("shiftKey":false)"),
      keyWith("ShiftLeft", false, R"("shiftKey":false)")},
     {keyRelease(shiftLeft)}},
    // AltRight is AltGraph on many layouts, where the browser says altKey
    // false while it is held: letting go of it would change the character.
    {"AltFalseKeepsAltRight",
     {keyLine("AltRight", true)},
     {keyWith("KeyQ", true, R"("altKey":false)")},
     {keyPress(24)}},
};
INSTANTIATE_TEST_SUITE_P(Flags, FlagsTest, ::testing::ValuesIn(flagCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Only what the session pressed is released: a Shift that the local user
// holds stays held.
TEST_F(KeysTest, ModifierHeldByTheLocalUserStaysHeld) {
  xcb_connection_t* c = obs_->connection();
  xcb_test_fake_input(c, XCB_KEY_PRESS, shiftLeft, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(shiftLeft); }));
  EXPECT_EQ(inject({keyWith("KeyA", true, R"("shiftKey":false)"), keyLine("KeyA", false)}),
            (std::vector<inputEvent>{keyPress(keyA), keyRelease(keyA)}));
  EXPECT_TRUE(obs_->keyHeld(shiftLeft));
  obs_->resetInput();
}

// The lock states: set before the key without any key event.
TEST_F(KeysTest, CapsLockFalseTypesSmallLetterWithoutALockKeyEvent) {
  obs_->tapKey(capsLock);
  ASSERT_TRUE(obs_->modifiers() & XCB_MOD_MASK_LOCK);
  auto got = inject({keyWith("KeyA", true, R"("capsLock":false)"), keyLine("KeyA", false)});
  EXPECT_EQ(got, (std::vector<inputEvent>{keyPress(keyA), keyRelease(keyA)}));
  ASSERT_FALSE(obs_->eventStates().empty());
  uint16_t state = obs_->eventStates().front();
  EXPECT_EQ(obs_->keysym(keyA, state), uint32_t{'a'}) << "state " << state;
  EXPECT_FALSE(obs_->modifiers() & XCB_MOD_MASK_LOCK);
}

TEST_F(KeysTest, CapsLockTrueTypesCapitalAndStaysOn) {
  auto got = inject({keyWith("KeyA", true, R"("capsLock":true,"numLock":false)"),
                     keyLine("KeyA", false)});
  EXPECT_EQ(got, (std::vector<inputEvent>{keyPress(keyA), keyRelease(keyA)}));
  ASSERT_FALSE(obs_->eventStates().empty());
  EXPECT_EQ(obs_->keysym(keyA, obs_->eventStates().front()), uint32_t{'A'});
  // The lock is the keyboard's: it stays after the session.
  s_->proc.closeStdin();
  EXPECT_EQ(s_->proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs_->modifiers() & XCB_MOD_MASK_LOCK);
}

// Num Lock's modifier is the one its key is on in this keymap; moved to
// Mod3 here, so a fixed Mod2 would miss it.
TEST_F(KeysTest, NumLockFollowsTheKeymapsModifier) {
  ASSERT_EQ(obs_->modifierOf(numLock), XCB_MOD_MASK_2);
  obs_->setModifierKeys(4, {});         // Mod2: nothing
  obs_->setModifierKeys(5, {numLock});  // Mod3: Num Lock
  ASSERT_EQ(obs_->modifierOf(numLock), XCB_MOD_MASK_3);
  auto got = inject({keyWith("Numpad1", true, R"("numLock":true)"), keyLine("Numpad1", false)});
  EXPECT_EQ(got, (std::vector<inputEvent>{keyPress(numpad1), keyRelease(numpad1)}));
  uint16_t mods = obs_->modifiers();
  EXPECT_TRUE(mods & XCB_MOD_MASK_3) << "mask " << mods;
  EXPECT_FALSE(mods & XCB_MOD_MASK_2) << "mask " << mods;
  // And it follows a change during the session.
  obs_->setModifierKeys(5, {});
  obs_->setModifierKeys(4, {numLock});
  inject({keyWith("Numpad1", true, R"("numLock":false)"), keyLine("Numpad1", false)});
  EXPECT_FALSE(obs_->modifiers() & XCB_MOD_MASK_2);
  inject({keyWith("Numpad1", true, R"("numLock":true)"), keyLine("Numpad1", false)});
  EXPECT_TRUE(obs_->modifiers() & XCB_MOD_MASK_2);
}

// On the lock keys themselves the key does the locking: a lock member there
// changes nothing beyond the key's own toggle.
TEST_F(KeysTest, LockMembersOnTheLockKeysAreLeftToTheKey) {
  auto got = inject({keyWith("CapsLock", true, R"("capsLock":true)"),
                     keyWith("CapsLock", false, R"("capsLock":true)")});
  EXPECT_EQ(got, (std::vector<inputEvent>{keyPress(capsLock), keyRelease(capsLock)}));
  EXPECT_TRUE(obs_->modifiers() & XCB_MOD_MASK_LOCK) << "toggled twice";
  // Key-ups do not set locks either.
  inject({keyWith("KeyA", false, R"("capsLock":false)")});
  EXPECT_TRUE(obs_->modifiers() & XCB_MOD_MASK_LOCK);
}

}  // namespace
