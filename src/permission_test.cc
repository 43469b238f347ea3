/*
 * Builds files of several kinds in a fresh temporary directory and checks that only the empty
 * regular one is accepted, and that rewriting it changes the answer.
 */
#include "permission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

class Permission : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/xinject-perm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const char* name) { return dir + "/" + name; }
  std::string dir;
};

TEST_F(Permission, OnlyAnEmptyRegularFileQualifies) {
  std::ofstream(path("empty")).close();
  std::ofstream(path("full")) << "x";
  symlink(path("empty").c_str(), path("link").c_str());
  mkdir(path("dir").c_str(), 0700);
  mkfifo(path("fifo").c_str(), 0600);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr and the one byte held back keep the path terminated.
  std::strncpy(addr.sun_path, path("sock").c_str(), sizeof addr.sun_path - 1);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  EXPECT_TRUE(permitted(path("empty").c_str()));
  // lstat reports the link itself, so its empty target does not help; "empty/x" fails because a
  // regular file is no directory.
  for (const char* name : {"full", "link", "dir", "fifo", "sock", "missing", "empty/x"})
    EXPECT_FALSE(permitted(path(name).c_str())) << name;
  // A character device is refused though its size is 0.
  EXPECT_FALSE(permitted("/dev/null"));
  close(s);

  // Asked anew each time.
  std::ofstream(path("empty")) << "y";
  EXPECT_FALSE(permitted(path("empty").c_str()));
  truncate(path("empty").c_str(), 0);
  EXPECT_TRUE(permitted(path("empty").c_str()));
}

}  // namespace
