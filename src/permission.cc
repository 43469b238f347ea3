/*
 * Decides by one lstat whether a path qualifies; failure means no.
 */
#include "permission.h"

#include <sys/stat.h>

bool permitted(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && qualifies(st);
}

bool qualifies(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == 0; }
