// What the benchmark's programs agree on: the events they send and how.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

struct point {
  int16_t x, y;
};

// Moves alternate between two positions so that every one of them produces a
// MotionNotify. The harness parks the pointer elsewhere before each run.
inline constexpr point moveA{100, 100};
inline constexpr point moveB{101, 102};
inline constexpr point park1{5, 5};
inline constexpr point park2{6, 6};

inline point movePosition(long i) { return i % 2 == 0 ? moveA : moveB; }

// KeyA: Linux key 30, X keycode 38. Lines alternate press and release.
inline constexpr uint8_t keycodeA = 38;

inline bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Input line i of a run in the format a subject reads.
enum class format { json, xdotool };

inline std::string moveLine(format f, long i) {
  const point p = movePosition(i);
  char buf[64];
  int n = f == format::json
              ? std::snprintf(buf, sizeof buf, "{\"type\":\"move\",\"x\":%d,\"y\":%d}\n", p.x, p.y)
              : std::snprintf(buf, sizeof buf, "mousemove %d %d\n", p.x, p.y);
  return std::string(buf, static_cast<size_t>(n));
}

inline std::string keyLine(format f, long i) {
  const bool down = i % 2 == 0;
  if (f == format::json)
    return down ? "{\"type\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"
                : "{\"type\":\"key\",\"code\":\"KeyA\",\"down\":false}\n";
  return down ? "keydown --delay 0 a\n" : "keyup --delay 0 a\n";
}

}  // namespace bench
