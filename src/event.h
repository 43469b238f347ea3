// One decoded input line and its decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct event {
  std::string Type;  // "key", "move", "wheel", "button", "release"
  double X = 0;
  double Y = 0;
  int64_t Button = 0;
  bool Down = false;
  double DX = 0;
  double DY = 0;
  std::string Code;
};

// Decodes one line (without its "\n") into out, which is reset to all zeros
// first; its strings keep their capacity so steady-state decoding does not
// allocate. Returns false when the line is not an acceptable event record; out
// is then unspecified and the line is to be dropped.
//
// Member names match a field exactly, else ignoring ASCII letter case; the last
// non-null member for a field wins; null leaves a field as it was; unknown
// members may hold any valid JSON value (nested to any depth the line allows).
// Text values keep invalid UTF-8 and lone surrogate escapes as U+FFFD.
bool decodeEvent(std::string_view line, event& out);
