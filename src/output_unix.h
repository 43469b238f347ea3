// Writing our output: the status line to standard output, and our own line
// to standard error without ever letting standard error hold the session up.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

// Writes all of text to fd, retrying after EINTR and short writes. False
// when a write fails (or takes nothing): the rest is then dropped.
bool writeAll(int fd, std::string_view text);

// writeAll once fd has room (poll), for short texts: the wait gives up,
// returning false, once stopFd is readable, where a blocking write that
// waits for a reader who never comes would hold off a signal taken through
// stopFd. Within a pipe's atomic size the write after the wait does not
// block, unless another writer fills the pipe in between.
bool writeAllUnless(int fd, std::string_view text, int stopFd);

// A line of ours on standard error: message and "\n" (callers keep to one
// line of the session's own). Never blocks: it writes what standard error
// takes at once, and the rest waits, behind it, for finishErrorLine. The
// descriptor standard error shares with the parent keeps its flags: a pipe,
// FIFO or terminal is written through a non-blocking description of our own.
void writeErrorLine(std::string_view message);

// How long finishErrorLine waits for standard error. A reader that is there
// but busy takes a line within this; one that never comes is not waited for.
inline constexpr std::chrono::milliseconds errorLineBound{250};

// Gives standard error at most errorLineBound to take what is left of the
// line, then drops it. Asks keepWaiting whenever one of interrupts becomes
// readable, and every 25 ms; gives up as soon as it answers false.
void finishErrorLine(std::span<const int> interrupts, const std::function<bool()>& keepWaiting);
