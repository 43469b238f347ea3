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
  // valid until the next call to space().
  status next(std::string_view& line);

  // At end of input: the unterminated last piece (one trailing "\r" dropped),
  // if there is one. Call after next() has returned more.
  bool rest(std::string_view& line);

 private:
  char buf_[maxLine + 1];
  size_t begin_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // one past the last byte read
  size_t scan_ = 0;   // bytes before here hold no "\n"
};
