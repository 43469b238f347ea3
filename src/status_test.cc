/*
 * Pins the exact bytes of the status lines and of the string escaping, so a changed space, key
 * order or line end fails.
 */
#include "status.h"

#include <gtest/gtest.h>

#include "messages.h"

namespace {

TEST(StatusLine, Forms) {
  EXPECT_EQ(readyLine(), "{\"ready\":true}\n");
  EXPECT_EQ(errorLine(noPermissionMessage),
            "{\"error\":\"Oturum giri\xC5\x9F izni yok.\",\"ready\":false}\n");
}

TEST(StatusLine, StringEscaping) {
  // Both fields are std::string so that the case starting with NUL can carry its length, 3; a
  // plain literal would end there. Literals are split where a hex escape is followed by a letter
  // that is itself a hex digit, which the escape would otherwise take in. E2 80 A7 sits just below
  // U+2028 and has to be copied.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain / DEL\x7F", "\"plain / DEL\x7F\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"T\xC3\xBCrk\xC3\xA7" "e \xC4\x9F\xC4\xB1", "\"T\xC3\xBCrk\xC3\xA7" "e \xC4\x9F\xC4\xB1\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // Each byte outside a valid sequence becomes a raw U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}

}  // namespace
