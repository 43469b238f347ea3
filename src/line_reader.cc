#include "line_reader.h"

#include <cstring>

std::span<char> lineReader::space() {
  if (begin_ > 0) {
    // Keep the partial line at the front so a line can use the whole buffer.
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    scan_ -= begin_;
    begin_ = 0;
  }
  return {buf_ + end_, maxLine + 1 - end_};
}

void lineReader::commit(size_t n) { end_ += n; }

namespace {
// The bytes from p, n of them, with one trailing "\r" dropped and a NUL after.
std::string_view terminated(char* p, size_t n) {
  if (n > 0 && p[n - 1] == '\r') --n;
  p[n] = '\0';
  return {p, n};
}
}  // namespace

lineReader::status lineReader::next(std::string_view& line) {
  if (scan_ < begin_) scan_ = begin_;
  const void* nl = std::memchr(buf_ + scan_, '\n', end_ - scan_);
  if (nl == nullptr) {
    scan_ = end_;
    // The buffer holds maxLine + 1 bytes: one more than a line may have.
    return end_ - begin_ > maxLine ? status::tooLong : status::more;
  }
  size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_);
  line = terminated(buf_ + begin_, at - begin_);
  begin_ = at + 1;
  scan_ = begin_;
  return status::line;
}

bool lineReader::rest(std::string_view& line) {
  if (end_ == begin_) return false;
  line = terminated(buf_ + begin_, end_ - begin_);
  begin_ = end_;
  return true;
}
