#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace faults {

namespace {

using clock = std::chrono::steady_clock;

// A write to a child that is gone must fail, not end the test binary.
const bool sigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

[[noreturn]] void fail(const std::string& what) {
  throw harness::setupError(what + ": " + std::strerror(errno));
}

int remainingMs(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<ms>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

harness::exitStatus decode(int ws) {
  if (WIFEXITED(ws)) return harness::exitStatus::code(WEXITSTATUS(ws));
  if (WIFSIGNALED(ws)) return harness::exitStatus::signal(WTERMSIG(ws));
  return {harness::exitStatus::notStarted, ws};
}

std::string procFile(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Moves a descriptor to a number above 2 (close-on-exec). A test run with
// some of its own standard descriptors closed gets them back from pipe2 and
// the like; one of the child's descriptors could then sit at 0, 1 or 2 and be
// overwritten by the dup2 for another before its own turn came.
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail("fcntl F_DUPFD_CLOEXEC");
  ::close(fd);
  return moved;
}

}  // namespace

child::child(const std::string& display, const std::string& home, const std::string& permission,
             childOptions options) {
  int in[2], out[2] = {-1, -1}, err[2];
  if (options.in == stdinKind::socket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) fail("socketpair");
  } else if (::pipe2(in, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) fail("pipe2");
  switch (options.out) {
    case stdoutKind::pipe:
    case stdoutKind::readerClosed:
      if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
      if (options.out == stdoutKind::readerClosed) closeFd(out[0]);
      break;
    case stdoutKind::full:
      out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (out[1] < 0) fail("open /dev/full");
      break;
    case stdoutKind::notOpen:
      break;
  }

  for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) *fd = aboveStandard(*fd);

  std::vector<std::string> argStore = {harness::xinjectBinary(), permission};
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (auto& [k, v] : harness::baseEnvironment(display, home)) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads a pipe's reading end [0]; of a socket pair it gets [1]
  // and the test writes into [0].
  posix_spawn_file_actions_adddup2(&fa, options.in == stdinKind::socket ? in[1] : in[0], 0);
  if (out[1] >= 0)
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  else
    posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, argStore[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);

  if (options.in == stdinKind::socket) {
    in_ = in[0];
    childIn_ = in[1];
  } else {
    in_ = in[1];
    ::close(in[0]);
  }
  closeFd(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn xinject");
  }
  ::fcntl(in_, F_SETFL, O_NONBLOCK);
  if (out_ >= 0) ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

child::~child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(ms(3000));
  }
  for (int* fd : {&in_, &childIn_, &out_, &err_}) closeFd(*fd);
}

void child::pump(int timeoutMs) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) {
    if (timeoutMs > 0) std::this_thread::sleep_for(ms(timeoutMs));
    return;
  }
  if (::poll(p, 2, timeoutMs) <= 0) return;
  int* fds[2] = {&out_, &err_};
  std::string* bufs[2] = {&outBuf_, &errBuf_};
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || !p[i].revents) continue;
    for (;;) {
      ssize_t n = ::read(*fds[i], buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) closeFd(*fds[i]);
      break;
    }
  }
}

bool child::write(std::string_view bytes, ms timeout) {
  auto deadline = clock::now() + timeout;
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::send(in_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    int left = remainingMs(deadline);
    if (left == 0) return false;
    pump(0);
    pollfd p{in_, POLLOUT, 0};
    ::poll(&p, 1, left < 20 ? left : 20);
  }
  return true;
}

bool child::writeLine(std::string_view line, ms timeout) {
  std::string s(line);
  s += '\n';
  return write(s, timeout);
}

void child::closeStdin() { closeFd(in_); }

void child::resetStdin() {
  if (childIn_ < 0) throw harness::setupError("resetStdin needs socket input");
  // The byte goes from the child's end into ours; closing ours with it still
  // unread is what makes the peer's read fail.
  if (::send(childIn_, "!", 1, MSG_NOSIGNAL) != 1) fail("send");
  closeFd(childIn_);
  closeFd(in_);
}

std::optional<std::string> child::statusLine(ms timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    size_t nl = outBuf_.find('\n');
    if (nl != std::string::npos) return outBuf_.substr(0, nl);
    if (out_ < 0) return std::nullopt;
    int left = remainingMs(deadline);
    if (left == 0) return std::nullopt;
    pump(left < 50 ? left : 50);
  }
}

void child::sendSignal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

bool child::running() {
  if (status_) return false;
  int ws = 0;
  if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
    status_ = decode(ws);
    return false;
  }
  return true;
}

harness::exitStatus child::wait(ms timeout) {
  if (status_) return *status_;
  auto deadline = clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      status_ = decode(ws);
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = harness::exitStatus{harness::exitStatus::notStarted, errno};
      break;
    }
    if (clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
      status_ = harness::exitStatus{harness::exitStatus::timedOut, 0};
      break;
    }
    pump(2);
  }
  auto drainUntil = clock::now() + ms(500);
  while ((out_ >= 0 || err_ >= 0) && clock::now() < drainUntil) pump(20);
  return *status_;
}

const std::string& child::out() {
  pump(0);
  return outBuf_;
}

const std::string& child::err() {
  pump(0);
  return errBuf_;
}

long child::peakKiB() const {
  if (status_) return -1;
  std::string s = procFile(pid_, "status");
  size_t at = s.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtol(s.c_str() + at + 6, nullptr, 10);
}

long child::cpuMs() const {
  if (status_) return -1;
  std::string s = procFile(pid_, "stat");
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream f(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

namespace {
std::string createdPermission(harness::permissionFile& perm) {
  perm.create();
  return perm.path();
}
}  // namespace

sessionRun::sessionRun(const std::string& display, childOptions options)
    : perm(dir), proc(display, dir.path(), createdPermission(perm), options) {}

bool barrier(child& proc, harness::observer& obs, ms timeout) {
  using harness::observer;
  observer::point at = obs.pointer();
  observer::point marks[2] = {{1203, 707}, {1204, 708}};
  observer::point to = at == marks[0] ? marks[1] : marks[0];
  size_t from = obs.events().size();
  if (!proc.writeLine(harness::moveLine(to.x, to.y), timeout)) return false;
  auto mark = harness::motion(static_cast<int16_t>(to.x), static_cast<int16_t>(to.y));
  return obs.waitFor(
      [&] {
        const auto& evs = obs.events();
        for (size_t i = from; i < evs.size(); ++i)
          if (evs[i] == mark) return true;
        return false;
      },
      timeout);
}

bool pointerBarrier(child& proc, harness::observer& obs, ms timeout) {
  using harness::observer;
  observer::point at = obs.pointer();
  observer::point marks[2] = {{1203, 707}, {1204, 708}};
  observer::point to = at == marks[0] ? marks[1] : marks[0];
  if (!proc.writeLine(harness::moveLine(to.x, to.y), timeout)) return false;
  return obs.waitFor([&] { return obs.pointer() == to; }, timeout);
}

}  // namespace faults
