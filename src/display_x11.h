// Which X display to connect to and with which authorization: the DISPLAY
// value parsed as xinject reads it, and the display's MIT-MAGIC-COOKIE-1
// chosen from the authority file. Nothing here connects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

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
// The bytes of the authority file at path, read without blocking and within
// authorityBound: nullopt when path is empty, cannot be opened, or names
// anything but a regular file of at most authorityBound bytes (a device, a
// FIFO, a directory, a huge file). Such a path is no authority file.
std::optional<std::string> readAuthorityBytes(const std::string& path);
// An authority file holds an entry of some tens of bytes per display and
// host; 1 MiB is tens of thousands of them.
inline constexpr size_t authorityBound = size_t{1} << 20;
// Every entry of the authority file at path; none when it is no authority
// file (readAuthorityBytes).
std::vector<authEntry> readAuthority(const std::string& path);
// The first MIT-MAGIC-COOKIE-1 entry, in file order, for one of the
// addresses (family, address; tried in order) and the display number. A wild
// family matches every address, an empty number every display. Other kinds
// of entry are passed over: they are what libxcb would prefer, and what the
// server may refuse.
const authEntry* pickCookie(const std::vector<authEntry>& entries,
                            const std::vector<std::pair<uint16_t, std::string>>& addresses,
                            std::string_view number);

// What to connect to: the parsed name, and the cookie's data for it (none:
// connect with no authorization at all, rather than libxcb's own pick).
struct displayTarget {
  displayName name;
  std::optional<std::string> cookie;
};
// The target for a DISPLAY value, its cookie looked up in the authority file
// that XAUTHORITY and HOME name. The failure says why (an unset or empty
// DISPLAY, a name that does not parse), for the display failure message.
result<displayTarget> chooseDisplay(const char* display);
