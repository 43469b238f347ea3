// Every text of the system's own that a user reads: the status line's error
// messages and the lines written to standard error. A lower layer's reason
// follows one of these after ": " (see wrap in result.h) and is English.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Start-up, in the status line.
// Bad arguments or a missing permission.
inline constexpr std::string_view noPermissionMessage = "Oturum giriş izni yok.";
// A set-up failure after the display has been opened.
inline constexpr std::string_view setupMessage = "Oturum başlatılamadı";
// A Wayland session, which XTEST cannot reach.
inline constexpr std::string_view waylandMessage =
    "Linux ekranını paylaşmak için X11 (Xorg) oturumunda açın";
// The display cannot be named or reached.
inline constexpr std::string_view displayMessage = "X11 ekranına erişilemedi";
// The display offers no XTEST.
inline constexpr std::string_view xtestMessage = "X11 XTEST uzantısına erişilemedi";

// During the session, on standard error.
// The session could not go on after the ready line.
inline constexpr std::string_view stoppedMessage = "Oturum sürdürülemedi";
// Standard input failed to read.
inline constexpr std::string_view readFailedMessage = "Girdi okunamadı";
// The display connection was lost.
inline constexpr std::string_view lostMessage = "X11 ekran bağlantısı koptu";
// The guardian could not connect to the display at its start: a death
// before it can connect later is not covered.
inline constexpr std::string_view guardianUnconnectedMessage =
    "Koruyucu süreç X11 ekranına bağlanamadı";
// An input line reached limit bytes without its "\n".
inline std::string lineTooLongMessage(size_t limit) {
  return "Girdi satırı çok uzun: en çok " + std::to_string(limit) + " bayt olabilir";
}
