// The single status line written to standard output.
#pragma once

#include <string>
#include <string_view>

// text as a JSON string literal, quotes included: '<', '>', '&', U+2028 and
// U+2029 escaped, control characters escaped, bytes that are not valid UTF-8
// replaced by a raw U+FFFD, everything else copied.
std::string jsonString(std::string_view text);

// {"ready":true} and "\n".
std::string readyLine();

// {"error":<message>,"ready":false} and "\n".
std::string errorLine(std::string_view message);
