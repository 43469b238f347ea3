#include "permission_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

struct change {
  const char* name;
  std::function<void(const std::string& dir, const std::string& path)> act;
  bool withdraws;
};
void PrintTo(const change& c, std::ostream* os) { *os << c.name; }

void touch(const std::string& p) {
  ::close(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}
void append(const std::string& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
}

const change changes[] = {
    {"Nothing", [](const std::string&, const std::string&) {}, false},
    {"OtherFileInTheDirectory",
     [](const std::string& d, const std::string&) {
       touch(d + "/other");
       append(d + "/other");
       ::unlink((d + "/other").c_str());
     },
     false},
    {"Deleted", [](const std::string&, const std::string& p) { ::unlink(p.c_str()); }, true},
    {"DeletedAndCreated",
     [](const std::string&, const std::string& p) {
       ::unlink(p.c_str());
       touch(p);
     },
     true},
    {"RenamedAwayAndBack",
     [](const std::string& d, const std::string& p) {
       ::rename(p.c_str(), (d + "/away").c_str());
       ::rename((d + "/away").c_str(), p.c_str());
     },
     true},
    {"WrittenAndTruncated",
     [](const std::string&, const std::string& p) {
       append(p);
       ::truncate(p.c_str(), 0);
     },
     true},
    {"WrittenThroughAnotherLink",
     [](const std::string& d, const std::string& p) {
       ::mkdir((d + "/sub").c_str(), 0700);
       ::link(p.c_str(), (d + "/sub/link").c_str());
       append(d + "/sub/link");
       ::truncate((d + "/sub/link").c_str(), 0);
     },
     true},
    {"ReplacedByRename",
     [](const std::string& d, const std::string& p) {
       touch(d + "/next");
       ::rename((d + "/next").c_str(), p.c_str());
     },
     false},
    // What is renamed over the name is looked at: it must qualify, and
    // two replacements with no look between them leave the first unseen,
    // whatever the second put there.
    {"ReplacedByNonEmptyFile",
     [](const std::string& d, const std::string& p) {
       touch(d + "/next");
       append(d + "/next");
       ::rename((d + "/next").c_str(), p.c_str());
     },
     true},
    {"ReplacedByNonEmptyFileThenEmptyFile",
     [](const std::string& d, const std::string& p) {
       touch(d + "/full");
       append(d + "/full");
       touch(d + "/next");
       ::rename((d + "/full").c_str(), p.c_str());
       ::rename((d + "/next").c_str(), p.c_str());
     },
     true},
    {"ReplacedBySymlinkThenEmptyFile",
     [](const std::string& d, const std::string& p) {
       touch(d + "/target");
       ASSERT_EQ(::symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
       touch(d + "/next");
       ::rename((d + "/link").c_str(), p.c_str());
       ::rename((d + "/next").c_str(), p.c_str());
     },
     true},
    {"ReplacedTwiceByEmptyFiles",
     [](const std::string& d, const std::string& p) {
       touch(d + "/one");
       touch(d + "/two");
       ::rename((d + "/one").c_str(), p.c_str());
       ::rename((d + "/two").c_str(), p.c_str());
     },
     true},
    // After the replacement the new file is the one followed: writing into
    // it is a withdrawal, writing into the old one (still linked elsewhere) is not.
    {"ReplacedThenOldWritten",
     [](const std::string& d, const std::string& p) {
       ::link(p.c_str(), (d + "/old").c_str());
       touch(d + "/next");
       ::rename((d + "/next").c_str(), p.c_str());
       append(d + "/old");
     },
     false},
    {"ReplacedThenNewWritten",
     [](const std::string& d, const std::string& p) {
       touch(d + "/next");
       ::rename((d + "/next").c_str(), p.c_str());
       append(p);
       ::truncate(p.c_str(), 0);
     },
     true},
    // Truncating cannot be told from writing and truncating again.
    {"TruncatedWhileEmpty",
     [](const std::string&, const std::string& p) {
       ::close(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
     },
     true},
    {"OpenedForWritingAndClosed",
     [](const std::string&, const std::string& p) {
       ::close(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
     },
     false},
    {"ModeOwnerAndTimes",
     [](const std::string&, const std::string& p) {
       ::chmod(p.c_str(), 0400);
       EXPECT_EQ(::chown(p.c_str(), ::getuid(), ::getgid()), 0);
       ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0);
     },
     false},
    {"DirectoryRenamed",
     [](const std::string& d, const std::string&) { ::rename(d.c_str(), (d + "-moved").c_str()); },
     true},
};

class PermissionWatch : public ::testing::TestWithParam<change> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/xinject-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/permission";
    touch(path);
  }
  void TearDown() override { std::system(("rm -rf " + dir + " " + dir + "-moved").c_str()); }
  std::string dir, path;
};

TEST_P(PermissionWatch, ReportsWithdrawalsOnly) {
  permissionWatch w = permissionWatch::arm(path.c_str());
  ASSERT_GE(w.fd(), 0);
  EXPECT_TRUE(w.intact());
  GetParam().act(dir, path);
  EXPECT_EQ(w.intact(), !GetParam().withdraws);
  EXPECT_EQ(w.withdrawn(), GetParam().withdraws);
  // Latched.
  EXPECT_EQ(w.intact(), !GetParam().withdraws);
}

INSTANTIATE_TEST_SUITE_P(Changes, PermissionWatch, ::testing::ValuesIn(changes),
                         [](const auto& p) { return std::string(p.param.name); });

// Another process writing into the directory without pause (a log beside
// the permission) must not hold the reader: one look at the reports reads a
// bounded amount, however many are queued, and leaves the rest readable; a
// withdrawal behind them is seen by the looks that follow.
TEST(PermissionWatchBusy, OneLookReadsABoundedAmount) {
  char tmpl[] = "/tmp/xinject-watch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/permission";
  touch(path);
  permissionWatch w = permissionWatch::arm(path.c_str());
  ASSERT_GE(w.fd(), 0);
  // About 100 KiB of reports, well below the kernel's queue limit.
  for (int i = 0; i < 3000; ++i) touch(dir + "/other-" + std::to_string(i));
  ::unlink(path.c_str());
  w.intact();
  pollfd p{w.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "one look read the whole queue";
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) seen = !w.intact();
  EXPECT_TRUE(seen) << "the withdrawal behind the other reports was not seen";
  std::system(("rm -rf " + dir).c_str());
}

// Replacements by empty files, each looked at before the next: no
// withdrawal, however many.
TEST(PermissionWatchReplaced, EachLookedAtInTurn) {
  char tmpl[] = "/tmp/xinject-watch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/permission";
  touch(path);
  permissionWatch w = permissionWatch::arm(path.c_str());
  ASSERT_GE(w.fd(), 0);
  for (int i = 0; i < 5; ++i) {
    touch(dir + "/next");
    ::rename((dir + "/next").c_str(), path.c_str());
    EXPECT_TRUE(w.intact()) << "replacement " << i;
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(PermissionWatchOff, NoDirectoryMeansNoWatch) {
  permissionWatch w = permissionWatch::arm("/nonexistent-dir-for-xinject/permission");
  EXPECT_EQ(w.fd(), -1);
  EXPECT_TRUE(w.intact());
}

}  // namespace
