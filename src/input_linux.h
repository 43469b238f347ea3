// The X11 injection backend: XTEST FakeInput over a libxcb connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "backend.h"
#include "result.h"

// Button index 0-4 (primary, middle, secondary, back, forward) to X button.
inline constexpr std::array<uint8_t, 5> buttonCodes = {1, 2, 3, 8, 9};

struct keyCode {
  std::string_view name;  // W3C KeyboardEvent code
  uint8_t number;         // Linux input key number; X keycode is number + 8
};
extern const std::array<keyCode, 120> keyCodes;

// The Linux key number for a code name (exact, case-sensitive), or -1.
int keyNumber(std::string_view code);

// Adds delta to the accumulated wheel distance acc, calls click(button) once
// per 40 units (negative button first, then positive), and returns what is
// left, strictly between -40 and 40.
template <class Click>
double scroll(uint8_t negative, uint8_t positive, double acc, double delta, Click&& click) {
  acc += delta;
  while (acc <= -40) {
    click(negative);
    acc += 40;
  }
  while (acc >= 40) {
    click(positive);
    acc -= 40;
  }
  return acc;
}

// Refuses a Wayland session, connects to $DISPLAY, checks XTEST.
result<std::unique_ptr<backend>> openBackend();

inline constexpr std::string_view waylandMessage =
    "Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın";
inline constexpr std::string_view displayMessage = "X11 ekranına erişilemedi";
inline constexpr std::string_view xtestMessage = "X11 XTEST uzantısına erişilemedi";
