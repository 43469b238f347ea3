/*
 * Holds the limits, buttons and a sample of keys to values written out here, then holds the
 * protocol reference and the man page to the program's own tables. Each document test reads its
 * page from the source tree, extracts rows or names, and compares them with a list built from
 * those tables. A table change therefore fails here until both pages follow. A page whose layout
 * no longer matches the extraction fails too, since an empty list never equals a full one.
 */
#include "protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The published values, as a reader of the protocol sees them.
TEST(Protocol, Limits) {
  EXPECT_EQ(maxLineBytes, 4095u);
  EXPECT_EQ(moveBound, 100000);
  EXPECT_EQ(wheelBound, 500);
  EXPECT_EQ(wheelNotch, 40);
  EXPECT_EQ(buttonCodes, (std::array<uint8_t, 5>{1, 2, 3, 8, 9}));
  EXPECT_EQ(buttonNames, (std::array<std::string_view, 5>{"primary", "middle", "secondary", "back", "forward"}));
}

TEST(KeyCodes, Table) {
  // Expected values are X keycodes, 8 above the table's numbers: Escape is 1 in the table and 9
  // here.
  struct {
    const char* name;
    int xKeycode;
  } cases[] = {{"Escape", 9},  {"KeyA", 38},         {"KeyQ", 24},      {"KeyP", 33},
               {"F24", 202},   {"IntlYen", 132},     {"IntlRo", 97},    {"F11", 95},
               {"Pause", 127}, {"ContextMenu", 135}, {"NumpadEqual", 125}, {"Digit0", 19}};
  for (const auto& c : cases) EXPECT_EQ(keyNumber(c.name) + 8, c.xKeycode) << c.name;
  // Near misses: wrong case, a trailing space, a bare prefix, the empty string, and F25, one past
  // the last function key.
  for (const char* unknown : {"keya", "KEYA", "", "KeyA ", "Fn", "F25", "Key"})
    EXPECT_EQ(keyNumber(unknown), -1) << unknown;

  // One-to-one, and every name is found.
  std::set<std::string_view> names;
  // Sets drop repeats, so their sizes equal the table's only if no name and no number occurs
  // twice.
  std::set<int> numbers;
  for (const auto& k : keyCodes) {
    names.insert(k.name);
    numbers.insert(k.number);
    EXPECT_EQ(keyNumber(k.name), k.number) << k.name;
  }
  EXPECT_EQ(names.size(), keyCodes.size());
  EXPECT_EQ(numbers.size(), keyCodes.size());
}

// The man page and the protocol reference keep the tables for their readers;
// they must say what the program does.

std::string readDoc(const std::string& relative) {
  std::ifstream in(std::string(XINJECT_SOURCE_DIR) + "/" + relative);
  // ASSERT_TRUE can't be used in a function that returns a value. An unreadable file is recorded
  // as a failure and gives empty text, so the caller's searches fail as well.
  EXPECT_TRUE(in) << relative;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blank lines are kept as empty strings; the key table's scan needs them to see where the table
// ends.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> sortedNames() {
  std::vector<std::string> names;
  for (const auto& k : keyCodes) names.emplace_back(k.name);
  std::sort(names.begin(), names.end());
  return names;
}

// A bound as the documents write it, -b..b, with their minus sign.
std::string range(std::string_view minus, double b) {
  // Through int, because std::to_string of a double would write 500.000000. With "\\-" and 500 the
  // result is \-500..500.
  const std::string n = std::to_string(static_cast<int>(b));
  return std::string(minus) + n + ".." + n;
}

std::string countSentence() { return "The " + std::to_string(keyCodes.size()) + " supported codes"; }

TEST(Docs, ProtocolReferenceKeyTableIsTheProgramsRowByRow) {
  const std::string doc = readDoc("docs/protocol.md");
  EXPECT_NE(doc.find(countSentence()), std::string::npos);
  // Captures name, Linux number and X keycode, as in "| `KeyA` | 30 | 38 |".
  const std::regex row(R"(^\| `(\w+)` \| (\d+) \| (\d+) \|)");
  std::vector<std::string> got, want;
  bool inTable = false;
  for (const std::string& l : lines(doc)) {
    // Rows above this marker don't count, so another table of the same shape there can't mix in.
    if (l == "<!-- check: keys -->") inTable = true;
    std::smatch m;
    if (inTable && std::regex_search(l, m, row)) got.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    // A blank line ends the table only once a row has been taken, so blank lines between the
    // marker and the table do no harm.
    if (inTable && !got.empty() && l.empty()) break;
  }
  for (const auto& k : keyCodes)
    want.push_back(std::string(k.name) + " " + std::to_string(k.number) + " " + std::to_string(k.number + 8));
  // Compares in order, so a row in the wrong place fails like a wrong number.
  EXPECT_EQ(got, want);
}

TEST(Docs, ProtocolReferenceButtonsAndLimits) {
  const std::string doc = readDoc("docs/protocol.md");
  // Text after the name in the second column is allowed. Key rows don't match, since their first
  // column starts with a backquote.
  const std::regex row(R"(^\| (\d) \| (\w+)[^|]*\| (\d+) \|$)");
  std::vector<std::string> got, want;
  for (const std::string& l : lines(doc)) {
    std::smatch m;
    if (std::regex_search(l, m, row)) got.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  for (size_t i = 0; i < buttonCodes.size(); ++i)
    want.push_back(std::to_string(i) + " " + std::string(buttonNames[i]) + " " + std::to_string(buttonCodes[i]));
  EXPECT_EQ(got, want);

  for (const std::string& says :
       {"at most **" + std::to_string(maxLineBytes) + " bytes**", "limited to " + range("−", moveBound),
        "limited to " + range("−", wheelBound) + " per event", std::to_string(wheelNotch) + " make one wheel notch**"})
    EXPECT_NE(doc.find(says), std::string::npos) << says;
}

// "Digit1 to Digit9", "KeyA to KeyZ": the names between, both included.
std::vector<std::string> expand(const std::string& item) {
  const size_t to = item.find(" to ");
  if (to == std::string::npos) return {item};
  const std::string first = item.substr(0, to), last = item.substr(to + 4);
  // Index of the first trailing digit, or the length if there is none: 5 for "Digit1", 4 for
  // "KeyA".
  size_t stem = first.find_last_not_of("0123456789") + 1;
  std::vector<std::string> out;
  if (stem < first.size()) {
    // Counts in whole numbers, so a range may pass from one digit to two, as F9 to F12 does.
    for (int n = std::stoi(first.substr(stem)); n <= std::stoi(last.substr(stem)); ++n)
      out.push_back(first.substr(0, stem) + std::to_string(n));
  } else {
    // With no trailing number the last letter is what varies: "KeyA to KeyZ" keeps "Key" and steps
    // from A to Z.
    stem = first.size() - 1;
    for (char c = first.back(); c <= last.back(); ++c) out.push_back(first.substr(0, stem) + c);
  }
  return out;
}

TEST(Docs, ManPageKeyListAndLimits) {
  const std::string page = readDoc("man/xinject.1");
  EXPECT_NE(page.find(countSentence()), std::string::npos);
  // The list is the section's one block set left-aligned (.ad l ... .ad).
  std::vector<std::string> got;
  bool inSection = false, inList = false;
  for (const std::string& l : lines(page)) {
    // Any section heading sets this again, so the next section ends the search.
    if (l.starts_with(".SH")) inSection = l == ".SH KEY CODES";
    if (inSection && l.starts_with(".ad")) inList = l == ".ad l";
    // Other lines that start with a dot are formatting requests, not names.
    if (!inList || l.starts_with(".")) continue;
    std::istringstream items(l);
    // Each line is split on its own, so a range must stand whole on one line of the page's source.
    for (std::string item; std::getline(items, item, ',');) {
      // An item of spaces alone becomes empty here and is dropped below.
      item.erase(0, item.find_first_not_of(' '));
      if (!item.empty() && item.back() == '.') item.pop_back();
      for (std::string name : expand(item))
        if (!name.empty()) got.push_back(name);
    }
  }
  // std::set_difference needs both lists sorted. It also counts copies, so a name listed twice
  // appears in extra.
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = sortedNames();
  std::vector<std::string> missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "codes the page does not list";
  EXPECT_THAT(extra, ::testing::IsEmpty()) << "names the page lists that are no codes";
  EXPECT_EQ(got.size(), want.size()) << "a code listed twice";

  for (const std::string& says : {"at most " + std::to_string(maxLineBytes) + " bytes", range("\\-", moveBound),
                                  range("\\-", wheelBound) + " per event",
                                  std::to_string(wheelNotch) + " units make one notch"})
    EXPECT_NE(page.find(says), std::string::npos) << says;
}

}  // namespace
