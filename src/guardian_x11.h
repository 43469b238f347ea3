// The guardian's X11 side: connects to the session's display with the
// session's cookie, waits until the server has done with the session's own
// client, releases every marked button and key, turns back on the
// auto-repeat of every key marked for it, then waits for the server to have
// processed it all. Every wait is bounded: the connect by setupBound,
// everything after it together by setupBound again.
#pragma once

#include <chrono>

#include "guardian_linux.h"

// How long the server may go on with a dead session's client, processing
// what that client wrote before it died, before the releases are sent
// anyway. A backlog that fills a socket buffer takes the server a few tens of
// milliseconds; the bound is for a client that the server keeps for another
// reason.
inline constexpr std::chrono::milliseconds clientGoneBound{2000};

// A releaseFunction for runGuardian, and what the session itself uses when
// its connection is lost. A server that died since cannot be reached
// (guardianDisplayUnreachable), at once; one that reset has nothing down, and
// a release of what is not down is dropped by the server, so the releases
// are harmless in every case.
guardianExit releaseMarked(const char* display, const markedInput& marked);
