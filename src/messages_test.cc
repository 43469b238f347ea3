#include "messages.h"

#include <gtest/gtest.h>

namespace {

// The one place the tests spell the texts out: every other test takes them
// from messages.h, so a change of wording is made, and seen, here.
TEST(Messages, Wording) {
  EXPECT_EQ(noPermissionMessage, "Oturum giriş izni yok.");
  EXPECT_EQ(setupMessage, "Oturum başlatılamadı");
  EXPECT_EQ(waylandMessage, "Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın");
  EXPECT_EQ(displayMessage, "X11 ekranına erişilemedi");
  EXPECT_EQ(xtestMessage, "X11 XTEST uzantısına erişilemedi");
  EXPECT_EQ(stoppedMessage, "Oturum sürdürülemedi");
  EXPECT_EQ(readFailedMessage, "Girdi okunamadı");
  EXPECT_EQ(lostMessage, "X11 ekran bağlantısı koptu");
  EXPECT_EQ(lineTooLongMessage(4095), "Girdi satırı çok uzun: en çok 4095 bayt olabilir");
}

}  // namespace
