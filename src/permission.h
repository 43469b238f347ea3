// The permission gate.
#pragma once

// True exactly when path itself (not following a final symlink) is an empty
// regular file. Queries the file anew on every call.
bool permitted(const char* path);
