// The keyboard extension's libxcb header, which names a structure member
// "explicit", a word C++ reserves: renamed while the header is read (no
// member of that name is used).
#pragma once

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
