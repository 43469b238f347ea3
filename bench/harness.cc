// Runs one measurement against a subject process and prints the figures as
// one JSON line. Every injected event must be seen arriving on a second X
// connection that selects motion and key events on the root window; a run in
// which any is missing, out of order or late past the timeout fails (exit 1).
//
//   xinject_bench_harness stream  --kind move|key --count N --format json|xdotool|go
//                                 [--server-pid P] [--timeout S] -- CMD...
//       Streams N lines into CMD's standard input as fast as the pipe takes
//       them (format go: writes one line and CMD makes the events itself).
//       Figures: events per second from the first write until the last event
//       is seen, CPU of CMD's threads and of the X server over that span, and
//       CMD's VmHWM/VmRSS once everything has arrived.
//   xinject_bench_harness latency --count N --format json|xdotool [--samples FILE] -- CMD...
//       Writes N single moves, each only after the previous one was seen.
//   xinject_bench_harness latency --count N --inproc [--lstat PATH] [--samples FILE]
//       The same with the harness's own FakeInput on a second connection
//       (optionally after one lstat): the direct path, no process between.
//   xinject_bench_harness startup --count N [--first-event] -- CMD...
//       Time from spawning CMD to its {"ready":true} line, N times; with
//       --first-event also to the first move it is then sent being seen
//       (what a subject does after its ready line counts there).
//   xinject_bench_harness watch
//       Prints "ready", then "MotionNotify X Y" for each pointer motion the
//       second connection sees, each line written at once, until its input
//       ends: the end point for a measurement driven from elsewhere
//       (bench/browser.mjs).
//
// CMD prints one status line when ready and exits when its input ends.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"

extern char** environ;

namespace {

int64_t nowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "harness: %s\n", why.c_str());
  std::exit(1);
}

// CPU time of all threads of pid, in ns (from /proc/PID/task/*/schedstat).
int64_t cpuNs(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t sum = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    int64_t ns = 0;
    if (f >> ns) sum += ns;
  }
  closedir(d);
  return sum;
}

long statusKb(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// ---- X connections -------------------------------------------------------

struct xconn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
};

xconn openConn() {
  int screen = 0;
  xconn k;
  k.c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(k.c)) fail("cannot connect to the display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(k.c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) fail("no such screen");
  k.root = it.data->root;
  return k;
}

void roundTrip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// What the observer expects: event i of a run of moves is a MotionNotify at
// movePosition(i); of a run of keys, KeyPress for even i, KeyRelease for odd.
enum class kind { move, key };

struct observer {
  xconn k;
  kind want = kind::move;
  long seen = 0;     // relevant events since reset()
  long bad = 0;      // events that are not the one expected next
  int64_t lastNs = 0;

  void open() {
    k = openConn();
    const uint32_t mask =
        XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    xcb_change_window_attributes(k.c, k.root, XCB_CW_EVENT_MASK, &mask);
    roundTrip(k.c);
  }
  int fd() const { return xcb_get_file_descriptor(k.c); }
  void reset(kind w) {
    want = w;
    seen = bad = 0;
  }

  // Handles everything already readable without blocking. Returns false
  // when the connection broke.
  bool pump() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(k.c)) {
      const uint8_t type = e->response_type & 0x7f;
      if (type == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        if (want == kind::move) {
          const bench::point p = bench::movePosition(seen);
          if (m->root_x != p.x || m->root_y != p.y) ++bad;
          ++seen;
          lastNs = nowNs();
        } else {
          ++bad;
        }
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* kp = reinterpret_cast<xcb_key_press_event_t*>(e);
        if (want == kind::key) {
          const uint8_t expect = seen % 2 == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
          if (type != expect || kp->detail != bench::keycodeA) ++bad;
          ++seen;
          lastNs = nowNs();
        } else {
          ++bad;
        }
      }
      std::free(e);
    }
    return xcb_connection_has_error(k.c) == 0;
  }

  // Waits until `target` events have been seen or timeoutMs passes.
  bool waitFor(long target, int timeoutMs) {
    const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1'000'000;
    while (true) {
      if (!pump()) return false;
      if (seen >= target) return true;
      const int64_t left = (deadline - nowNs()) / 1'000'000;
      if (left <= 0) return false;
      pollfd p{fd(), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
  }
};

// Parks the pointer at park2 (by way of park1, so that the last move always
// produces an event) and swallows everything up to that event.
void park(observer& obs, const xconn& inj) {
  xcb_test_fake_input(inj.c, XCB_MOTION_NOTIFY, 0, 0, inj.root, bench::park1.x, bench::park1.y, 0);
  xcb_test_fake_input(inj.c, XCB_MOTION_NOTIFY, 0, 0, inj.root, bench::park2.x, bench::park2.y, 0);
  xcb_flush(inj.c);
  const int64_t deadline = nowNs() + 5'000'000'000;
  while (nowNs() < deadline) {
    pollfd p{obs.fd(), POLLIN, 0};
    poll(&p, 1, 100);
    while (xcb_generic_event_t* e = xcb_poll_for_event(obs.k.c)) {
      const bool parked = (e->response_type & 0x7f) == XCB_MOTION_NOTIFY &&
                          reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_x == bench::park2.x &&
                          reinterpret_cast<xcb_motion_notify_event_t*>(e)->root_y == bench::park2.y;
      std::free(e);
      if (parked) return;
    }
  }
  fail("could not park the pointer");
}

// ---- the subject process -------------------------------------------------

struct child {
  pid_t pid = -1;
  double cpuUs = 0;  // user + system time of the whole run, once it has exited
  int in = -1;   // its standard input, our end
  int out = -1;  // its standard output, our end
};

child spawn(const std::vector<char*>& argv) {
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  child ch;
  if (posix_spawnp(&ch.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
    fail(std::string("cannot start ") + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  ch.in = inPipe[1];
  ch.out = outPipe[0];
  return ch;
}

// Reads the status line; fails unless it says ready.
void awaitReady(const child& ch, int timeoutMs) {
  std::string line;
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1'000'000;
  while (line.find('\n') == std::string::npos) {
    const int64_t left = (deadline - nowNs()) / 1'000'000;
    if (left <= 0) fail("no status line in time");
    pollfd p{ch.out, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t n = read(ch.out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("subject ended before its status line");
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find("\"ready\":true") == std::string::npos)
    fail("subject not ready: " + line.substr(0, line.find('\n')));
}

// Closes its input and waits for it to exit. Returns its exit status.
int finish(child& ch, int timeoutMs) {
  if (ch.in >= 0) close(ch.in);
  ch.in = -1;
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1'000'000;
  int status = 0;
  while (true) {
    rusage ru{};
    pid_t r = wait4(ch.pid, &status, WNOHANG, &ru);
    if (r == ch.pid)
      ch.cpuUs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    if (r == ch.pid) break;
    if (r < 0 && errno != EINTR) fail("waitpid");
    if (nowNs() > deadline) {
      kill(ch.pid, SIGKILL);
      waitpid(ch.pid, &status, 0);
      fail("subject did not exit after its input ended");
    }
    usleep(2000);
  }
  close(ch.out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// ---- command line --------------------------------------------------------

struct options {
  std::string mode;
  kind what = kind::move;
  long count = 0;
  std::string format = "json";
  pid_t serverPid = -1;
  int timeoutS = 20;
  bool inproc = false;
  bool firstEvent = false;
  std::string lstatPath;
  std::string samples;
  std::vector<char*> cmd;
};

options parse(int argc, char** argv) {
  if (argc < 2) fail("usage: xinject_bench_harness stream|latency|startup [options] [-- CMD...]");
  options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string("missing value for ") + argv[i]);
      return argv[++i];
    };
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) o.cmd.push_back(argv[j]);
      break;
    }
    if (a == "--kind") {
      const std::string v = value();
      if (v != "move" && v != "key") fail("--kind move|key");
      o.what = v == "move" ? kind::move : kind::key;
    } else if (a == "--count") {
      o.count = std::atol(value().c_str());
    } else if (a == "--format") {
      o.format = value();
    } else if (a == "--server-pid") {
      o.serverPid = std::atoi(value().c_str());
    } else if (a == "--timeout") {
      o.timeoutS = std::atoi(value().c_str());
    } else if (a == "--inproc") {
      o.inproc = true;
    } else if (a == "--first-event") {
      o.firstEvent = true;
    } else if (a == "--lstat") {
      o.lstatPath = value();
    } else if (a == "--samples") {
      o.samples = value();
    } else {
      fail(std::string("unknown option ") + argv[i]);
    }
  }
  if (o.count <= 0) fail("--count N is needed");
  if (!o.inproc && o.cmd.empty()) fail("a command after -- is needed");
  o.cmd.push_back(nullptr);
  return o;
}

std::string lineFor(const options& o, long i) {
  const bench::format f = o.format == "xdotool" ? bench::format::xdotool : bench::format::json;
  return o.what == kind::move ? bench::moveLine(f, i) : bench::keyLine(f, i);
}

// ---- the measurements ----------------------------------------------------

int stream(const options& o) {
  std::string input;
  if (o.format == "go") {
    input = "go\n";
  } else {
    input.reserve(static_cast<size_t>(o.count) * 48);
    for (long i = 0; i < o.count; ++i) input += lineFor(o, i);
  }
  observer obs;
  obs.open();
  xconn inj = openConn();
  park(obs, inj);
  obs.reset(o.what);

  child ch = spawn(o.cmd);
  awaitReady(ch, o.timeoutS * 1000);
  fcntl(ch.in, F_SETFL, O_NONBLOCK);
  const int64_t cpu0 = cpuNs(ch.pid);
  const int64_t srv0 = o.serverPid > 0 ? cpuNs(o.serverPid) : -1;
  const int64_t t0 = nowNs();
  size_t written = 0;
  int64_t progressNs = t0;
  while (obs.seen < o.count) {
    const long seenBefore = obs.seen;
    if (!obs.pump()) fail("observer connection broke");
    if (obs.seen >= o.count) break;
    pollfd p[2] = {{obs.fd(), POLLIN, 0}, {ch.in, POLLOUT, 0}};
    const nfds_t n = written < input.size() ? 2 : 1;
    poll(p, n, 100);
    if (n == 2 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(ch.in, input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        progressNs = nowNs();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        fail("subject stopped reading after " + std::to_string(written) + " bytes");
      }
    }
    if (obs.seen != seenBefore) progressNs = nowNs();
    if (nowNs() - progressNs > int64_t{o.timeoutS} * 1'000'000'000)
      fail("events lost: saw " + std::to_string(obs.seen) + " of " + std::to_string(o.count) +
           " (" + std::to_string(obs.bad) + " not as sent), " + std::to_string(written) + " of " +
           std::to_string(input.size()) + " bytes written");
  }
  const int64_t t1 = obs.lastNs;
  const int64_t cpu1 = cpuNs(ch.pid);
  const int64_t srv1 = o.serverPid > 0 ? cpuNs(o.serverPid) : -1;
  const long hwm = statusKb(ch.pid, "VmHWM");
  const long rss = statusKb(ch.pid, "VmRSS");
  const int rc = finish(ch, o.timeoutS * 1000);
  obs.pump();
  if (obs.bad != 0) fail(std::to_string(obs.bad) + " events not as sent");
  if (obs.seen != o.count) fail("saw " + std::to_string(obs.seen) + " events, sent " + std::to_string(o.count));
  if (rc != 0) fail("subject exited with status " + std::to_string(rc));
  const double secs = static_cast<double>(t1 - t0) / 1e9;
  std::printf(
      "{\"events\":%ld,\"seconds\":%.6f,\"rate\":%.1f,\"cpu_ns_per_event\":%.1f,"
      "\"server_cpu_ns_per_event\":%.1f,\"vmhwm_kb\":%ld,\"vmrss_kb\":%ld}\n",
      o.count, secs, static_cast<double>(o.count) / secs,
      static_cast<double>(cpu1 - cpu0) / static_cast<double>(o.count),
      srv0 >= 0 ? static_cast<double>(srv1 - srv0) / static_cast<double>(o.count) : -1.0, hwm, rss);
  return 0;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Prints the latency figures, after any fields already begun in `extra`.
void report(const options& o, const std::vector<double>& us, const std::string& extra = "") {
  if (!o.samples.empty()) {
    std::ofstream f(o.samples);
    for (double v : us) f << v << "\n";
  }
  std::printf("{%s\"events\":%zu,\"median_us\":%.2f,\"p90_us\":%.2f,\"p99_us\":%.2f}\n",
              extra.c_str(), us.size(),
              percentile(us, 0.5), percentile(us, 0.9), percentile(us, 0.99));
}

int latency(const options& o) {
  observer obs;
  obs.open();
  xconn inj = openConn();
  park(obs, inj);
  obs.reset(kind::move);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(o.count));
  child ch;
  if (!o.inproc) {
    ch = spawn(o.cmd);
    awaitReady(ch, o.timeoutS * 1000);
  }
  struct stat st;
  for (long i = 0; i < o.count; ++i) {
    const int64_t t0 = nowNs();
    if (o.inproc) {
      if (!o.lstatPath.empty() && lstat(o.lstatPath.c_str(), &st) != 0) fail("lstat");
      const bench::point p = bench::movePosition(i);
      xcb_test_fake_input(inj.c, XCB_MOTION_NOTIFY, 0, 0, inj.root, p.x, p.y, 0);
      xcb_flush(inj.c);
    } else {
      const std::string line = lineFor(o, i);
      if (!bench::writeAll(ch.in, line.data(), line.size())) fail("subject stopped reading");
    }
    if (!obs.waitFor(i + 1, o.timeoutS * 1000))
      fail("event " + std::to_string(i) + " did not arrive");
    us.push_back(static_cast<double>(obs.lastNs - t0) / 1e3);
  }
  if (!o.inproc) {
    const int rc = finish(ch, o.timeoutS * 1000);
    if (rc != 0) fail("subject exited with status " + std::to_string(rc));
  }
  obs.pump();
  if (obs.bad != 0) fail(std::to_string(obs.bad) + " events not as sent");
  report(o, us);
  return 0;
}

int startup(const options& o) {
  std::vector<double> us, cpu, first;
  observer obs;
  xconn inj;
  if (o.firstEvent) {
    obs.open();
    inj = openConn();
    park(obs, inj);
    obs.reset(kind::move);
  }
  for (long i = 0; i < o.count; ++i) {
    const int64_t t0 = nowNs();
    child ch = spawn(o.cmd);
    awaitReady(ch, o.timeoutS * 1000);
    us.push_back(static_cast<double>(nowNs() - t0) / 1e3);
    if (o.firstEvent) {
      const std::string line = lineFor(o, i);
      if (!bench::writeAll(ch.in, line.data(), line.size())) fail("subject stopped reading");
      if (!obs.waitFor(i + 1, o.timeoutS * 1000)) fail("the first event did not arrive");
      first.push_back(static_cast<double>(obs.lastNs - t0) / 1e3);
    }
    const int rc = finish(ch, o.timeoutS * 1000);
    if (rc != 0) fail("subject exited with status " + std::to_string(rc));
    cpu.push_back(ch.cpuUs);
  }
  std::string extra = "\"cpu_us\":" + std::to_string(percentile(cpu, 0.5)) + ",";
  if (o.firstEvent) extra += "\"first_event_us\":" + std::to_string(percentile(first, 0.5)) + ",";
  report(o, us, extra);
  return 0;
}

}  // namespace

int watch() {
  observer obs;
  obs.open();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(obs.k.c)) {
      if ((e->response_type & 0x7f) == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        std::printf("MotionNotify %d %d\n", m->root_x, m->root_y);
        std::fflush(stdout);
      }
      std::free(e);
    }
    if (xcb_connection_has_error(obs.k.c)) fail("the X connection broke");
    pollfd p[2] = {{obs.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) fail("poll");
    if (p[1].revents != 0) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) return 0;
    }
  }
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::string_view(argv[1]) == "watch") return watch();
  const options o = parse(argc, argv);
  if (o.mode == "stream") return stream(o);
  if (o.mode == "latency") return latency(o);
  if (o.mode == "startup") return startup(o);
  fail("unknown mode " + o.mode);
}
