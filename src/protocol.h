// The protocol's tables and limits, each written once: the key codes a line
// may name, the buttons, and the bounds on a line and on its values. The line
// reader, the input tracker and the X11 backend use them; the Node.js client's
// protocol.cjs and protocol.d.cts are printed from them (clients/node/
// generate_protocol.cc), and protocol_test.cc holds the man page and
// docs/protocol.md to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

// Bytes a line may hold before its "\n"; a longer one ends the session.
inline constexpr size_t maxLineBytes = 4095;
// Each move coordinate is first limited to -moveBound..moveBound.
inline constexpr double moveBound = 100000;
// Each wheel axis is limited to -wheelBound..wheelBound per event.
inline constexpr double wheelBound = 500;
// Wheel units to one notch (one click of a wheel button).
inline constexpr int wheelNotch = 40;

// Button index 0-4 as a line names it, and a browser's MouseEvent.button...
inline constexpr std::array<std::string_view, 5> buttonNames = {"primary", "middle", "secondary",
                                                                "back", "forward"};
// ...to the button applications are to see. What is sent is the X button that
// the local pointer maps turn into it (button_map.h): the same with the maps
// as they are by default.
inline constexpr std::array<uint8_t, buttonNames.size()> buttonCodes = {1, 2, 3, 8, 9};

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
