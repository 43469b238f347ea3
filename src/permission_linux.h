// Watching the permission path between checks. permitted() (permission.h)
// tells how the path is at the moment it is asked; the watch (inotify) adds
// what happened in between, however briefly it lasted: the name removed or
// renamed away, or content written into the file, even when the path
// qualifies again before the next check. Renaming a new file over the name
// is no withdrawal by itself, but what was put there is looked at as soon as
// the report is read, not at the next check: it must qualify (permitted()),
// and a replacement that no look saw before the next one counts as a
// withdrawal, for what it put there was never seen.
//
// Watched are the directory holding the name (for the name, and for writes
// through it) and the file itself (for writes through another hard link).
// Changes further up the path, and changes made on another machine to a
// network filesystem, are not reported: only the checks see those. Where
// the kernel refuses to watch (no inotify in a sandbox, no descriptors or
// watches left), the watch is off and only the checks remain.
#pragma once

#include <sys/types.h>

#include <string>

class permissionWatch {
 public:
  // Arms the watch on path (absolute), before the first check of it so that
  // nothing between the two goes unseen.
  static permissionWatch arm(const char* path);
  permissionWatch(permissionWatch&& o) noexcept;
  permissionWatch& operator=(permissionWatch&&) = delete;
  ~permissionWatch();

  // The descriptor that becomes readable when something was reported, or -1
  // when the watch is off.
  int fd() const { return fd_; }
  // Reads every report queued so far. False once any report since arming was
  // a withdrawal (and from then on).
  bool intact();
  // False once a report read by intact() was a withdrawal; no system call.
  bool withdrawn() const { return withdrawn_; }

 private:
  permissionWatch(int fd, int dirWatch, int fileWatch, std::string path, std::string name)
      : fd_(fd), dirWatch_(dirWatch), fileWatch_(fileWatch), path_(std::move(path)),
        name_(std::move(name)) {}
  void armFile();
  void lookAtReplacement(int replacements);
  int fd_ = -1;
  int dirWatch_ = -1;
  int fileWatch_ = -1;  // the file now at the path, or -1
  std::string path_;
  std::string name_;
  bool withdrawn_ = false;
  // The file the last look at a replacement found at the path.
  bool looked_ = false;
  dev_t lookedDev_ = 0;
  ino_t lookedIno_ = 0;
};
