// The guardian's X11 side: connects to the session's display with the
// session's cookie and releases every marked button and key, then waits for
// the server to have processed the releases.
#pragma once

#include "guardian_linux.h"

// A releaseFunction for runGuardian. A server that died since cannot be
// reached (guardianDisplayUnreachable); one that reset has nothing down, and
// a release of what is not down is dropped by the server, so the releases
// are harmless in every case.
guardianExit releaseMarked(const char* display, const markedInput& marked);
