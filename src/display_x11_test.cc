/*
 * Checks how a display value becomes a connection target, with no X server involved. Parsing, the
 * choice of file, the choice of cookie and the bounded read are each tested alone on literal
 * inputs or temporary files; one test then runs them together through chooseDisplay, on an
 * authority file written by libXau. That test sets XAUTHORITY, which the whole process shares, and
 * unsets it at its end. The tests that make files each use a fresh directory under /tmp and empty
 * it before removing it.
 */
#include "display_x11.h"

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Only the "unix" rows have a connectTo that differs from the input. The "[::1]:3" row holds
// because the host ends at the last colon, and 2147483647 is the largest screen an int holds.
TEST(DisplayName, Parse) {
  struct {
    const char* name;
    const char* connectTo;
    const char* host;
    const char* number;
    int screen;
  } cases[] = {
      {":0", ":0", "", "0", 0},
      {":12.3", ":12.3", "", "12", 3},
      {"unix:5", ":5", "", "5", 0},
      {"unix:5.1", ":5.1", "", "5", 1},
      {"host.example:2.0", "host.example:2.0", "host.example", "2", 0},
      {"[::1]:3", "[::1]:3", "[::1]", "3", 0},
      {":0.2147483647", ":0.2147483647", "", "0", 2147483647},
  };
  for (const auto& c : cases) {
    result<displayName> d = parseDisplayName(c.name);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->connectTo, c.connectTo) << c.name;
    EXPECT_EQ(d->host, c.host) << c.name;
    EXPECT_EQ(d->number, c.number) << c.name;
    EXPECT_EQ(d->screen, c.screen) << c.name;
  }
  // Screen parts that a wrapping parse would take as a valid screen, and
  // names with no display number.
  for (const char* bad : {":0.-1", ":0.4294967295", ":0.2147483648", ":0.+1", ":0. 1", ":0.",
                          ":0.1.2", "", "0", ":", ":x", ":-1"}) {
    result<displayName> d = parseDisplayName(bad);
    ASSERT_FALSE(d.ok()) << bad;
    // Both failure texts quote the whole name, so one search serves a bad number and a bad screen
    // alike: ":0.-1" gives: display ":0.-1" has no screen "-1".
    EXPECT_NE(d.error().message.find(std::string("\"") + bad + "\""), std::string::npos)
        << d.error().message;
  }
}

TEST(Authority, FileLookupOrder) {
  EXPECT_EQ(authorityFile("/a/auth", "/home/u"), "/a/auth");
  EXPECT_EQ(authorityFile("", "/home/u"), "/home/u/.Xauthority");  // empty names no file
  EXPECT_EQ(authorityFile(nullptr, "/home/u"), "/home/u/.Xauthority");
  EXPECT_EQ(authorityFile(nullptr, ""), "");
  EXPECT_EQ(authorityFile(nullptr, nullptr), "");
}

TEST(Authority, PicksTheCookieForTheDisplay) {
  const std::string mit = "MIT-MAGIC-COOKIE-1", xdm = "XDM-AUTHORIZATION-1";
  // The order of the rows matters. Display 7 matches both wild7 and box-any, and display 1 matches
  // box1, box1-later and box-any; the earlier row has to win. The binary address is built with an
  // explicit length of 4, as it would otherwise end at its first zero byte.
  std::vector<authEntry> entries = {
      {familyLocal, "box", "1", xdm, "x1"},        // preferred by libxcb; passed over
      {familyLocal, "other", "1", mit, "other"},   // another host
      {familyLocal, "box", "2", mit, "box2"},      // another display
      {familyLocal, "box", "1", mit, "box1"},
      {familyLocal, "box", "1", mit, "box1-later"},
      {familyWild, "", "7", mit, "wild7"},
      {familyLocal, "box", "", mit, "box-any"},
      {familyInternet, std::string("\x0a\x00\x00\x01", 4), "1", mit, "ten"},
  };
  struct {
    std::vector<std::pair<uint16_t, std::string>> addresses;
    const char* number;
    const char* data;  // nullptr: no entry
  } cases[] = {
      {{{familyLocal, "box"}}, "1", "box1"},  // first match in file order
      {{{familyLocal, "box"}}, "2", "box2"},
      {{{familyLocal, "box"}}, "7", "wild7"},
      {{{familyLocal, "box"}}, "9", "box-any"},
      {{{familyLocal, "nowhere"}}, "1", nullptr},
      {{{familyInternet, std::string("\x0a\x00\x00\x02", 4)}, {familyInternet, std::string("\x0a\x00\x00\x01", 4)}},
       "1", "ten"},  // addresses tried in order
      {{}, "1", nullptr},
  };
  for (const auto& c : cases) {
    const authEntry* e = pickCookie(entries, c.addresses, c.number);
    if (c.data == nullptr) {
      EXPECT_EQ(e, nullptr) << c.number;
    } else {
      ASSERT_NE(e, nullptr) << c.data;
      EXPECT_EQ(e->data, c.data);
      EXPECT_EQ(e->name, mit);
    }
  }
}

// The whole choice from DISPLAY and the environment, on a file of our own.
TEST(ChooseDisplay, FromTheEnvironment) {
  char dir[] = "/tmp/xinject-display-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/auth";
  char host[256] = {};
  // The name hostAddresses looks up for a local display, so the entries written below match on any
  // machine. The last byte is kept back to leave the name terminated.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  {
    // This scope closes the file, and so flushes the entries to disk, before chooseDisplay reads
    // it.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), std::fclose);
    ASSERT_TRUE(f);
    auto add = [&](const char* number, const char* name, const char* data) {
      Xauth a{};
      a.family = familyLocal;
      a.address = host;
      a.address_length = static_cast<unsigned short>(std::strlen(host));
      a.number = const_cast<char*>(number);
      a.number_length = static_cast<unsigned short>(std::strlen(number));
      a.name = const_cast<char*>(name);
      a.name_length = static_cast<unsigned short>(std::strlen(name));
      a.data = const_cast<char*>(data);
      a.data_length = static_cast<unsigned short>(std::strlen(data));
      ASSERT_EQ(XauWriteAuth(f.get(), &a), 1);
    };
    // The XDM entry goes first, so a choice by display number alone would return xdm3.
    add("3", "XDM-AUTHORIZATION-1", "xdm3");
    add("3", "MIT-MAGIC-COOKIE-1", "mit3");
  }
  setenv("XAUTHORITY", file.c_str(), 1);

  // The entry is filed under "3": the lookup uses the number without its screen, and "unix" counts
  // as the local display.
  result<displayTarget> t = chooseDisplay("unix:3.0");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->name.connectTo, ":3.0");
  EXPECT_EQ(t->cookie, std::optional<std::string>("mit3"));
  // No entry for the display: no cookie at all, not an empty one.
  t = chooseDisplay(":4");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->cookie.has_value());

  // The cast gives both list elements the type const char*, without which the loop's list has no
  // single type.
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    t = chooseDisplay(unset);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, "DISPLAY is not set");
  }
  t = chooseDisplay("nonsense");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "cannot parse display name \"nonsense\"");

  unsetenv("XAUTHORITY");
  std::remove(file.c_str());
  rmdir(dir);
}

// Only a regular file within the bound is read, and nothing blocks: what a
// path names is told from the descriptor, after an open that waits for no
// FIFO writer.
TEST(Authority, OnlyARegularFileWithinTheBoundIsRead) {
  char dir[] = "/tmp/xinject-authority-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string fifo = base + "/fifo", atBound = base + "/at", overBound = base + "/over";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Extends an empty file to the size with zero bytes, without writing them.
  auto sized = [](const std::string& path, off_t size) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    return f && ftruncate(fileno(f.get()), size) == 0;
  };
  ASSERT_TRUE(sized(atBound, static_cast<off_t>(authorityBound)));
  ASSERT_TRUE(sized(overBound, static_cast<off_t>(authorityBound) + 1));

  // The empty path is refused before any open, the missing one by the open, /dev/zero, the FIFO
  // and the directory by their file type, and the last by its size, one byte over.
  for (const std::string& none : {std::string(), base + "/missing", std::string("/dev/zero"), fifo,
                                  base, overBound})
    EXPECT_EQ(readAuthorityBytes(none), std::nullopt) << none;
  std::optional<std::string> read = readAuthorityBytes(atBound);
  ASSERT_TRUE(read.has_value());
  // The bound itself is allowed. In the entry count below, 10 is the size of an empty entry: a
  // two-byte family and four two-byte lengths. 1048576 / 10 gives 104857 entries, and the 6 bytes
  // left over make no further one.
  EXPECT_EQ(read->size(), authorityBound);
  // A file of zeros reads as empty entries, a bounded number of them.
  EXPECT_EQ(readAuthority(atBound).size(), authorityBound / 10);

  for (const std::string& f : {fifo, atBound, overBound}) std::remove(f.c_str());
  rmdir(dir);
}

}  // namespace
