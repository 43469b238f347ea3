#include "output_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>

namespace {

// A pipe's two ends, closed at the end of the test.
struct pipeEnds {
  int read = -1, write = -1;
  pipeEnds() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~pipeEnds() {
    for (int fd : {read, write})
      if (fd >= 0) close(fd);
  }
};

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(WriteAll, WritesEverythingAcrossShortWrites) {
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  // More than a pipe takes in one write once its reader lags behind.
  fcntl(p.read, F_SETFL, O_NONBLOCK);
  const std::string text(200000, 'x');
  std::string got;
  std::thread reader([&] {
    for (;;) {
      std::string part = drain(p.read);
      got += part;
      if (got.size() >= text.size()) return;
      usleep(1000);
    }
  });
  EXPECT_TRUE(writeAll(p.write, text));
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(WriteAll, FailsOnAClosedReader) {
  std::signal(SIGPIPE, SIG_IGN);
  pipeEnds p;
  ASSERT_GE(p.write, 0);
  close(std::exchange(p.read, -1));
  EXPECT_FALSE(writeAll(p.write, "line\n"));
  EXPECT_FALSE(writeAll(-1, "line\n"));
  EXPECT_TRUE(writeAll(-1, ""));  // nothing to write is no failure
}

}  // namespace
