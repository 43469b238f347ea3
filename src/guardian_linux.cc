#include "guardian_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "messages.h"
#include "output_unix.h"

extern char** environ;

namespace {

// Where the guardian finds its lifeline and its page.
constexpr int lifelineFd = 3, pageFd = 4;

// The page, rounded up to whole pages for mmap.
constexpr size_t pageBytes = (sizeof(heldInput) + 4095) / 4096 * 4096;

// The page can then neither shrink under the guardian's mapping (which would
// kill it with SIGBUS) nor grow, and nobody can change that; its seals are
// also how the guardian knows it from a file someone handed it.
constexpr int pageSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Owns a descriptor until released.
struct fdOwner {
  int fd;
  explicit fdOwner(int f) : fd(f) {}
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(const fdOwner&) = delete;
  ~fdOwner() {
    if (fd >= 0) close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Spawns program as the guardian: descriptors 3 and 4 from lifeline and
// page, /dev/null on 0 and 1, our standard error on 2 (for the one line it
// may write while it connects), nothing else; "/" as its directory; a
// session of its own; no signal blocked. The error number, 0 on success.
int spawnGuardian(const char* program, const std::string& display, int lifeline, int page,
                  pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, lifeline, lifelineFd);
  posix_spawn_file_actions_adddup2(&fa, page, pageFd);
  for (int fd = STDIN_FILENO; fd <= STDOUT_FILENO; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  // Descriptors the application left open for us, without close-on-exec,
  // must not stay open for as long as the guardian lives.
  posix_spawn_file_actions_addclosefrom_np(&fa, pageFd + 1);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string self(guardianFlag);
  char* argv[] = {const_cast<char*>("xinject"), self.data(), const_cast<char*>(display.c_str()),
                  nullptr};
  int rc = posix_spawn(pid, program, &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

result<guardian> guardian::prepare(const guardianTarget& target) {
  if (target.cookie.size() > sizeof heldInput::cookie)
    return failure{"guardian: authorization data too long"};
  fdOwner page(memfd_create("xinject-held", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (page.fd < 0) return errnoFailure("memfd_create");
  if (ftruncate(page.fd, pageBytes) != 0) return errnoFailure("ftruncate");
  if (fcntl(page.fd, F_ADD_SEALS, pageSeals) != 0) return errnoFailure("fcntl F_ADD_SEALS");
  void* mapped = mmap(nullptr, pageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, page.fd, 0);
  if (mapped == MAP_FAILED) return errnoFailure("mmap");
  auto* held = new (mapped) heldInput{};
  std::memcpy(held->cookie, target.cookie.data(), target.cookie.size());
  held->cookieLength.store(static_cast<uint16_t>(target.cookie.size()), std::memory_order_release);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    int e = errno;
    munmap(mapped, pageBytes);
    return errnoFailure("pipe2", e);
  }
  return guardian(held, page.release(), ends[0], ends[1], target.display);
}

std::optional<failure> guardian::spawn(const char* program) {
  if (pid_ > 0 || readEnd_ < 0) return failure{"guardian: started already"};
  int rc = spawnGuardian(program, display_, readEnd_, page_, &pid_);
  if (rc != 0) pid_ = -1;
  // Ours no longer: the guardian has its copies, or there is none.
  close(std::exchange(readEnd_, -1));
  close(std::exchange(page_, -1));
  if (rc != 0) return errnoFailure("posix_spawn", rc);
  return std::nullopt;
}

guardian::guardian(guardian&& o) noexcept
    : held_(std::exchange(o.held_, nullptr)), page_(std::exchange(o.page_, -1)),
      readEnd_(std::exchange(o.readEnd_, -1)), lifeline_(std::exchange(o.lifeline_, -1)),
      display_(std::move(o.display_)), pid_(std::exchange(o.pid_, -1)),
      handedOver_(o.handedOver_) {}

namespace {

// Waits for the process pid, our child, to end and reaps it, for at most
// guardian::reapBoundMs. On a pidfd where the kernel gives one (Linux 5.3 and
// later, where no sandbox refuses it), so that the wait costs one wake-up;
// otherwise by polling, in steps that grow from 0.1 ms, so that a prompt end
// is still seen at once.
void reap(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardian::reapBoundMs);
  auto reaped = [pid] {
    for (;;) {
      pid_t r = waitpid(pid, nullptr, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      return r != 0;  // ours now, or not ours to wait for
    }
  };
  if (reaped()) return;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidfd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(pidfd);
    reaped();
    return;
  }
  auto step = std::chrono::microseconds(100);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(step);
    if (reaped()) return;
    step = std::min(step * 2, std::chrono::microseconds(10000));
  }
}

}  // namespace

guardian::~guardian() {
  for (int fd : {page_, readEnd_, lifeline_})
    if (fd >= 0) close(fd);
  // The guardian goes as soon as it sees the lifeline closed. Reaping it here
  // keeps it from lingering as a zombie under an init that does not reap;
  // the wait is bounded, so a guardian someone stopped cannot hold us up.
  if (pid_ > 0 && !handedOver_) reap(pid_);
  if (held_) munmap(held_, pageBytes);
}

// ---------------------------------------------------------------------------
// The guardian's side.

namespace {

// True once the lifeline has ended: the session's process is gone. False
// when it is not readable yet; nullopt when it cannot be read at all.
std::optional<bool> lifelineEnded() {
  char byte;
  for (;;) {
    ssize_t n = read(lifelineFd, &byte, 1);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    // Nobody writes to it: a byte, or any other failure, is no lifeline.
    return std::nullopt;
  }
}

// Has connect make the link while a thread of its own watches the lifeline:
// a teardown that completes meanwhile ends the guardian at once, instead of
// holding the session's reaping up for as long as a stopped server takes to
// refuse the connect. A death meanwhile leaves it to the link's release.
std::unique_ptr<guardianLink> connectWatched(linkFunction connect, const char* display,
                                             const std::string& cookie, const heldInput& held) {
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return connect(display, cookie);
  std::optional<std::thread> watcher;
  try {
    watcher.emplace([&held, stopFd = stop[0]] {
      pollfd p[2] = {{lifelineFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      while (poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents == 0 && p[0].revents != 0 && held.ended.load(std::memory_order_acquire))
        _exit(guardianQuiet);
    });
  } catch (const std::system_error&) {
  }
  std::unique_ptr<guardianLink> link = connect(display, cookie);
  if (watcher) {
    (void)!write(stop[1], "", 1);
    watcher->join();
  }
  close(stop[0]);
  close(stop[1]);
  return link;
}

// Says once, on the session's standard error, why the guardian could not
// connect; then lets go of standard error, so that an application reading it
// to its end is not kept waiting by the guardian. Writing never blocks on a
// reader that does not read (output_unix.h), and gives up as soon as the
// lifeline ends.
void reportAndLetGoOfStandardError(const guardianLink& link) {
  if (std::optional<failure> why = link.unconnected()) {
    writeErrorLine(wrap(guardianUnconnectedMessage, *why).message);
    const int interrupts[] = {lifelineFd};
    finishErrorLine(interrupts, [] { return lifelineEnded() == false; });
  }
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

}  // namespace

int runGuardian(const char* display, linkFunction connect) {
  prctl(PR_SET_NAME, guardianName, 0, 0, 0);
  // Writing to a server that went away must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  void* mapped = mmap(nullptr, pageBytes, PROT_READ, MAP_SHARED, pageFd, 0);
  if (mapped == MAP_FAILED) return guardianNotSetUp;
  close(pageFd);
  const auto& held = *static_cast<const heldInput*>(mapped);
  // Read only once poll says so, and then without blocking: end of file, or
  // a lifeline that somebody wrote to.
  int flags = fcntl(lifelineFd, F_GETFL);
  if (flags < 0 || fcntl(lifelineFd, F_SETFL, flags | O_NONBLOCK) != 0) return guardianNotSetUp;

  std::string cookie(held.cookie, held.cookieLength.load(std::memory_order_acquire));
  std::unique_ptr<guardianLink> link = connectWatched(connect, display, cookie, held);
  reportAndLetGoOfStandardError(*link);

  // The server sends the link next to nothing (guardian_x11.h); what it does
  // send is read as it comes, so that it never piles up.
  for (;;) {
    link->drain();
    std::optional<bool> ended = lifelineEnded();
    if (!ended) return guardianNotSetUp;
    if (*ended) break;
    pollfd p[2] = {{lifelineFd, POLLIN, 0}, {link->descriptor(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return guardianNotSetUp;
  }

  if (held.ended.load(std::memory_order_acquire)) return guardianQuiet;
  markedInput marked = collectMarked(held);
  if (marked.empty()) return guardianQuiet;
  return link->release(marked);
}

markedInput collectMarked(const heldInput& held) {
  markedInput marked;
  auto sort = [](uint8_t state, uint8_t code, std::vector<uint8_t>& down, std::vector<uint8_t>& maybe) {
    if (state == heldMark) down.push_back(code);
    if (state == releasedMark) maybe.push_back(code);
  };
  for (unsigned b = 1; b < std::size(held.buttons); ++b)
    sort(held.buttons[b].load(std::memory_order_acquire), static_cast<uint8_t>(b), marked.buttons,
         marked.maybeButtons);
  for (unsigned k = 8; k < std::size(held.keys); ++k)
    sort(held.keys[k].load(std::memory_order_acquire), static_cast<uint8_t>(k), marked.keys,
         marked.maybeKeys);
  for (unsigned k = 8; k < std::size(held.repeatOff); ++k)
    if (held.repeatOff[k].load(std::memory_order_acquire) != 0)
      marked.repeatOff.push_back(static_cast<uint8_t>(k));
  for (unsigned k = 8; k < std::size(held.spare.now); ++k) {
    uint32_t now = held.spare.now[k].load(std::memory_order_acquire);
    uint32_t before = held.spare.before[k].load(std::memory_order_acquire);
    if (now != 0 || before != 0) marked.spare.push_back({static_cast<uint8_t>(k), now, before});
  }
  marked.relockCaps = held.spare.capsUnlocked.load(std::memory_order_acquire) != 0;
  marked.cookie.assign(held.cookie, held.cookieLength.load(std::memory_order_acquire));
  marked.clientBase = held.clientBase.load(std::memory_order_acquire);
  return marked;
}

bool guardianDescriptorsGiven() {
  struct stat lifeline {}, page {};
  if (fstat(lifelineFd, &lifeline) != 0 || !S_ISFIFO(lifeline.st_mode)) return false;
  int flags = fcntl(lifelineFd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY) return false;
  if (fstat(pageFd, &page) != 0 || !S_ISREG(page.st_mode) ||
      page.st_size != static_cast<off_t>(pageBytes))
    return false;
  return fcntl(pageFd, F_GET_SEALS) == pageSeals;
}
