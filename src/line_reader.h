// Splits standard input into lines of at most maxLine bytes, in a fixed buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "protocol.h"

class lineReader {
 public:
  // Bytes a line may hold before its "\n" (a trailing "\r" counts until dropped).
  static constexpr size_t maxLine = maxLineBytes;

  enum class status {
    line,     // a complete line was returned
    more,     // no complete line buffered: read more into space()
    tooLong,  // the buffered line has reached maxLine + 1 bytes without "\n"
  };

  // Where the next read should put its bytes. Moves a partial line to the
  // front first; empty only when next() would report tooLong.
  std::span<char> space();
  // Records that n bytes were read into space().
  void commit(size_t n);

  // The next complete line, without "\n" and one trailing "\r". The view is
  // valid until the next call to space(); the byte past its end is a NUL, put
  // in the place of what ended it, and slack - 1 bytes after that can be
  // read, so that it can be decoded where it lies.
  status next(std::string_view& line);

  // At end of input: the unterminated last piece (one trailing "\r" dropped),
  // if there is one, followed by a NUL as next()'s lines are. Call after
  // next() has returned more.
  bool rest(std::string_view& line);

  // Bytes that can be read from the NUL after a line on, the NUL included.
  static constexpr size_t slack = 8;

 private:
  // A line and the byte that ends it, and the NUL and slack after the last
  // one.
  char buf_[maxLine + 1 + slack]{};
  size_t begin_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // one past the last byte read
  size_t scan_ = 0;   // bytes before here hold no "\n"
};
