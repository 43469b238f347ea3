// Against a real Xvfb (the end-to-end tests' harness), checked through a
// second client: per-key auto-repeat, the modifier map and Num Lock's
// modifier as the keymap has them, and the locked modifiers.
#include "keyboard_x11.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "harness.h"

namespace {

constexpr uint8_t keyA = 38, shiftLeft = 50, numLock = 77;

class KeyboardX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = harness::connectDisplay(server_.display());
    events_.emplace(c_);
  }
  void TearDown() override {
    events_.reset();
    xcb_disconnect(c_);
  }

  // Flushes and waits until the server has processed what was sent; the
  // events that came before the reply are handed on, as the backend does.
  void sync() {
    events_->await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, harness::waitLimit);
  }

  harness::xvfb server_;
  harness::observer obs_{server_.display()};
  xcb_connection_t* c_ = nullptr;
  std::optional<x11Events> events_;
};

TEST_F(KeyboardX11, AutoRepeatOfOneKey) {
  keyboardX11 k(*events_);
  ASSERT_EQ(k.autoRepeat(keyA), true);
  EXPECT_EQ(k.autoRepeat(shiftLeft), false);  // Xvfb's keymap: modifiers do not repeat
  setAutoRepeat(c_, keyA, false);
  EXPECT_EQ(k.autoRepeat(keyA), false);
  std::vector<bool> bits = obs_.autoRepeats();
  EXPECT_FALSE(bits.at(keyA));
  bits[keyA] = true;
  setAutoRepeat(c_, keyA, true);
  sync();
  EXPECT_EQ(obs_.autoRepeats(), bits) << "another key's bit changed";
}

TEST_F(KeyboardX11, ModifiersAndNumLockAsTheKeymapHasThem) {
  keyboardX11 k(*events_);
  EXPECT_EQ(k.modifiersOf(shiftLeft), XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(k.modifiersOf(keyA), 0);
  EXPECT_EQ(k.numLockModifier(), XCB_MOD_MASK_2);

  // Changed by another client: the MappingNotify that says so reaches the
  // keyboard through the connection's reader, whoever reads it.
  obs_.setModifierKeys(4, {});
  obs_.setModifierKeys(5, {numLock});
  sync();
  EXPECT_EQ(k.numLockModifier(), XCB_MOD_MASK_3);
  EXPECT_EQ(k.modifiersOf(numLock), XCB_MOD_MASK_3);
  obs_.setModifierKeys(5, {});
  sync();
  EXPECT_EQ(k.numLockModifier(), 0) << "Num Lock on no modifier";
}

TEST_F(KeyboardX11, SetsLocksWhereTheyDiffer) {
  keyboardX11 k(*events_);
  obs_.clearEvents();
  EXPECT_EQ(k.setLocks(XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK), XCB_MOD_MASK_LOCK);
  sync();
  EXPECT_TRUE(obs_.modifiers() & XCB_MOD_MASK_LOCK);
  EXPECT_EQ(k.setLocks(XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK), 0) << "already on";
  // Only the bits in the mask: Mod2 goes on, Lock stays.
  EXPECT_EQ(k.setLocks(XCB_MOD_MASK_2, XCB_MOD_MASK_2), XCB_MOD_MASK_2);
  sync();
  EXPECT_EQ(obs_.modifiers() & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
  EXPECT_EQ(k.setLocks(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2, 0), XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
  sync();
  EXPECT_EQ(obs_.modifiers() & (XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2), 0);
  EXPECT_EQ(k.setLocks(0, XCB_MOD_MASK_LOCK), 0) << "nothing asked";
  EXPECT_TRUE(obs_.eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE}).empty()) << "a lock change made a key event";
}

// A server that does not answer (stopped here) holds nothing up for long:
// the answer counts as missing, and once the server goes on, the late one
// is dropped and the next request is answered.
TEST_F(KeyboardX11, NoAnswerInTimeIsNoAnswer) {
  keyboardX11 k(*events_);
  ASSERT_EQ(k.autoRepeat(keyA), true);
  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  std::optional<bool> during = k.autoRepeat(keyA);
  uint8_t locks = k.setLocks(XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK);
  ::kill(server_.pid(), SIGCONT);
  EXPECT_EQ(during, std::nullopt);
  EXPECT_EQ(locks, 0);
  EXPECT_EQ(k.autoRepeat(keyA), true);
  EXPECT_EQ(k.modifiersOf(shiftLeft), XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(k.setLocks(XCB_MOD_MASK_LOCK, XCB_MOD_MASK_LOCK), XCB_MOD_MASK_LOCK) << "given up for good";
}

}  // namespace
