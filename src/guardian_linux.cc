#include "guardian_linux.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Where the guardian finds its lifeline and its page.
constexpr int lifelineFd = 3, pageFd = 4;

// The page, rounded up to whole pages for mmap.
constexpr size_t pageBytes = (sizeof(heldInput) + 4095) / 4096 * 4096;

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
// page, /dev/null on 0, 1 and 2, nothing else; "/" as its directory; a
// session of its own; no signal blocked. The error number, 0 on success.
int spawnGuardian(const char* program, const std::string& display, int lifeline, int page,
                  pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, lifeline, lifelineFd);
  posix_spawn_file_actions_adddup2(&fa, page, pageFd);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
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
  fdOwner page(memfd_create("xinject-held", MFD_CLOEXEC));
  if (page.fd < 0) return errnoFailure("memfd_create");
  if (ftruncate(page.fd, pageBytes) != 0) return errnoFailure("ftruncate");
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
      display_(std::move(o.display_)), pid_(std::exchange(o.pid_, -1)) {}

guardian::~guardian() {
  for (int fd : {page_, readEnd_, lifeline_})
    if (fd >= 0) close(fd);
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
  if (held_) munmap(held_, pageBytes);
}

// ---------------------------------------------------------------------------
// The guardian's side.

int runGuardian(const char* display, releaseFunction release) {
  prctl(PR_SET_NAME, guardianName, 0, 0, 0);
  // Writing to a server that went away must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  void* mapped = mmap(nullptr, pageBytes, PROT_READ, MAP_SHARED, pageFd, 0);
  if (mapped == MAP_FAILED) return guardianNotSetUp;
  close(pageFd);
  const auto& held = *static_cast<const heldInput*>(mapped);

  // Nobody writes to the lifeline: the read returns at end of file, once the
  // session's process, its only writer, has gone.
  char byte;
  for (;;) {
    ssize_t n = read(lifelineFd, &byte, 1);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return guardianNotSetUp;
  }

  if (held.ended.load(std::memory_order_acquire) || held.lost.load(std::memory_order_acquire))
    return guardianQuiet;
  markedInput marked;
  for (unsigned b = 1; b < std::size(held.buttons); ++b)
    if (held.buttons[b].load(std::memory_order_acquire))
      marked.buttons.push_back(static_cast<uint8_t>(b));
  for (unsigned k = 8; k < std::size(held.keys); ++k)
    if (held.keys[k].load(std::memory_order_acquire)) marked.keys.push_back(static_cast<uint8_t>(k));
  if (marked.buttons.empty() && marked.keys.empty()) return guardianQuiet;
  marked.cookie.assign(held.cookie, held.cookieLength.load(std::memory_order_acquire));
  return release(display, marked);
}
