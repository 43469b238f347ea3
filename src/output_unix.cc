#include "output_unix.h"

#include <unistd.h>

#include <cerrno>
#include <string>

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeErrorLine(std::string_view message) {
  std::string line(message);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}
