// Input injected through xinject into a private Xvfb, checked on the events
// a second client receives on the root window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// One step: lines written to the session, then the events (motion included)
// that the observer must receive for them, in order and nothing else.
struct step {
  std::vector<std::string> lines;
  std::vector<inputEvent> expected;
};

struct injectCase {
  const char* name;
  std::vector<step> steps;
};

void PrintTo(const injectCase& c, std::ostream* os) { *os << c.name; }

// The pointer starts every case here.
constexpr int startX = 100, startY = 100;

std::vector<inputEvent> repeat(const std::vector<inputEvent>& what, int times) {
  std::vector<inputEvent> r;
  for (int i = 0; i < times; ++i) r.insert(r.end(), what.begin(), what.end());
  return r;
}

std::vector<inputEvent> concat(std::initializer_list<std::vector<inputEvent>> parts) {
  std::vector<inputEvent> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

class InjectBase : public sharedDisplay {
 protected:

  void SetUp() override {
    obs_->resetInput(startX, startY);
    s_ = std::make_unique<session>(*server_);
    ASSERT_TRUE(s_->ready()) << s_->status.value_or("(no status line)") << "\n" << s_->proc.err();
  }

  void TearDown() override {
    if (!s_) return;
    s_->proc.closeStdin();
    EXPECT_EQ(s_->proc.wait(), exitStatus::code(0)) << s_->proc.err();
    EXPECT_TRUE(obs_->nothingHeld()) << "keys or buttons left held at exit";
    EXPECT_EQ(s_->proc.out(), "{\"ready\":true}\n");
  }

  // Writes the lines and returns the events they caused, up to the barrier.
  std::vector<inputEvent> inject(const std::vector<std::string>& lines) {
    return injected(s_->proc, *obs_, lines);
  }

  std::unique_ptr<session> s_;
};


class InjectTest : public InjectBase, public ::testing::WithParamInterface<injectCase> {};

TEST_P(InjectTest, DeliversExactlyTheExpectedEvents) {
  const injectCase& c = GetParam();
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(inject(c.steps[i].lines), c.steps[i].expected);
  }
}

const double belowHalf = 0.49999999999999994;  // the largest double below 0.5

// The screen is 1280x800: the server itself keeps the pointer within
// 0..1279, 0..799, so what the tests see of a far move is the edge.
const injectCase moveCases[] = {
    {"MoveInside", {{{moveLine(300, 200)}, {motion(300, 200)}}}},
    {"MovesInOrder",
     {{{moveLine(10, 20), moveLine(30, 40), moveLine(50, 60)},
       {motion(10, 20), motion(30, 40), motion(50, 60)}}}},
    {"MoveBeyondScreenStopsAtEdge", {{{moveLine(2000, 3000)}, {motion(1279, 799)}}}},
    {"MoveAtSixteenBitLimitsIsSent", {{{moveLine(32767, -32768)}, {motion(1279, 0)}}}},
    {"MoveOutsideSixteenBitsIsDropped",
     {{{moveLine(32768, 0), moveLine(0, 32768), moveLine(-32769, 5), moveLine(5, -32769)}, {}}}},
    {"HugeMoveClampedStillOutOfRange",
     {{{moveLine(1e9, -1e9), moveLine(-1e9, 10), moveLine(1e308, 1e308)}, {}}}},
    {"RoundsHalvesAwayFromZero",
     {{{moveLine(10.5, 20.5)}, {motion(11, 21)}},
      {{moveLine(2.5, 3.5)}, {motion(3, 4)}},
      {{moveLine(-10.5, 30.4)}, {motion(0, 30)}}}},
    {"JustBelowHalfRoundsDown",
     {{{moveLine(belowHalf, 100)}, {motion(0, 100)}},
      {{moveLine(200.49, -0.4)}, {motion(200, 0)}}}},
    {"TinyNumberIsZero",
     {{{R"({"type":"move","x":1e-400,"y":50})"}, {motion(0, 50)}}}},
};
INSTANTIATE_TEST_SUITE_P(Move, InjectTest, ::testing::ValuesIn(moveCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Button index 0-4 maps to X buttons 1, 2, 3, 8, 9.
const injectCase buttonCases[] = {
    {"PrimaryMiddleSecondary",
     {{{buttonLine(0, true), buttonLine(0, false), buttonLine(1, true), buttonLine(1, false),
        buttonLine(2, true), buttonLine(2, false)},
       concat({click(1), click(2), click(3)})}}},
    {"BackAndForwardAreButtons8And9",
     {{{buttonLine(3, true), buttonLine(4, true), buttonLine(3, false), buttonLine(4, false)},
       {buttonPress(8), buttonPress(9), buttonRelease(8), buttonRelease(9)}}}},
    {"ReleaseWithoutPressSendsNothing",
     {{{buttonLine(0, false), buttonLine(3, false), buttonLine(4, false)}, {}}}},
    {"OutOfRangeIndexSendsNothing",
     {{{buttonLine(5, true), buttonLine(5, false), buttonLine(-1, true), buttonLine(-1, false),
        buttonLine(1000, true), buttonLine(-9223372036854775807LL, true)},
       {}}}},
    {"MissingDownIsARelease",
     {{{buttonLine(2, true), R"({"type":"button","button":2})"}, click(3)},
      {{R"({"type":"button","button":2})"}, {}}}},
};
INSTANTIATE_TEST_SUITE_P(Button, InjectTest, ::testing::ValuesIn(buttonCases),
                         [](const auto& p) { return std::string(p.param.name); });

// 40 units make a notch: dy<0 is button 4, dy>0 5, dx<0 6, dx>0 7; the
// horizontal axis goes first; each axis keeps its remainder.
const injectCase wheelCases[] = {
    {"OneNotchEachDirection",
     {{{wheelLine(0, -40)}, click(4)},
      {{wheelLine(0, 40)}, click(5)},
      {{wheelLine(-40, 0)}, click(6)},
      {{wheelLine(40, 0)}, click(7)}}},
    {"RemainderCarriesOver",
     {{{wheelLine(0, 39)}, {}}, {{wheelLine(0, 1)}, click(5)}, {{wheelLine(0, 39)}, {}}}},
    {"SeveralNotchesInOneEvent", {{{wheelLine(0, -120)}, repeat(click(4), 3)}}},
    {"HorizontalBeforeVertical",
     {{{wheelLine(-45, 45)}, concat({click(6), click(5)})},
      {{wheelLine(-35, 35)}, concat({click(6), click(5)})}}},
    {"OppositeDirectionsCancel", {{{wheelLine(0, 30), wheelLine(0, -30), wheelLine(0, -39)}, {}}}},
    {"DeltaClampedTo500",
     // 900 is taken as 500: 12 notches and 20 left over, which the next 20
     // completes.
     {{{wheelLine(900, 0)}, repeat(click(7), 12)}, {{wheelLine(20, 0)}, click(7)}}},
    {"SmallFractionsAddUp", {{std::vector<std::string>(80, wheelLine(0, -0.5)), click(4)}}},
};
INSTANTIATE_TEST_SUITE_P(Wheel, InjectTest, ::testing::ValuesIn(wheelCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Ignored members nested as deep as a 4095-byte line allows.
std::string nestedArrays(int depth) {
  return R"({"n":)" + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + R"(,"type":"key","code":"KeyB","down":true})";
}
std::string nestedObjects(int depth) {
  std::string v = "0";
  for (int i = 0; i < depth; ++i) v = R"({"a":)" + v + "}";
  return R"({"n":)" + v + R"(,"type":"key","code":"KeyB","down":false})";
}

// X keycode = Linux key number + 8.
const injectCase keyCases[] = {
    {"DeeplyNestedIgnoredMembers",
     {{{nestedArrays(2020), nestedObjects(670)}, {keyPress(56), keyRelease(56)}}}},
    {"KeyA",
     {{{keyLine("KeyA", true), keyLine("KeyA", false)}, {keyPress(38), keyRelease(38)}}}},
    {"TableEntries",
     {{{keyLine("Escape", true), keyLine("Escape", false), keyLine("F24", true),
        keyLine("F24", false), keyLine("IntlYen", true), keyLine("IntlYen", false),
        keyLine("MetaRight", true), keyLine("MetaRight", false)},
       {keyPress(9), keyRelease(9), keyPress(202), keyRelease(202), keyPress(132),
        keyRelease(132), keyPress(134), keyRelease(134)}}}},
    {"ModifierHeldAcrossOtherKeys",
     {{{keyLine("ShiftLeft", true), keyLine("KeyZ", true), keyLine("KeyZ", false),
        keyLine("ShiftLeft", false)},
       {keyPress(50), keyPress(52), keyRelease(52), keyRelease(50)}}}},
    {"UnknownCodesSendNothing",
     {{{keyLine("keya", true), keyLine("keya", false), keyLine("", true), keyLine("KEYA", true),
        keyLine("Unidentified", true), keyLine("Fn", true), keyLine("F25", true)},
       {}}}},
    {"KeyReleaseWithoutPressSendsNothing",
     {{{keyLine("KeyA", false), keyLine("Escape", false)}, {}}}},
    {"MissingDownIsARelease",
     {{{keyLine("KeyQ", true), R"({"type":"key","code":"KeyQ"})"}, {keyPress(24), keyRelease(24)}},
      {{R"({"type":"key","code":"KeyQ"})"}, {}}}},
    {"BadLinesAreDroppedAndSessionGoesOn",
     {{{"", "not json", R"({"type":"key","code":"KeyA","down":true}{"x":1})",
        R"({"type":"key","code":"KeyA","down":1})", "null", "{}", R"({"type":"Key","code":"KeyA","down":true})"},
       {}},
      {{R"({"TYPE":"key","Code":"KeyA","DOWN":true})", keyLine("KeyA", false)},
       {keyPress(38), keyRelease(38)}}}},
};
INSTANTIATE_TEST_SUITE_P(Key, InjectTest, ::testing::ValuesIn(keyCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A "release" event lets go of every held button, then every held key (in
// no particular order within each), and the session goes on with nothing
// recorded as held.
TEST_F(InjectBase, ReleaseEventReleasesButtonsThenKeys) {
  auto pressed = inject({buttonLine(0, true), buttonLine(3, true), keyLine("ShiftLeft", true),
                         keyLine("KeyC", true)});
  EXPECT_EQ(pressed, (std::vector<inputEvent>{buttonPress(1), buttonPress(8), keyPress(50),
                                               keyPress(54)}));
  auto released = inject({releaseLine()});
  ASSERT_EQ(released.size(), 4u) << ::testing::PrintToString(released);
  std::vector<inputEvent> buttons(released.begin(), released.begin() + 2);
  std::vector<inputEvent> keys(released.begin() + 2, released.end());
  EXPECT_THAT(buttons, ::testing::UnorderedElementsAre(buttonRelease(1), buttonRelease(8)));
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre(keyRelease(50), keyRelease(54)));
  EXPECT_TRUE(obs_->nothingHeld());

  // Nothing is recorded as held any more: releases send nothing ...
  EXPECT_EQ(inject({buttonLine(0, false), buttonLine(3, false), keyLine("ShiftLeft", false),
                    keyLine("KeyC", false), releaseLine()}),
            std::vector<inputEvent>{});
  // ... and the session still injects.
  EXPECT_EQ(inject({buttonLine(0, true), buttonLine(0, false)}), click(1));
}

}  // namespace
