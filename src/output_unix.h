// Writing our output: the status line to standard output and our own lines
// to standard error, whole, through interruptions and short writes.
#pragma once

#include <string_view>

// Writes all of text to fd, retrying after EINTR and short writes. False
// when a write fails (or takes nothing): the rest is then dropped.
bool writeAll(int fd, std::string_view text);

// Writes message and "\n" to standard error in one write where the
// descriptor takes it whole, so that lines of other writers do not split it.
void writeErrorLine(std::string_view message);
