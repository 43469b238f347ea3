#include "input_linux.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

TEST(KeyCodes, Table) {
  struct {
    const char* name;
    int xKeycode;
  } cases[] = {{"Escape", 9},  {"KeyA", 38},         {"KeyQ", 24},      {"KeyP", 33},
               {"F24", 202},   {"IntlYen", 132},     {"IntlRo", 97},    {"F11", 95},
               {"Pause", 127}, {"ContextMenu", 135}, {"NumpadEqual", 125}, {"Digit0", 19}};
  for (const auto& c : cases) EXPECT_EQ(keyNumber(c.name) + 8, c.xKeycode) << c.name;
  for (const char* unknown : {"keya", "KEYA", "", "KeyA ", "Fn", "F25", "Key"})
    EXPECT_EQ(keyNumber(unknown), -1) << unknown;

  // One-to-one, and every name is found.
  std::set<std::string_view> names;
  std::set<int> numbers;
  for (const auto& k : keyCodes) {
    names.insert(k.name);
    numbers.insert(k.number);
    EXPECT_EQ(keyNumber(k.name), k.number) << k.name;
  }
  EXPECT_EQ(names.size(), 120u);
  EXPECT_EQ(numbers.size(), 120u);
}

TEST(ButtonCodes, Table) { EXPECT_EQ(buttonCodes, (std::array<uint8_t, 5>{1, 2, 3, 8, 9})); }

TEST(Scroll, Accumulates) {
  struct {
    double acc, delta;
    std::vector<int> clicks;
    double left;
  } cases[] = {
      {0, 39, {}, 39},
      {39, 1, {5}, 0},
      {0, 40, {5}, 0},
      {0, -40, {4}, 0},
      {0, -120, {4, 4, 4}, 0},
      {0, -45, {4}, -5},
      {0, 500, std::vector<int>(12, 5), 20},
      {39.5, 500, std::vector<int>(13, 5), 19.5},
      {-39, -0.5, {}, -39.5},
      {0, 0.25, {}, 0.25},
  };
  for (const auto& c : cases) {
    std::vector<int> clicks;
    double left = scroll(4, 5, c.acc, c.delta, [&](uint8_t b) { clicks.push_back(b); });
    EXPECT_EQ(clicks, c.clicks) << c.acc << " + " << c.delta;
    EXPECT_DOUBLE_EQ(left, c.left);
  }
}

}  // namespace

namespace {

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

}  // namespace
