// The X11 injection backend: XTEST FakeInput over a libxcb connection
// (connection_x11.h) to the display that DISPLAY names (display_x11.h), with
// a guardian (guardian_linux.h) that releases what it holds if the process
// dies. Also the tables it sends by: buttons, keys, and wheel notches.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "backend.h"
#include "result.h"

// Button index 0-4 (primary, middle, secondary, back, forward) to the button
// applications are to see. What is sent is the X button that the local
// pointer maps turn into it (button_map.h): the same with the maps as they
// are by default. The wheel's buttons 4-7 go the same way.
inline constexpr std::array<uint8_t, 5> buttonCodes = {1, 2, 3, 8, 9};

struct keyCode {
  std::string_view name;  // W3C KeyboardEvent code
  uint8_t number;         // Linux input key number; X keycode is number + 8
};
// A table of key codes whose size is the count of its rows, so that nothing
// states it.
struct keyTable {
  std::initializer_list<keyCode> rows;
  const keyCode* begin() const { return rows.begin(); }
  const keyCode* end() const { return rows.end(); }
  size_t size() const { return rows.size(); }
};
// Every key code name and its number, one-to-one, in the published order.
extern const keyTable keyCodes;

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

// Refuses a Wayland session, connects to $DISPLAY with the display's cookie,
// refuses an Xwayland server as a Wayland session, checks XTEST, reads the
// pointer maps, and prepares the guardian (guardian_linux.h) that the
// backend's protect() starts.
result<std::unique_ptr<backend>> openBackend();
