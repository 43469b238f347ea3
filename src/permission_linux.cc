#include "permission_linux.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "permission.h"

namespace {
// What happens to the name in its directory, and writes through it. Writes
// to a file no longer at the name are not reported (IN_EXCL_UNLINK).
constexpr uint32_t dirEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_MODIFY |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
// Writes through any name, another hard link included.
constexpr uint32_t fileEvents = IN_MODIFY | IN_DONT_FOLLOW;
// Reads of the reports per intact(): 4 KiB each, over a hundred reports.
constexpr int maxReads = 4;
}  // namespace

permissionWatch permissionWatch::arm(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash + 1 == p.size())
    return permissionWatch(-1, -1, -1, p, "");
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  std::string name = p.substr(slash + 1);

  // Refused by sandboxes (ENOSYS, EPERM) or out of descriptors: the checks
  // alone remain, as they do where watching is not supported at all.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return permissionWatch(-1, -1, -1, p, name);
  int dirWatch = inotify_add_watch(fd, dir.c_str(), dirEvents);
  if (dirWatch < 0) {
    close(fd);
    return permissionWatch(-1, -1, -1, p, name);
  }
  permissionWatch w(fd, dirWatch, -1, p, name);
  w.armFile();
  return w;
}

permissionWatch::permissionWatch(permissionWatch&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dirWatch_(o.dirWatch_), fileWatch_(o.fileWatch_),
      path_(std::move(o.path_)), name_(std::move(o.name_)), withdrawn_(o.withdrawn_),
      looked_(o.looked_), lookedDev_(o.lookedDev_), lookedIno_(o.lookedIno_) {}

permissionWatch::~permissionWatch() {
  if (fd_ >= 0) close(fd_);
}

// Follows the file now at the name. Missing, or not watchable: the directory
// watch still reports writes through the name.
void permissionWatch::armFile() {
  int w = inotify_add_watch(fd_, path_.c_str(), fileEvents);
  // The file the name held before is no longer ours to follow.
  if (fileWatch_ >= 0 && fileWatch_ != w && fileWatch_ != dirWatch_)
    inotify_rm_watch(fd_, fileWatch_);
  fileWatch_ = w;
}

bool permissionWatch::intact() {
  if (fd_ < 0) return !withdrawn_;
  alignas(inotify_event) char buf[4096];
  int replacements = 0;  // of the name, in the reports read here
  // A bounded number of reads: another process writing into the directory
  // without pause would otherwise keep this loop from ever finding the queue
  // empty, and the session would serve nothing else. What is left keeps the
  // descriptor readable, and the next wait returns at once for it.
  for (int reads = 0; reads < maxReads; ++reads) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The reports cannot be read: what they said is unknown.
      withdrawn_ = true;
      break;
    }
    // Reports are taken in order: a write counts only while the file written
    // is the one at the name.
    for (char* at = buf; at < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        // Reports were lost, a withdrawal perhaps among them.
        withdrawn_ = true;
      } else if (e->wd == dirWatch_) {
        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
          // The directory itself went: the path no longer leads where it did.
          withdrawn_ = true;
        } else if (e->len > 0 && name_ == e->name) {
          if (e->mask & (IN_DELETE | IN_MOVED_FROM | IN_MODIFY)) withdrawn_ = true;
          if (e->mask & (IN_MOVED_TO | IN_CREATE)) {
            ++replacements;
            armFile();
          }
        }
      } else if (e->wd == fileWatch_) {
        if (e->mask & IN_MODIFY) withdrawn_ = true;
        if (e->mask & IN_IGNORED) fileWatch_ = -1;
      }
    }
  }
  if (replacements > 0 && !withdrawn_) lookAtReplacement(replacements);
  return !withdrawn_;
}

// A replacement undone within a millisecond (something that does not
// qualify renamed over the name, then an empty file over that) is seen only
// by a look while it is there: so the look comes at once, and whatever went
// by without a look of its own counts against the session. Each look follows
// exactly one replacement read; two read together had only this one look.
// And a look that finds the very file the previous look found means that
// this replacement was made before that look, which then saw its file in
// place of the one it was for. (The kernel gives rename() over the same file
// no report at all.)
void permissionWatch::lookAtReplacement(int replacements) {
  struct stat st;
  if (replacements > 1 || lstat(path_.c_str(), &st) != 0 || !qualifies(st)) {
    withdrawn_ = true;
    return;
  }
  if (looked_ && st.st_dev == lookedDev_ && st.st_ino == lookedIno_) withdrawn_ = true;
  looked_ = true;
  lookedDev_ = st.st_dev;
  lookedIno_ = st.st_ino;
}
