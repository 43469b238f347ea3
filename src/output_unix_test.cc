#include "output_unix.h"
#include "messages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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


// ---------------------------------------------------------------------------
// The error line

// Standard error replaced by fd for the scope.
struct stderrAs {
  int saved;
  explicit stderrAs(int fd) : saved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~stderrAs() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
};

// Fills a pipe or socket until it takes nothing more, leaving its flags as
// they were.
void fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, "f", 1) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

struct streamEnds {
  int read = -1, write = -1;
  explicit streamEnds(bool socket) {
    int ends[2];
    if (socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0
               : pipe2(ends, O_CLOEXEC) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~streamEnds() {
    for (int fd : {read, write})
      if (fd >= 0) close(fd);
  }
};

class FullStderr : public ::testing::TestWithParam<bool> {};

// Standard error full, its reader never reading: the line neither blocks nor
// changes the flags that the descriptor shares with the parent, the wait
// for it asks whether to go on and ends by itself, and the line is dropped.
TEST_P(FullStderr, NeverBlocksAndGivesUp) {
  streamEnds s(GetParam());
  ASSERT_GE(s.write, 0);
  fill(s.write);
  int asked = 0;
  {
    stderrAs err(s.write);
    writeErrorLine(std::string(readFailedMessage) + ": test");
    EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
    finishErrorLine({}, [&] {
      ++asked;
      return true;
    });
  }
  EXPECT_GT(asked, 0);
  fcntl(s.read, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(drain(s.read).find("Girdi"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FullStderr, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Socket" : "Pipe"; });

// A reader that comes back gets the whole line, after what was there before.
TEST(ErrorLine, AReaderThatComesBackGetsTheLine) {
  streamEnds s(false);
  ASSERT_GE(s.write, 0);
  fill(s.write);
  std::string got;
  {
    stderrAs err(s.write);
    writeErrorLine(std::string(readFailedMessage) + ": test");
    fcntl(s.read, F_SETFL, O_NONBLOCK);
    std::thread reader([&] {
      for (int i = 0; i < 2000 && got.find('\n') == std::string::npos; ++i) {
        got += drain(s.read);
        usleep(1000);
      }
    });
    finishErrorLine({}, [] { return true; });
    reader.join();
  }
  EXPECT_TRUE(got.ends_with("f" + std::string(readFailedMessage) + ": test\n")) << got.substr(got.size() - 40);
}

// An interrupt that keepWaiting answers with false ends the wait at once.
TEST(ErrorLine, AnInterruptEndsTheWait) {
  streamEnds s(false), interrupt(false);
  ASSERT_GE(s.write, 0);
  ASSERT_GE(interrupt.write, 0);
  fill(s.write);
  ASSERT_EQ(write(interrupt.write, "!", 1), 1);
  int asked = 0;
  {
    stderrAs err(s.write);
    writeErrorLine(std::string(stoppedMessage) + ": test");
    int interrupts[] = {interrupt.read};
    finishErrorLine(interrupts, [&] {
      ++asked;
      return false;
    });
  }
  EXPECT_EQ(asked, 1);
}

// Lines given one after another arrive whole and in order.
TEST(ErrorLine, LinesArriveInOrder) {
  streamEnds s(false);
  ASSERT_GE(s.write, 0);
  {
    stderrAs err(s.write);
    writeErrorLine("first");
    writeErrorLine("second");
    finishErrorLine({}, [] { return true; });
  }
  fcntl(s.read, F_SETFL, O_NONBLOCK);
  EXPECT_EQ(drain(s.read), "first\nsecond\n");
}

}  // namespace
