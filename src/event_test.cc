#include "event.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

namespace {

std::optional<event> decode(std::string_view line) {
  event e;
  e.Type = "stale";  // decoding must start from a zeroed record
  e.X = 99;
  e.Down = true;
  e.kind = eventType::release;
  if (!decodeEvent(line, e)) return std::nullopt;
  return e;
}

// Field by field as the decoder fills them; a zero's sign counts.
bool sameValue(double a, double b) { return std::signbit(a) == std::signbit(b) && a == b; }
template <class T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}
bool same(const event& a, const event& b) {
  bool equal = true;
  forEachField([&](std::string_view, auto m) { equal = equal && sameValue(a.*m, b.*m); });
  return equal;
}

struct accepted {
  const char* line;
  event want;
};

TEST(DecodeEvent, AcceptedLines) {
  const accepted cases[] = {
      {R"({"type":"move","x":10,"y":20})", event{.Type = "move", .X = 10, .Y = 20}},
      {R"({"TYPE":"move","X":10,"Y":20})", event{.Type = "move", .X = 10, .Y = 20}},
      {R"({"Type":"wheel","DX":-1.5,"dY":2e2})", event{.Type = "wheel", .DX = -1.5, .DY = 200}},
      {R"({"type":"key","code":"KeyA","down":true})", event{.Type = "key", .Down = true, .Code = "KeyA"}},
      {R"({"CODE":"Enter","DOWN":false})", event{.Code = "Enter"}},
      {R"({"type":"text","text":"h\u00e9llo\n"})", event{.Type = "text", .Text = "h\xC3\xA9llo\n"}},
      {R"({"type":"text","TEXT":"\ud83d","text":null})", event{.Type = "text", .Text = "\xEF\xBF\xBD"}},
      {R"({"type":"button","button":-9223372036854775808})",
       event{.Type = "button", .Button = INT64_MIN}},
      {R"({"button":9223372036854775807,"down":true})", event{.Button = INT64_MAX, .Down = true}},
      {R"({"button":-0})", event{}},
      // The last non-null member wins; null leaves a field as it was.
      {R"({"x":5,"x":null})", event{.X = 5}},
      {R"({"x":null,"x":7})", event{.X = 7}},
      {R"({"type":"move","TYPE":"key"})", event{.Type = "key"}},
      {R"({"down":true,"Down":null})", event{.Down = true}},
      {R"({"type":null})", event{}},
      // Only letter case is folded.
      {R"({"d_x":5,"D-X":6,"xx":1})", event{}},
      // Unknown members may hold any valid value, nested.
      {R"({"a":[1,{"b":[[],{}]},"s",true,false,null,-0.5e-3],"x":1})", event{.X = 1}},
      {R"({"meta":{"type":"key","code":"x"}})", event{}},
      // Whole-record forms.
      {"null", event{}},
      {"{}", event{}},
      {" \t\r\n{ \"x\" : 1 , \"y\" : 2 } \r\n\t", event{.X = 1, .Y = 2}},
      // Doubles: tiny ones round to the nearest value, 0 at the least.
      {R"({"x":1e-400})", event{}},
      {R"({"x":-1e-400})", event{.X = -0.0}},
      {R"({"x":4.9e-324})", event{.X = 4.9e-324}},
      {R"({"x":1.7976931348623157e308})", event{.X = DBL_MAX}},
      {R"({"x":1.7976931348623158e308})", event{.X = DBL_MAX}},
      // Escapes, surrogates and invalid UTF-8 in text.
      {R"({"code":"\u004bey\u0041\n\"\\\/"})", event{.Code = "KeyA\n\"\\/"}},
      {R"({"code":"\ud83d\ude00"})", event{.Code = "\xF0\x9F\x98\x80"}},
      {R"({"code":"\ud83d"})", event{.Code = "\xEF\xBF\xBD"}},
      {R"({"code":"\ude00x"})", event{.Code = "\xEF\xBF\xBDx"}},
      {R"({"code":"\ud83d\u0041"})", event{.Code = "\xEF\xBF\xBD" "A"}},
      {R"({"code":"\ud83d\ud83d\ude00"})",
       event{.Code = "\xEF\xBF\xBD\xF0\x9F\x98\x80"}},
      {"{\"code\":\"a\xFF\xC3\"}", event{.Code = "a\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"code\":\"\xE2\x82\"}", event{.Code = "\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"code\":\"\xED\xA0\x80\"}",  // an encoded surrogate is three bad bytes
       event{.Code = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"{\"code\":\"\xC3\xBC\xE2\x80\xA8\"}",
       event{.Code = "\xC3\xBC\xE2\x80\xA8"}},
      {"{\"ty\xFFpe\":\"move\"}", event{}},
      {R"({"\u0074ype":"release"})", event{.Type = "release"}},
      // The browser's attributes: absent and null are not false.
      {R"({"type":"key","code":"KeyA","down":true,"repeat":false})",
       event{.Type = "key", .Down = true, .Code = "KeyA", .Repeat = false}},
      {R"({"repeat":true,"shiftKey":false,"ctrlKey":true,"altKey":false,"metaKey":true,)"
       R"("capsLock":false,"numLock":true})",
       event{.Repeat = true, .ShiftKey = false, .CtrlKey = true, .AltKey = false, .MetaKey = true,
             .CapsLock = false, .NumLock = true}},
      {R"({"REPEAT":true,"shiftkey":false,"CapsLock":true,"NUMLOCK":false})",
       event{.Repeat = true, .ShiftKey = false, .CapsLock = true, .NumLock = false}},
      {R"({"repeat":null,"shiftKey":null})", event{}},
      {R"({"repeat":false,"repeat":null})", event{.Repeat = false}},
      {R"({"repeat":false,"Repeat":true})", event{.Repeat = true}},
      {R"({"shift_key":false,"shift":false,"ctrl":true})", event{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(same(*got, c.want)) << "type=" << got->Type << " x=" << got->X
                                    << " code=" << got->Code << " button=" << got->Button;
  }
}

// The kind follows the type text as finally decoded, exactly as written.
// Every field of the list, whatever its type or its neighbours in the
// decoder's tables: by its name as written, in capitals, through an escape,
// and not by a name one letter short or long.
TEST(DecodeEvent, EveryFieldOfTheList) {
  auto upper = [](std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
  };
  auto isField = [&](const std::string& name) {
    bool found = false;
    forEachField([&](std::string_view field, auto) { found = found || upper(std::string(field)) == upper(name); });
    return found;
  };
  forEachField([&](std::string_view fieldName, auto m) {
    const std::string name(fieldName);
    using T = std::remove_cvref_t<decltype(event{}.*m)>;
    std::string text;
    event want;
    if constexpr (std::is_same_v<T, std::string>) {
      text = "\"set\"", want.*m = "set";
    } else if constexpr (std::is_same_v<T, double>) {
      text = "2.5", want.*m = 2.5;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      text = "7", want.*m = 7;
    } else {
      text = "true", want.*m = true;
    }
    want.kind = eventTypeOf(want.Type);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(name[0]));
    for (const std::string& form : {name, upper(name), escaped + name.substr(1)}) {
      SCOPED_TRACE(form);
      auto got = decode("{\"" + form + "\":" + text + "}");
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same(*got, want));
    }
    for (const std::string& other : {name.substr(0, name.size() - 1), name + "s"}) {
      if (other.empty() || isField(other)) continue;
      SCOPED_TRACE(other);
      auto got = decode("{\"" + other + "\":" + text + "}");
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same(*got, event{}));
    }
  });
}

// One record through a stream of lines, as the session decodes them: each
// line gives what a fresh record gets, whatever the line before left in it
// (the decoder keeps a string that is already right and replaces or empties
// any other).
TEST(DecodeEvent, OneRecordLineAfterLine) {
  const accepted stream[] = {
      {R"({"type":"move","x":1,"y":2})", event{.Type = "move", .X = 1, .Y = 2}},
      {R"({"type":"move","x":3})", event{.Type = "move", .X = 3}},
      {R"({"x":4})", event{.X = 4}},
      {R"({"type":"key","code":"KeyA","down":true})", event{.Type = "key", .Down = true, .Code = "KeyA"}},
      {R"({"type":"key","code":"KeyB"})", event{.Type = "key", .Code = "KeyB"}},
      {R"({"type":"kez","code":"KeyBB"})", event{.Type = "kez", .Code = "KeyBB"}},
      {R"({"type":"text","text":"h\u00e9"})", event{.Type = "text", .Text = "h\xC3\xA9"}},
      {R"({"type":"text","text":"h\u00e9"})", event{.Type = "text", .Text = "h\xC3\xA9"}},
      {R"({"type":"text","text":"h"})", event{.Type = "text", .Text = "h"}},
      {R"({"type":"mov"})", event{.Type = "mov"}},
      {R"({"type":"moves"})", event{.Type = "moves"}},
      // The last non-null value wins, escaped or not.
      {R"({"type":"button","type":"\u006dove"})", event{.Type = "move"}},
      {R"({"type":"\u006dove","type":"wheel"})", event{.Type = "wheel"}},
      {R"({"type":"release","type":null})", event{.Type = "release"}},
      {"{}", event{}},
  };
  event e;
  for (const auto& c : stream) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(decodeEvent(c.line, e));
    EXPECT_TRUE(same(e, c.want)) << "type=" << e.Type << " code=" << e.Code << " text=" << e.Text;
    EXPECT_EQ(e.kind, eventTypeOf(c.want.Type));
  }
}

TEST(DecodeEvent, TypeAsEnum) {
  const struct {
    const char* line;
    eventType kind;
  } cases[] = {
      {R"({"type":"key"})", eventType::key},
      {R"({"type":"move"})", eventType::move},
      {R"({"type":"wheel"})", eventType::wheel},
      {R"({"type":"button"})", eventType::button},
      {R"({"type":"release"})", eventType::release},
      {R"({"TYPE":"move"})", eventType::move},  // the member name folds, the text does not
      {R"({"type":"Move"})", eventType::unknown},
      {R"({"type":"move "})", eventType::unknown},
      {R"({"type":""})", eventType::unknown},
      {"{}", eventType::unknown},
      {R"({"type":"move","Type":"key"})", eventType::key},
      {R"({"type":"move","type":null})", eventType::move},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = decode(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.kind);
  }
}

TEST(DecodeEvent, RejectedLines) {
  const char* cases[] = {
      "", "   ", "hello", "{", "}", R"({"x":1}{"x":2})", R"({"x":1} x)", "[]", "1", "\"move\"",
      "true", "nul", R"({"x":1,})", R"({,"x":1})", R"({"x" 1})", R"({x:1})", R"({'x':1})",
      // Kinds that do not fit their field.
      R"({"x":"10"})", R"({"x":true})", R"({"down":1})", R"({"down":"true"})",
      R"({"type":1})", R"({"code":false})", R"({"type":"text","text":5})", R"({"text":["a"]})", R"({"type":["move"]})", R"({"x":{}})",
      R"({"repeat":1})", R"({"shiftKey":"false"})", R"({"capsLock":0})", R"({"numLock":[]})",
      R"({"type":"key","code":"KeyA","down":true,"metaKey":{}})",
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
