/*
 * Runs a loopback TCP forwarder on a background thread that alone handles the connection pairs
 * and, once started, opens and closes the listening socket. The controlling thread sends one
 * command byte through the wake_ pipe and then blocks on done_ until the loop answers, so the
 * command has been handled by the time the call returns. The answer is not matched to its sender,
 * so commands must be issued one at a time. silentListener shares only the port selection and
 * never accepts.
 */
#include "hop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "harness.h"

namespace faults {

namespace {

constexpr int tcpBase = 6000;

// Binds a TCP socket on 127.0.0.1 to 6000 + a display number that nothing
// else uses, and listens on it. Returns the descriptor; *number gets the
// display number.
int listenOnFreeDisplay(int* number) {
  std::random_device seed;
  std::mt19937 pick(seed());
  // Ports run from 6000 + 200 = 6200 to 6000 + 59000 = 65000, which stays within the 16 bits of
  // sin_port.
  std::uniform_int_distribution<int> numbers(200, 59000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int n = numbers(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw harness::setupError(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tcpBase + n));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
      *number = n;
      return fd;
    }
    ::close(fd);
  }
  throw harness::setupError("no free TCP port for a display");
}

// Reports failure as -1 instead of throwing: it runs on the loop's thread, where an escaping
// exception would terminate the whole process.
int listenOn(int number) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Connections closed earlier on this port may linger in TIME_WAIT; without SO_REUSEADDR they
  // could make the bind fail.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tcpBase + number));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to the local X server :number, abstract socket first, as
// libxcb does.
int connectServer(int number) {
  std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    std::memcpy(a.sun_path + offset, path.data(), path.size());
    // An abstract name starts with a zero byte and is delimited by the length alone, so a counted
    // terminator would become part of the name. For display 99 the path has 18 bytes: 1 + 18 + 0
    // abstract, 0 + 18 + 1 on the filesystem.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                           (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

hop::hop(int serverNumber) : serverNumber_(serverNumber) {
  listener_ = listenOnFreeDisplay(&number_);
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0)
    throw harness::setupError("pipe2 for the hop");
  // Started last, because the loop uses the listener and both pipes at once.
  thread_ = std::thread([this] { loop(); });
}

hop::~hop() {
  // The thread must have quit before the descriptors are closed, since it polls them.
  command('q');
  thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1], done_[0], done_[1]})
    if (fd >= 0) ::close(fd);
}

void hop::command(char c) {
  (void)writeAll(wake_[1], &c, 1);
  char ack;
  while (::read(done_[0], &ack, 1) < 0 && errno == EINTR) {
  }
}

void hop::cut() { command('c'); }
void hop::refuse() { command('r'); }
void hop::resume() { command('a'); }

void hop::loop() {
  // Each forwarded connection: the client's end and the server's end.
  std::vector<std::pair<int, int>> pairs;
  auto closeAll = [&] {
    for (auto& [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
    pairs.clear();
  };
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    // The slot is kept even while refusing, so that pair i stays at index 2 + 2i; poll ignores the
    // entry when its descriptor is negative.
    fds.push_back({listener_, static_cast<short>(listener_ >= 0 ? POLLIN : 0), 0});
    for (auto& [a, b] : pairs) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Commands go before traffic, so a cut drops bytes that became readable in the same poll.
    if (fds[0].revents) {
      char c = 0;
      if (::read(wake_[0], &c, 1) != 1) c = 'q';
      if (c == 'c') closeAll();
      if (c == 'r' && listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
      }
      if (c == 'a' && listener_ < 0) listener_ = listenOn(number_);
      if (c != 'q') {
        (void)writeAll(done_[1], &c, 1);
        continue;
      }
      closeAll();
      (void)writeAll(done_[1], &c, 1);
      return;
    }
    if (listener_ >= 0 && (fds[1].revents & POLLIN)) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = connectServer(serverNumber_);
        if (server < 0) {
          ::close(client);
        } else {
          pairs.emplace_back(client, server);
          ++accepted_;
        }
      }
      // The new pair has no entries in fds yet; the next round polls it, and reports again any
      // data left waiting now.
      continue;
    }
    // Data (or an end) on one side goes to the other; an end closes both.
    for (size_t i = 0; i < pairs.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        short ev = fds[2 + 2 * i + static_cast<size_t>(side)].revents;
        // Hang-ups and errors count too: the read below then returns 0 or fails, which closes the
        // pair.
        if (!ev) continue;
        int from = side == 0 ? pairs[i].first : pairs[i].second;
        int to = side == 0 ? pairs[i].second : pairs[i].first;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n > 0 && writeAll(to, buf, static_cast<size_t>(n))) continue;
        if (n < 0 && errno == EINTR) continue;
        ::close(pairs[i].first);
        ::close(pairs[i].second);
        // Only marked here, because erasing would shift later pairs away from their fds entries.
        // Both ends are closed, so the other side is skipped.
        pairs[i] = {-1, -1};
        break;
      }
    }
    std::erase_if(pairs, [](const std::pair<int, int>& p) { return p.first < 0; });
  }
  closeAll();
}

silentListener::silentListener() { fd_ = listenOnFreeDisplay(&number_); }
silentListener::~silentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace faults
