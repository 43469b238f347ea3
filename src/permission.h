// The permission gate.
#pragma once

#include <sys/stat.h>

// True exactly when path itself (not following a final symlink) is an empty
// regular file. Queries the file anew on every call.
bool permitted(const char* path);
// The same test on a status already read with lstat.
bool qualifies(const struct stat& st);
