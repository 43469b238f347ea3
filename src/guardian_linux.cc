#include "guardian_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

// The descriptor the guardian keeps its end of the lifeline on.
constexpr int lifelineFd = 3;

// Closes every descriptor from first up. close_range is one call, but only
// since Linux 5.9 and not in every sandbox profile; listing /proc/self/fd is
// the next best; without /proc, every number below the descriptor limit.
void closeFrom(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> open;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      if (fd >= first && fd != own) open.push_back(fd);
    }
    closedir(d);
    for (int fd : open) close(fd);
    return;
  }
  rlimit limit{};
  rlim_t top = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) top = limit.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) close(static_cast<int>(fd));
}

// Leaves the guardian with its lifeline and /dev/null on 0, 1 and 2: an
// application that reads the session's output to its end must see that end
// when the session's process goes, and a directory or file the session was
// started in stays free to unmount or delete.
void detach(int lifeline) {
  if (lifeline != lifelineFd) {
    dup2(lifeline, lifelineFd);
    close(lifeline);
  }
  closeFrom(lifelineFd + 1);
  int null = open("/dev/null", O_RDWR);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (null >= 0)
      dup2(null, fd);
    else
      close(fd);
  }
  if (null > STDERR_FILENO) close(null);
  // A session of its own: a terminal's Ctrl-C or hangup, and signals sent to
  // the session's process group, do not reach it.
  setsid();
  // Failing that, it stays where it is: that holds nothing open.
  [[maybe_unused]] int moved = chdir("/");
  prctl(PR_SET_NAME, guardianName, 0, 0, 0);
}

// Exit statuses of the guardian, for whoever reaps it.
enum : int { quiet = 0, lifelineFailed = 1, displayUnreachable = 2 };

[[noreturn]] void guard(int lifeline, heldInput& held, const guardianTarget& target) {
  detach(lifeline);

  // Nobody writes to the lifeline: the read returns at end of file, once the
  // session's process, its only writer, has gone.
  char byte;
  for (;;) {
    ssize_t n = read(lifelineFd, &byte, 1);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) _exit(lifelineFailed);
  }

  if (held.ended.load(std::memory_order_acquire) || held.lost.load(std::memory_order_acquire))
    _exit(quiet);
  std::vector<uint8_t> buttons, keys;
  for (unsigned b = 1; b < std::size(held.buttons); ++b)
    if (held.buttons[b].load(std::memory_order_acquire)) buttons.push_back(static_cast<uint8_t>(b));
  for (unsigned k = 8; k < std::size(held.keys); ++k)
    if (held.keys[k].load(std::memory_order_acquire)) keys.push_back(static_cast<uint8_t>(k));
  if (buttons.empty() && keys.empty()) _exit(quiet);

  static const char cookieName[] = "MIT-MAGIC-COOKIE-1";
  xcb_auth_info_t auth{};
  if (!target.cookie.empty()) {
    auth.namelen = sizeof cookieName - 1;
    auth.name = const_cast<char*>(cookieName);
    auth.datalen = static_cast<int>(target.cookie.size());
    auth.data = const_cast<char*>(target.cookie.data());
  }
  // A server that died since cannot be reached, and one that reset has no
  // key down: a release of a key or button that is not down is dropped by
  // the server, so the releases below are harmless in every case.
  xcb_connection_t* c = xcb_connect_to_display_with_auth_info(target.display.c_str(), &auth, nullptr);
  if (xcb_connection_has_error(c)) _exit(displayUnreachable);
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || !xtest->present) _exit(displayUnreachable);
  // As the session did: another client's server grab must not hold them up.
  xcb_test_grab_control(c, 1);
  for (uint8_t b : buttons)
    xcb_test_fake_input(c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (uint8_t k : keys)
    xcb_test_fake_input(c, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // Processed once the reply to a later request is here.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  _exit(error ? displayUnreachable : quiet);
}

}  // namespace

result<guardian> guardian::start(const guardianTarget& target) {
  void* page = mmap(nullptr, sizeof(heldInput), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                    -1, 0);
  if (page == MAP_FAILED) return errnoFailure("mmap");
  auto* held = new (page) heldInput{};
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    int e = errno;
    munmap(page, sizeof(heldInput));
    return errnoFailure("pipe2", e);
  }
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(ends[0]);
    close(ends[1]);
    munmap(page, sizeof(heldInput));
    return errnoFailure("fork", e);
  }
  if (pid == 0) guard(ends[0], *held, target);
  close(ends[0]);
  return guardian(held, ends[1], pid);
}

guardian::guardian(guardian&& o) noexcept : held_(o.held_), lifeline_(o.lifeline_), pid_(o.pid_) {
  o.held_ = nullptr;
  o.lifeline_ = -1;
  o.pid_ = -1;
}

guardian::~guardian() {
  if (lifeline_ >= 0) close(lifeline_);
  // The guardian goes as soon as it sees the lifeline closed. Reaping it here
  // keeps it from lingering as a zombie under an init that does not reap;
  // the wait is bounded, so a guardian someone stopped cannot hold us up.
  if (pid_ > 0) {
    for (int i = 0; i < 1000; ++i) {
      pid_t r = waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  if (held_) munmap(held_, sizeof(heldInput));
}
