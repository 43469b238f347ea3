// The --clear-owned-clipboard form.
#pragma once

#include <string_view>

inline constexpr std::string_view clearOwnedClipboardFlag = "--clear-owned-clipboard";

// Clears clipboard contents this program owns. X11 has nothing to clear for
// it here, so it reports failure.
extern bool (*clearOwnedClipboard)(std::string_view argument);
