#include "permission.h"

#include <sys/stat.h>

bool permitted(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}
