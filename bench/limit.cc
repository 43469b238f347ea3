// The limit: the least a client can do to inject the same input on this
// machine. A bare libxcb client that sends one XTEST FakeInput per event,
// flushes after each one and makes one round trip at the end.
//
//   xinject_bench_limit direct move|key N [--lstat PATH]
//       Connects, checks XTEST, prints {"ready":true}, waits for one line on
//       standard input, then sends N events it makes itself (moves between
//       two positions, or KeyA press/release), optionally with one lstat of
//       PATH before each. Exits when standard input ends.
//   xinject_bench_limit pipe
//       The same, but the events come from standard input as the JSON lines
//       xinject reads, decoded by a trivial parse (no validation).
//   xinject_bench_limit idle PATH
//       Prints {"ready":true}, then wakes every 25 ms and lstats PATH, until
//       a signal ends it. The floor for a helper that polls a file.
//   xinject_bench_limit idle-timerfd PATH
//       The same tick from a 25 ms timerfd read after a poll on it and on
//       standard input: what a helper that multiplexes its input pays.
//   xinject_bench_limit idle-ppoll PATH
//       The same multiplexing with the tick as ppoll's timeout, computed from
//       an absolute 25 ms deadline: one call fewer per tick than a timerfd.
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bench_common.h"

namespace {

struct conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
};

bool connectXtest(conn& out) {
  int screen = 0;
  out.c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(out.c)) {
    std::fprintf(stderr, "limit: cannot connect to the display\n");
    return false;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(out.c, &xcb_test_id);
  if (ext == nullptr || !ext->present) {
    std::fprintf(stderr, "limit: no XTEST\n");
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(out.c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return false;
  out.root = it.data->root;
  return true;
}

void ready() {
  static const char line[] = "{\"ready\":true}\n";
  bench::writeAll(1, line, sizeof line - 1);
}

void roundTrip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void move(const conn& k, int16_t x, int16_t y) {
  xcb_test_fake_input(k.c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, k.root, x, y, 0);
  xcb_flush(k.c);
}

void key(const conn& k, uint8_t keycode, bool down) {
  xcb_test_fake_input(k.c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
  xcb_flush(k.c);
}

// Reads standard input to its end, discarding it.
void drainStdin() {
  char buf[4096];
  while (true) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

int direct(bool moves, long count, const char* lstatPath) {
  conn k;
  if (!connectXtest(k)) return 1;
  ready();
  // Wait for the go line; an immediate end of input only measures start-up.
  char go;
  ssize_t n;
  do n = read(0, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    roundTrip(k.c);
    xcb_disconnect(k.c);
    return 0;
  }
  struct stat st;
  for (long i = 0; i < count; ++i) {
    if (lstatPath != nullptr && lstat(lstatPath, &st) != 0) return 1;
    if (moves) {
      const bench::point p = bench::movePosition(i);
      move(k, p.x, p.y);
    } else {
      key(k, bench::keycodeA, i % 2 == 0);
    }
  }
  roundTrip(k.c);
  drainStdin();
  xcb_disconnect(k.c);
  return 0;
}

// A trivial parse: the integer after `"name":`, or 0.
long field(std::string_view line, std::string_view name) {
  size_t at = line.find(name);
  if (at == std::string_view::npos) return 0;
  at += name.size();
  bool neg = false;
  if (at < line.size() && line[at] == '-') {
    neg = true;
    ++at;
  }
  long v = 0;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') v = v * 10 + (line[at++] - '0');
  return neg ? -v : v;
}

void applyLine(const conn& k, std::string_view line) {
  if (line.find("\"move\"") != std::string_view::npos) {
    move(k, static_cast<int16_t>(field(line, "\"x\":")), static_cast<int16_t>(field(line, "\"y\":")));
  } else if (line.find("\"key\"") != std::string_view::npos) {
    // Only the key the benchmark sends; a real table lookup is xinject's job.
    if (line.find("\"KeyA\"") != std::string_view::npos)
      key(k, bench::keycodeA, line.find("\"down\":true") != std::string_view::npos);
  }
}

int pipeMode() {
  conn k;
  if (!connectXtest(k)) return 1;
  ready();
  char buf[8192];
  size_t have = 0;
  while (true) {
    ssize_t n = read(0, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      applyLine(k, std::string_view(buf + start, i - start));
      start = i + 1;
    }
    std::memmove(buf, buf + start, have - start);
    have -= start;
    if (have == sizeof buf) have = 0;  // an overlong line: drop it
  }
  roundTrip(k.c);
  xcb_disconnect(k.c);
  return 0;
}

int idle(const char* path) {
  ready();
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  struct stat st;
  while (true) {
    next.tv_nsec += 25'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    if (lstat(path, &st) != 0) return 0;
  }
}

int idleTimerfd(const char* path) {
  ready();
  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_interval.tv_nsec = 25'000'000;
  spec.it_value.tv_nsec = 25'000'000;
  if (tfd < 0 || timerfd_settime(tfd, 0, &spec, nullptr) != 0) return 1;
  pollfd fds[2] = {{0, POLLIN, 0}, {tfd, POLLIN, 0}};
  struct stat st;
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return 0;
    if (fds[1].revents) {
      uint64_t n;
      if (read(tfd, &n, sizeof n) < 0) continue;
      if (lstat(path, &st) != 0) return 0;
    }
  }
}

int idlePpoll(const char* path) {
  ready();
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  pollfd fds[1] = {{0, POLLIN, 0}};
  struct stat st;
  while (true) {
    next.tv_nsec += 25'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (true) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t left = (int64_t{next.tv_sec} - now.tv_sec) * 1'000'000'000 + (next.tv_nsec - now.tv_nsec);
      if (left <= 0) break;
      const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      const int r = ppoll(fds, 1, &wait, nullptr);
      if (r > 0) return 0;  // input: not part of this measurement
    }
    if (lstat(path, &st) != 0) return 0;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: xinject_bench_limit direct move|key N [--lstat PATH]\n"
               "       xinject_bench_limit pipe\n"
               "       xinject_bench_limit idle PATH\n"
               "       xinject_bench_limit idle-timerfd PATH\n"
               "       xinject_bench_limit idle-ppoll PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "direct" && (argc == 4 || (argc == 6 && std::string_view(argv[4]) == "--lstat"))) {
    const std::string_view kind = argv[2];
    if (kind != "move" && kind != "key") return usage();
    return direct(kind == "move", std::atol(argv[3]), argc == 6 ? argv[5] : nullptr);
  }
  if (mode == "pipe" && argc == 2) return pipeMode();
  if (mode == "idle" && argc == 3) return idle(argv[2]);
  if (mode == "idle-timerfd" && argc == 3) return idleTimerfd(argv[2]);
  if (mode == "idle-ppoll" && argc == 3) return idlePpoll(argv[2]);
  return usage();
}
