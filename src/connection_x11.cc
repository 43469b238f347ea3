#include "connection_x11.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

using steadyClock = std::chrono::steady_clock;

// What is left until deadline, in whole milliseconds rounded up, at least 0.
long long msLeft(steadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
  return std::max<long long>(left, 0);
}

// Connects a new blocking stream socket to addr within deadline (the
// kernel's own connect time-out, SO_SNDTIMEO, bounds a TCP handshake and a
// full listen queue alike). The descriptor, or -1.
int connectWithin(int family, const sockaddr* addr, socklen_t length,
                  steadyClock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  long long left = msLeft(deadline);
  timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
  if (left == 0) limit.tv_usec = 1;  // 0 would mean no limit
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do rc = ::connect(fd, addr, length);
  while (rc != 0 && errno == EINTR && msLeft(deadline) > 0);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  timeval none{};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (family != AF_UNIX) {
    // As libxcb sets its own TCP connections.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  }
  return fd;
}

// The local server's socket, as libxcb finds it on Linux: the abstract
// name first, then the file.
int connectLocal(int number, steadyClock::time_point deadline) {
  std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  for (bool abstract : {true, false}) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    size_t at = abstract ? 1 : 0;  // an abstract name starts with a 0 byte
    if (at + path.size() >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path + at, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                         (abstract ? 0 : 1));
    int fd = connectWithin(AF_UNIX, reinterpret_cast<sockaddr*>(&a), length, deadline);
    if (fd >= 0) return fd;
  }
  return -1;
}

int connectTcp(const std::string& host, int number, steadyClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string port = std::to_string(6000 + number);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0 && msLeft(deadline) > 0; a = a->ai_next)
    fd = connectWithin(a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
  freeaddrinfo(found);
  return fd;
}

// The socket for a display name as libxcb reads it ([protocol/]host:N[.S]):
// the local server for no host (or "unix"), falling back on TCP to the
// local machine as libxcb does, and TCP port 6000 + N for a host. -1 when
// it cannot be reached within deadline; nullopt for a name libxcb would not
// parse.
std::optional<int> connectSocket(const std::string& display, steadyClock::time_point deadline,
                                 bool tcpFallback = true) {
  // libxcb's parser drops a protocol/ prefix: it is taken off here.
  std::string protocol, rest = display;
  size_t slash = display.find('/');
  if (slash != std::string::npos && slash < display.rfind(':')) {
    protocol = display.substr(0, slash);
    rest.erase(0, slash + 1);
  }
  // "unix:N" is the local server; libxcb 1.17 (Debian 13) no longer parses
  // it as a host named unix, 1.15 (Debian 12) does: taken off here for both.
  if (protocol.empty() && rest.rfind("unix:", 0) == 0) {
    protocol = "unix";
    rest.erase(0, 4);
  }
  char* parsedHost = nullptr;
  int number = 0;
  if (!xcb_parse_display(rest.c_str(), &parsedHost, &number, nullptr)) return std::nullopt;
  std::string host(parsedHost);
  std::free(parsedHost);
  if (host == "unix" && protocol.empty()) {
    protocol = "unix";
    host.clear();
  }
  if (!protocol.empty() && protocol != "unix" && protocol != "tcp" && protocol != "inet" &&
      protocol != "inet6")
    return -1;
  if (host.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
    int fd = connectLocal(number, deadline);
    if (fd >= 0 || protocol == "unix" || !tcpFallback) return fd;
    return connectTcp("localhost", number, deadline);
  }
  return connectTcp(host.empty() ? "localhost" : host, number, deadline);
}

// The set-up is bounded by a timer of the calling thread's own: libxcb waits
// for the server's set-up reply in poll() without a time-out (a non-blocking
// socket does not change that), so at the deadline the timer's signal shuts
// the socket down, which ends that wait with a failed set-up. Without a
// thread, nothing else runs meanwhile, and the connect is not held up by a
// second thread waiting to be scheduled on a busy machine.
constexpr int setupSignal = SIGALRM;
volatile sig_atomic_t setupFd = -1;     // the socket the timer is for
volatile sig_atomic_t setupExpired = 0;
int timerMarker;  // its address tells our timer's signal from any other

void onSetupTimer(int, siginfo_t* info, void*) {
  if (info->si_code != SI_TIMER || info->si_value.sival_ptr != &timerMarker) return;
  int saved = errno;
  setupExpired = 1;
  if (setupFd >= 0) ::shutdown(setupFd, SHUT_RDWR);
  errno = saved;
}

// The signal handler, the signal let through and the timer, for as long as
// it lives; everything put back as it was when it goes. armed() is false
// where a timer cannot be had: the set-up is then not bounded.
class setupTimer {
 public:
  setupTimer(int fd, steadyClock::time_point deadline) {
    setupFd = fd;
    setupExpired = 0;
    struct sigaction on {};
    on.sa_sigaction = onSetupTimer;
    on.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&on.sa_mask);
    if (sigaction(setupSignal, &on, &oldAction_) != 0) return;
    handler_ = true;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, setupSignal);
    pthread_sigmask(SIG_UNBLOCK, &only, &oldMask_);
    masked_ = true;
    sigevent e{};
    e.sigev_notify = SIGEV_THREAD_ID;
    e.sigev_signo = setupSignal;
    e.sigev_value.sival_ptr = &timerMarker;
    e._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &e, &timer_) != 0) return;
    long long left = std::max<long long>(msLeft(deadline), 1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(left / 1000);
    when.it_value.tv_nsec = static_cast<long>(left % 1000 * 1000000);
    armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
    if (!armed_) timer_delete(timer_);
    timerMade_ = armed_;
  }
  ~setupTimer() {
    if (timerMade_) timer_delete(timer_);
    setupFd = -1;
    if (masked_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    if (handler_) sigaction(setupSignal, &oldAction_, nullptr);
  }
  setupTimer(const setupTimer&) = delete;
  setupTimer& operator=(const setupTimer&) = delete;
  bool armed() const { return armed_; }

 private:
  struct sigaction oldAction_ {};
  sigset_t oldMask_{};
  timer_t timer_{};
  bool handler_ = false, masked_ = false, timerMade_ = false, armed_ = false;
};

xcb_auth_info_t authFor(const std::optional<std::string>& cookie) {
  static const char cookieName[] = "MIT-MAGIC-COOKIE-1";
  // An empty authorization, not libxcb's own pick, when there is no cookie.
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = sizeof cookieName - 1;
    auth.name = const_cast<char*>(cookieName);
    auth.datalen = static_cast<int>(cookie->size());
    auth.data = const_cast<char*>(cookie->data());
  }
  return auth;
}

}  // namespace

x11Connection x11Connection::open(const std::string& display,
                                  const std::optional<std::string>& cookie,
                                  std::chrono::milliseconds bound,
                                  std::initializer_list<xcb_extension_t*> extensions) {
  auto deadline = steadyClock::now() + bound;
  xcb_auth_info_t auth = authFor(cookie);
  std::optional<int> fd = connectSocket(display, deadline);
  xcb_connection_t* c = nullptr;
  if (!fd) {
    // libxcb's own answer to a name it cannot parse (it connects to nothing).
    c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  } else if (*fd < 0) {
    if (msLeft(deadline) == 0) return x11Connection(nullptr, deadline);
    c = xcb_connect_to_fd(-1, nullptr);  // libxcb's failed connection
  } else {
    bool expired = false;
    {
      setupTimer timer(*fd, deadline);
      c = xcb_connect_to_fd(*fd, &auth);
      expired = setupExpired != 0;
    }
    if (expired) {
      xcb_disconnect(c);
      return x11Connection(nullptr, deadline);
    }
  }
  // Asked now, answered with whatever the caller asks next (answered()).
  if (!xcb_connection_has_error(c)) {
    xcb_prefetch_extension_data(c, &xcb_test_id);
    for (xcb_extension_t* e : extensions) xcb_prefetch_extension_data(c, e);
  }
  return x11Connection(c, deadline);
}

bool displayListening(const std::string& display, std::chrono::milliseconds bound) {
  // A local server gone is not stood in for by whatever listens on its TCP
  // port (another server's forwarding, say).
  std::optional<int> fd = connectSocket(display, steadyClock::now() + bound, false);
  if (fd && *fd >= 0) ::close(*fd);
  return !fd || *fd >= 0;
}

bool x11Connection::answered() {
  if (c_ == nullptr || timedOut_) return false;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (roundTrip(std::max(left, std::chrono::milliseconds(1)))) return true;
  if (xcb_connection_has_error(c_) == 0) timedOut_ = true;
  return false;
}

uint32_t x11Connection::resourceBase() const {
  return c_ ? xcb_get_setup(c_)->resource_id_base : 0;
}

x11Connection::xwaylandQuery x11Connection::askXwayland() const {
  static constexpr std::string_view extension = "XWAYLAND", emulation = "RANDR Emulation",
                                    allowCommits = "_XWAYLAND_ALLOW_COMMITS";
  // The atoms only if they exist: asking must not make them.
  return {xcb_query_extension(c_, extension.size(), extension.data()),
          xcb_intern_atom(c_, 1, emulation.size(), emulation.data()),
          xcb_intern_atom(c_, 1, allowCommits.size(), allowCommits.data())};
}

namespace {
// As Xwayland names its outputs: XWAYLAND and a number.
bool isXwaylandOutputName(std::string_view name) {
  constexpr std::string_view prefix = "XWAYLAND";
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

bool x11Connection::isXwayland(xwaylandQuery asked) const {
  using atomReply = x11Reply<xcb_intern_atom_reply_t>;
  x11Reply<xcb_query_extension_reply_t> extension(xcb_query_extension_reply(c_, asked.extension, nullptr));
  atomReply emulation(xcb_intern_atom_reply(c_, asked.emulation, nullptr));
  atomReply allowCommits(xcb_intern_atom_reply(c_, asked.allowCommits, nullptr));
  if (extension && extension->present) return true;
  auto exists = [](const atomReply& a) { return a && a->atom != XCB_ATOM_NONE; };
  return exists(emulation) && exists(allowCommits) && hasXwaylandOutputs();
}

bool x11Connection::hasXwaylandOutputs() const {
  auto left = [this] {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(1));
  };
  // libxcb waits, without a bound, for the extension's answer before the
  // first request of it goes out: that answer comes first, through a bounded
  // round trip.
  xcb_prefetch_extension_data(c_, &xcb_randr_id);
  if (!roundTrip(left())) return false;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return false;
  // The outputs of the first screen (Xwayland has one), then all their names
  // asked at once.
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  auto resources = events_->await<xcb_randr_get_screen_resources_current_reply_t>(
      xcb_randr_get_screen_resources_current(c_, root).sequence, left());
  if (!resources) return false;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  std::vector<unsigned int> infoAsked;
  for (int i = 0; i < count; ++i)
    infoAsked.push_back(
        xcb_randr_get_output_info(c_, outputs[i], resources->config_timestamp).sequence);
  bool named = false;
  for (unsigned int sequence : infoAsked) {
    auto info = events_->await<xcb_randr_get_output_info_reply_t>(sequence, left());
    if (!info) continue;
    std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                          static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
    named = named || isXwaylandOutputName(name);
  }
  return named;
}

x11Connection::xtest x11Connection::checkXtest() const {
  if (c_ == nullptr) return xtest::unanswered;
  const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c_, &xcb_test_id);
  if (reply == nullptr || xcb_connection_has_error(c_)) return xtest::unanswered;
  return reply->present ? xtest::present : xtest::absent;
}

void x11Connection::grabControl() const { xcb_test_grab_control(c_, 1); }

bool x11Connection::roundTrip() const {
  x11Reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  return xcb_connection_has_error(c_) == 0;
}

bool x11Connection::roundTrip(std::chrono::milliseconds bound) const {
  if (c_ == nullptr || xcb_connection_has_error(c_)) return false;
  return events_->await<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c_).sequence, bound) !=
         nullptr;
}

void x11Connection::close() {
  events_.reset();
  if (c_) xcb_disconnect(std::exchange(c_, nullptr));
}

namespace {
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }
}  // namespace

std::string connectionFailure(int code, const char* display, int screen) {
  std::string name = display ? quoted(display) : std::string("(unset)");
  switch (code) {
    case setupTimedOut:
      return "the server on " + name + " did not complete the connection set-up within " +
             std::to_string(setupBound.count() / 1000) + " s";
    case XCB_CONN_CLOSED_PARSE_ERR:
      if (display == nullptr || *display == '\0') return "DISPLAY is not set";
      return "cannot parse display name " + name;
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "display " + name + " has no screen " + std::to_string(screen);
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory connecting to display " + name;
    case XCB_CONN_ERROR:
      return "cannot connect to display " + name +
             " (no server there, connection refused, or authorization refused)";
    default:
      return "connection to display " + name + " failed (xcb error " + std::to_string(code) + ")";
  }
}
