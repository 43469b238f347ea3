// Replays every saved fuzz input (the seed corpus and the inputs that once
// broke something) through the fuzz targets' property checks, so ordinary and
// sanitizer builds keep checking them without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "checks.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> savedInputs(const std::string& target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    fs::path dir = fs::path(XINJECT_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct target {
  const char* name;
  std::string (*check)(std::string_view);
};

// Printed by name, so that the registered test names stay the same from run to run.
void PrintTo(const target& t, std::ostream* os) { *os << t.name; }

class savedInputsTest : public testing::TestWithParam<target> {};

TEST_P(savedInputsTest, keepTheProperties) {
  auto files = savedInputs(GetParam().name);
  ASSERT_FALSE(files.empty()) << "no saved inputs for " << GetParam().name;
  for (const auto& f : files) {
    EXPECT_EQ(GetParam().check(contents(f)), "") << f;
  }
}

INSTANTIATE_TEST_SUITE_P(fuzzTargets, savedInputsTest,
                         testing::Values(target{"event", checkEventLine},
                                         target{"line_reader", checkLineReader},
                                         target{"json_string", checkJsonString}),
                         [](const testing::TestParamInfo<target>& p) { return std::string(p.param.name); });

TEST(validUtf8, acceptsAndRejects) {
  struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"Oturum giri\xC5\x9F izni yok.", true},
      {"\xEF\xBF\xBD", true},          // U+FFFD
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xED\x9F\xBF", true},          // U+D7FF, just below the surrogates
      {"\xC0\xAF", false},             // overlong "/"
      {"\xE0\x9F\xBF", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xED\xA0\x80", false},         // U+D800 written out
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},             // cut short
      {"\x80", false},
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
