#include "clipboard.h"

namespace {
// There is no clipboard owner to clear on X11 in this program.
bool noClipboard(std::string_view) { return false; }
}  // namespace

bool (*clearOwnedClipboard)(std::string_view argument) = noClipboard;
