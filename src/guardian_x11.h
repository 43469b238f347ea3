// The guardian's X11 side. Its own connection to the session's display, made
// with the session's cookie as soon as the guardian starts, and kept: XTEST
// GrabControl lets it through another client's server grab, and at a death
// it waits, for as long as the connection lives, however long the server is
// stopped or grabbed, until the server has done with the session's own
// client; then it releases every marked button and key, turns back on the
// auto-repeat of every key marked for it, gives the spare keycodes that
// typing text mapped their empty mapping back, locks Caps Lock again where a
// text had it unlocked (and it still is), and waits for the server to have
// processed it all. Only a connection lost (or never made) falls back to a
// new one at the death, bounded as the session's own connect.
//
// While the session lives the connection is sent next to nothing, so the
// guardian sleeps: it selects no events, and the keyboard extension is told
// to send it no keyboard map changes, which every client that has not
// enabled the extension gets. A change of the pointer map (rare: a user
// swapping buttons) still reaches it and is read as it comes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "guardian_linux.h"

// How many looks, about a millisecond apart and each answered, the server
// may take to have done with a dead session's client, processing what that
// client wrote before it died, before the releases are sent anyway. A
// backlog that fills a socket buffer takes the server a few tens of
// milliseconds; the bound is for a client that the server keeps for another
// reason. Time in which the server does not answer (stopped) does not count.
inline constexpr int clientGoneLooks = 2000;

// A linkFunction for runGuardian: connects within setupBound (a connect
// refused at once is tried once more, half a second later). Without a
// connection (the server full, stopped, or gone) the link says why, unless
// nobody is there, and its release tries releaseMarked at the death.
std::unique_ptr<guardianLink> connectGuardian(const char* display, const std::string& cookie);

// Releases through a new connection, every wait bounded (the connect by
// setupBound, everything after it together by setupBound again): what the
// session itself uses when its connection is lost, and the guardian without
// a connection of its own. A server that died since cannot be reached
// (guardianDisplayUnreachable), at once; one that reset has nothing down, and
// a release of what is not down is dropped by the server, so the releases
// are harmless in every case.
guardianExit releaseMarked(const char* display, const markedInput& marked);
