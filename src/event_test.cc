#include "event.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <optional>
#include <string>

namespace {

std::optional<event> decode(std::string_view line) {
  event e;
  e.Type = "stale";  // decoding must start from a zeroed record
  e.X = 99;
  e.Down = true;
  if (!decodeEvent(line, e)) return std::nullopt;
  return e;
}

bool same(const event& a, const event& b) {
  return a.Type == b.Type && a.Code == b.Code && a.Button == b.Button && a.Down == b.Down &&
         std::signbit(a.X) == std::signbit(b.X) && a.X == b.X && a.Y == b.Y && a.DX == b.DX &&
         a.DY == b.DY;
}

event make(std::string type = "", double x = 0, double y = 0, int64_t button = 0,
           bool down = false, double dx = 0, double dy = 0, std::string code = "") {
  event e;
  e.Type = type;
  e.X = x;
  e.Y = y;
  e.Button = button;
  e.Down = down;
  e.DX = dx;
  e.DY = dy;
  e.Code = code;
  return e;
}

struct accepted {
  const char* line;
  event want;
};

TEST(DecodeEvent, AcceptedLines) {
  const accepted cases[] = {
      {R"({"type":"move","x":10,"y":20})", make("move", 10, 20)},
      {R"({"TYPE":"move","X":10,"Y":20})", make("move", 10, 20)},
      {R"({"Type":"wheel","DX":-1.5,"dY":2e2})", make("wheel", 0, 0, 0, false, -1.5, 200)},
      {R"({"type":"key","code":"KeyA","down":true})", make("key", 0, 0, 0, true, 0, 0, "KeyA")},
      {R"({"CODE":"Enter","DOWN":false})", make("", 0, 0, 0, false, 0, 0, "Enter")},
      {R"({"type":"button","button":-9223372036854775808})",
       make("button", 0, 0, INT64_MIN)},
      {R"({"button":9223372036854775807,"down":true})", make("", 0, 0, INT64_MAX, true)},
      {R"({"button":-0})", make()},
      // The last non-null member wins; null leaves a field as it was.
      {R"({"x":5,"x":null})", make("", 5)},
      {R"({"x":null,"x":7})", make("", 7)},
      {R"({"type":"move","TYPE":"key"})", make("key")},
      {R"({"down":true,"Down":null})", make("", 0, 0, 0, true)},
      {R"({"type":null})", make()},
      // Only letter case is folded.
      {R"({"d_x":5,"D-X":6,"xx":1})", make()},
      // Unknown members may hold any valid value, nested.
      {R"({"a":[1,{"b":[[],{}]},"s",true,false,null,-0.5e-3],"x":1})", make("", 1)},
      {R"({"meta":{"type":"key","code":"x"}})", make()},
      // Whole-record forms.
      {"null", make()},
      {"{}", make()},
      {" \t\r\n{ \"x\" : 1 , \"y\" : 2 } \r\n\t", make("", 1, 2)},
      // Doubles: tiny ones round to the nearest value, 0 at the least.
      {R"({"x":1e-400})", make()},
      {R"({"x":-1e-400})", make("", -0.0)},
      {R"({"x":4.9e-324})", make("", 4.9e-324)},
      {R"({"x":1.7976931348623157e308})", make("", DBL_MAX)},
      {R"({"x":1.7976931348623158e308})", make("", DBL_MAX)},
      // Escapes, surrogates and invalid UTF-8 in text.
      {R"({"code":"\u004bey\u0041\n\"\\\/"})", make("", 0, 0, 0, false, 0, 0, "KeyA\n\"\\/")},
      {R"({"code":"\ud83d\ude00"})", make("", 0, 0, 0, false, 0, 0, "\xF0\x9F\x98\x80")},
      {R"({"code":"\ud83d"})", make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBD")},
      {R"({"code":"\ude00x"})", make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBDx")},
      {R"({"code":"\ud83d\u0041"})", make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBD" "A")},
      {R"({"code":"\ud83d\ud83d\ude00"})",
       make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBD\xF0\x9F\x98\x80")},
      {"{\"code\":\"a\xFF\xC3\"}", make("", 0, 0, 0, false, 0, 0, "a\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"code\":\"\xE2\x82\"}", make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"code\":\"\xED\xA0\x80\"}",  // an encoded surrogate is three bad bytes
       make("", 0, 0, 0, false, 0, 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"{\"code\":\"\xC3\xBC\xE2\x80\xA8\"}",
       make("", 0, 0, 0, false, 0, 0, "\xC3\xBC\xE2\x80\xA8")},
      {"{\"ty\xFFpe\":\"move\"}", make()},
      {R"({"\u0074ype":"release"})", make("release")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, c.want)) << "type=" << got->Type << " x=" << got->X
                                    << " code=" << got->Code << " button=" << got->Button;
  }
}

TEST(DecodeEvent, RejectedLines) {
  const char* cases[] = {
      "", "   ", "hello", "{", "}", R"({"x":1}{"x":2})", R"({"x":1} x)", "[]", "1", "\"move\"",
      "true", "nul", R"({"x":1,})", R"({,"x":1})", R"({"x" 1})", R"({x:1})", R"({'x':1})",
      // Kinds that do not fit their field.
      R"({"x":"10"})", R"({"x":true})", R"({"down":1})", R"({"down":"true"})",
      R"({"type":1})", R"({"code":false})", R"({"type":["move"]})", R"({"x":{}})",
      // Button takes whole numbers in 64 bits, written without fraction or exponent.
      R"({"type":"button","button":1.5,"down":true})", R"({"button":1.0})", R"({"button":1e2})",
      R"({"button":9223372036854775808})", R"({"button":-9223372036854775809})",
      // Numbers beyond the largest double.
      R"({"x":1e400})", R"({"dy":-1e309})", R"({"x":1.7976931348623159e308})",
      // JSON number grammar.
      R"({"x":01})", R"({"x":+1})", R"({"x":.5})", R"({"x":1.})", R"({"x":1e})", R"({"x":-})",
      R"({"x":0x10})", R"({"x":NaN})", R"({"x":Infinity})",
      // Strings.
      "{\"code\":\"a\tb\"}", R"({"code":"\x"})", R"({"code":"\u12"})", R"({"code":"abc)",
      // Unknown members still have to be valid.
      R"({"a":[1,2})", R"({"a":{"b"}})", R"({"a":[1 2]})", R"({"a":tru})",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(decode(line).has_value());
  }
}

TEST(DecodeEvent, DeepNestingInIgnoredMembersNeedsNoRecursion) {
  // About as deep as a line of the reader's limit can nest.
  for (std::string open : {"[", "{\"k\":"}) {
    std::string close = open == "[" ? "]" : "}";
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += open;
    deep += "1";
    for (int i = 0; i < 2000; ++i) deep += close;
    auto got = decode("{\"ignored\":" + deep + ",\"x\":3}");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->X, 3);
    EXPECT_FALSE(decode("{\"ignored\":" + deep.substr(0, deep.size() - 1) + ",\"x\":3}"));
  }
  // Far deeper than any real line: refused, not a crash.
  EXPECT_FALSE(decode("{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
}

}  // namespace

namespace {

// Short decimals take a path of their own; every number must still come out
// as the correctly rounded double that strtod gives.
TEST(DecodeEvent, NumbersRoundLikeStrtod) {
  const char* tokens[] = {
      "0",   "-0",   "-0.0", "0.1",  "0.5",  "-10.5",  "640", "1279.999",
      "123456789012345",     "1234567890123456",       "9007199254740993",
      "0.30000000000000004", "0.000000000000001",      "99999999999999.9",
      "4503599627370497.5",  "1e3",  "2.5E-3", "1e22", "1e23", "123.456e-7",
  };
  for (const char* t : tokens) {
    event e;
    ASSERT_TRUE(decodeEvent(std::string("{\"x\":") + t + "}", e)) << t;
    double want = std::strtod(t, nullptr);
    EXPECT_EQ(e.X, want) << t;
    EXPECT_EQ(std::signbit(e.X), std::signbit(want)) << t;
  }
}

}  // namespace
