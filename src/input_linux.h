// The X11 injection backend: XTEST FakeInput over a libxcb connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A DISPLAY value, [host]:number[.screen], as xinject connects to it.
struct displayName {
  std::string connectTo;  // given to libxcb: "unix:N" is written ":N"
  std::string host;       // empty for the local display
  std::string number;     // the display number, as written
  int screen = 0;         // 0 when the name selects none
};
// Parses a display name; the screen part, when there is one, must be a plain
// decimal number (libxcb would wrap "-1" or "4294967295" to a valid screen).
// The failure says why, for the display failure message.
result<displayName> parseDisplayName(std::string_view name);

// One entry of an X authority file.
struct authEntry {
  uint16_t family;
  std::string address, number, name, data;
};
inline constexpr uint16_t familyInternet = 0, familyInternet6 = 6, familyLocal = 256,
                          familyWild = 65535;
// The authority file to read: XAUTHORITY when set and not empty, else
// .Xauthority in HOME when that is set and not empty, else none ("").
std::string authorityFile(const char* xauthority, const char* home);
// The first MIT-MAGIC-COOKIE-1 entry, in file order, for one of the
// addresses (family, address; tried in order) and the display number. A wild
// family matches every address, an empty number every display. Other kinds
// of entry are passed over: they are what libxcb would prefer, and what the
// server may refuse.
const authEntry* pickCookie(const std::vector<authEntry>& entries,
                            const std::vector<std::pair<uint16_t, std::string>>& addresses,
                            std::string_view number);

// Refuses a Wayland session, connects to $DISPLAY with the display's cookie,
// checks XTEST, and prepares the guardian (guardian_linux.h) that the
// backend's protect() starts.
result<std::unique_ptr<backend>> openBackend();

inline constexpr std::string_view waylandMessage =
    "Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın";
inline constexpr std::string_view displayMessage = "X11 ekranına erişilemedi";
inline constexpr std::string_view xtestMessage = "X11 XTEST uzantısına erişilemedi";
// The diagnostic line for a display connection lost during the session.
inline constexpr std::string_view lostMessage = "X11 ekran bağlantısı koptu";
