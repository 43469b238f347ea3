#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Feeds input in reads of at most chunk bytes, as the session does, and
// collects the lines up to the end of input or a too-long line.
outcome readAll(const std::string& input, size_t chunk) {
  lineReader r;
  outcome o;
  size_t pos = 0;
  std::string_view line;
  for (;;) {
    auto space = r.space();
    size_t n = std::min({chunk, space.size(), input.size() - pos});
    std::memcpy(space.data(), input.data() + pos, n);
    pos += n;
    r.commit(n);
    for (;;) {
      auto s = r.next(line);
      if (s == lineReader::status::line) {
        o.lines.emplace_back(line);
        continue;
      }
      if (s == lineReader::status::tooLong) {
        o.tooLong = true;
        return o;
      }
      break;
    }
    if (n == 0) {
      if (r.rest(line)) o.lines.emplace_back(line);
      return o;
    }
  }
}

TEST(LineReader, SplitsLines) {
  for (size_t chunk : {1, 3, 7, 4096}) {
    auto o = readAll("a\nb\r\n\nc\r\r\nlast", chunk);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"a", "b", "", "c\r", "last"})) << chunk;
    EXPECT_FALSE(o.tooLong);
    EXPECT_EQ(readAll("x\r", chunk).lines, std::vector<std::string>{"x"});
    EXPECT_TRUE(readAll("", chunk).lines.empty());
  }
}

TEST(LineReader, Limit) {
  const std::string max(lineReader::maxLine, 'm');
  for (size_t chunk : {1000, 4096}) {
    SCOPED_TRACE(chunk);
    // 4095 bytes before "\n" fit, as a terminated or a last line.
    auto o = readAll("a\n" + max + "\nb\n" + max, chunk);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"a", max, "b", max}));
    EXPECT_FALSE(o.tooLong);
    // 4096 bytes do not, "\r" included; the lines before are delivered, that
    // line and everything after it are not.
    for (const std::string& bad : {max + "m\n", max + "\r\n", max + "m"}) {
      o = readAll("a\nb\n" + bad + "after\n", chunk);
      EXPECT_EQ(o.lines, (std::vector<std::string>{"a", "b"}));
      EXPECT_TRUE(o.tooLong);
    }
  }
}

}  // namespace
