/*
 * Drives end-to-end tests of a program that injects input into an X display, with a private Xvfb
 * as the server. An xvfb object starts the server and learns its display number; an observer joins
 * that display as another client, records the key, button and motion events of the root window and
 * asks the server what is held. A process object runs the program with chosen descriptors and
 * buffers its output, and a session builds one with a fresh directory and permission file. Tests
 * write JSON lines to the child and then a barrier motion: once the observer sees that motion, the
 * effects of the earlier lines have arrived too, given a child that handles lines in order. Failed
 * preparation is thrown as setupError, while an observer that gets no answer records a gtest
 * failure and returns an empty or default value.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

extern char** environ;

namespace harness {

namespace {

using clock = std::chrono::steady_clock;

// Writing to a child that has gone away must fail with EPIPE, not kill the
// test binary.
const bool sigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // The constant exists for the side effect of its initialiser, which runs at program start.
  return true;
}();

// Reads errno as it stands at the call, so a cleanup call made before it can replace the reason
// that gets reported.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Time left in whole milliseconds, cut off at 0 because poll takes a negative timeout as "wait
// forever". The fraction is dropped: 0.4 ms left gives 0, which the loops here treat as expired.
int remainingMs(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<ms>(deadline - clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// fds[0] is the read end and fds[1] the write end. Both are close-on-exec, so a child started
// meanwhile from another thread does not keep an end open and delay the end of file.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw setupError(errnoText("pipe2"));
}

// Setting the variable to -1 makes a second call harmless, and -1 is also how the process class
// marks an end it does not have.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The argument and environment arrays for exec, with the strings they point into.
struct execArgs {
  // The pointer arrays aim into these strings, so a copied execArgs would still point into the
  // object it was copied from.
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;
  execArgs(const std::string& program, const std::vector<std::string>& args,
           const environment& env) {
    // The program's path becomes argv[0]; the caller's arguments start at argv[1].
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
    // Pointers are taken only after both stores are complete. A growing vector moves its strings,
    // and the characters of a short string can lie inside the string object itself, so earlier
    // pointers would dangle.
    for (auto& x : argStore) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : envStore) envp.push_back(x.data());
    envp.push_back(nullptr);
  }
};

// Moves a descriptor to a number above 2 (close-on-exec). A test run with
// some of its own standard descriptors closed gets them back from pipe2 and
// the like; one of the child's descriptors could then sit at 0, 1 or 2 and be
// overwritten by the dup2 for another before its own turn came.
int aboveStandard(int fd) {
  // Negative values stand for a descriptor that is absent and pass through, as do numbers that are
  // already high enough.
  if (fd < 0 || fd > 2) return fd;
  // The 3 is the lowest number the kernel may pick: with 3 and 4 in use, descriptor 1 becomes 5.
  // If this throws, the old descriptor is still open and remains the caller's to close.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw setupError(errnoText("fcntl F_DUPFD_CLOEXEC"));
  ::close(fd);
  return moved;
}

// posix_spawn with the given descriptors as 0, 1, 2 (an out below 0 leaves
// descriptor 1 closed), the given environment, an empty signal mask and
// default actions for the signals a test process may have changed; with
// ownGroup, in a process group of its own.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const environment& env, int in, int out, int err, bool ownGroup = false) {
  // Has to live until posix_spawn returns, since the call reads the strings through the pointer
  // arrays.
  execArgs a(program, args, env);

  // The child carries out these actions in the order they are added, so in, out and err have to be
  // above 2, or an earlier dup2 could overwrite a later source. The copies at 0, 1 and 2 lose the
  // close-on-exec flag, which is how they survive the exec while the originals close.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  else
    posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Without this reset the child would inherit the
  // ignored SIGPIPE of the test binary and behave differently from one started in a shell.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    // Group 0 means that the child's own pid becomes its group id, so a signal sent to the test's
    // group does not reach it.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // The mask, default and group settings above take effect only through these flags.
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, a.argv.data(), a.envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno, so the number is stored there for
  // errnoText to read.
  if (rc != 0) {
    errno = rc;
    throw setupError(errnoText("posix_spawn " + program));
  }
  return pid;
}

// Like spawn, with fork and exec, for a server: the child gets SIGTERM when
// the test process dies, so no Xvfb outlives a test binary that was killed.
pid_t spawnServer(const std::string& program, const std::vector<std::string>& args,
                  const environment& env, int in, int out, int err, int keep) {
  // Built before the fork: the parent may have several threads, and in the child a lock of the
  // allocator could be held by a thread that no longer exists.
  execArgs a(program, args, env);
  sigset_t none;
  sigemptyset(&none);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw setupError(errnoText("fork"));
  // The descriptor in keep reaches the server under its own number, because its close-on-exec flag
  // is cleared in the child; the flag in the parent's table stays set, so other children do not
  // inherit it.
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between the fork and the prctl call, no death signal will come any more.
    // The child then has a different parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::fcntl(keep, F_SETFD, 0);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), a.argv.data(), a.envp.data());
    ::_exit(127);
  }
  // A failed exec is not reported here: the child exits with 127, and the caller notices that no
  // display number arrives.
  return pid;
}

// Without WUNTRACED, waitpid reports ended children, so the last line is a fallback that keeps the
// raw status for the failure message.
exitStatus decode(int wstatus) {
  if (WIFEXITED(wstatus)) return exitStatus::code(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) return exitStatus::signal(WTERMSIG(wstatus));
  return {exitStatus::notStarted, wstatus};
}

// Waits for pid up to the deadline; returns its status or nullopt.
std::optional<exitStatus> reap(pid_t pid, clock::time_point deadline) {
  // Asks at least once, even with a deadline in the past. A child that still runs gives 0 and
  // leads to another round 2 ms later; a waitpid error such as ECHILD comes back as notStarted
  // with errno as its value. So nullopt means just one thing, that the child had not ended by the
  // deadline.
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) return decode(ws);
    if (r < 0 && errno != EINTR) return exitStatus{exitStatus::notStarted, errno};
    if (clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(ms(2));
  }
}

std::string formatNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Escapes quotes and backslashes: a"b becomes "a\"b". Other characters, a newline among them, go
// in unchanged, so the text must hold no newline if the result is to stay on one line.
std::string jsonString(std::string_view s) {
  std::string r = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') r += '\\';
    r += ch;
  }
  return r + "\"";
}

// Returns an empty string for a file that cannot be opened, the same as for an empty one. Reading
// until fread gives 0, without asking for the size first, also suits files under /proc, whose
// reported size is 0.
std::string readFile(const std::string& path) {
  std::string r;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.append(buf, n);
    std::fclose(f);
  }
  return r;
}

}  // namespace

// A path compiled in through the macro wins; the environment variable is looked at only in a build
// without it.
std::string xinjectBinary() {
#ifdef XINJECT_BINARY
  return XINJECT_BINARY;
#else
  if (const char* p = std::getenv("XINJECT_BINARY")) return p;
  throw setupError("XINJECT_BINARY is not defined");
#endif
}

// ---------------------------------------------------------------------------

tempDir::tempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would be made directly under the
  // root.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/xinject-test-XXXXXX";
  // mkdtemp writes the generated name over the X characters in place, so path_ is taken from templ
  // after the call.
  if (!::mkdtemp(templ.data())) throw setupError(errnoText("mkdtemp"));
  path_ = templ;
}

tempDir::~tempDir() {
  // With an error_code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

// Creates the file or replaces its content, and returns the full path so that it can go straight
// into an argument list.
std::string tempDir::write(std::string_view name, std::string_view content) const {
  std::string p = file(name);
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw setupError(errnoText("fopen " + p));
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  return p;
}

// Computes the path and touches nothing on disk; a test that wants the file to be absent just
// calls none of the methods that make it.
permissionFile::permissionFile(const tempDir& dir) : path_(dir.file("permission")) {}

// remove_all because the path may hold a directory by now. A missing path is no error.
void permissionFile::remove() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void permissionFile::create() {
  // Clearing the path first matters for what may be there already: open would fail on a directory
  // and would wait for a reader on a FIFO.
  remove();
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw setupError(errnoText("create " + path_));
  ::close(fd);
}

void permissionFile::writeByte() {
  // Without O_CREAT a missing file is an error and not silently created. The append grows the
  // existing file by one byte and keeps its inode.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw setupError(errnoText("open " + path_));
  bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  if (!ok) throw setupError(errnoText("write " + path_));
}

void permissionFile::makeDirectory() {
  // mkdir and mkfifo refuse a path that exists, whatever is there.
  remove();
  if (::mkdir(path_.c_str(), 0700) != 0) throw setupError(errnoText("mkdir " + path_));
}

void permissionFile::makeFifo() {
  remove();
  if (::mkfifo(path_.c_str(), 0600) != 0) throw setupError(errnoText("mkfifo " + path_));
}

// Makes the link under another name and renames it over path_. The rename replaces the old file in
// one step, so someone watching the path sees the old file or the link but no gap. It would fail
// if path_ were a directory.
void permissionFile::replaceBySymlink() {
  std::string target = path_ + ".target";
  std::string link = path_ + ".link";
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw setupError(errnoText("create " + target));
  ::close(fd);
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) throw setupError(errnoText("symlink"));
  if (::rename(link.c_str(), path_.c_str()) != 0) throw setupError(errnoText("rename"));
}

// ---------------------------------------------------------------------------

xvfb::xvfb(xvfbOptions options) {
  int w = 0, h = 0, d = 0;
  // Width and height are required and the depth may be left out: "1280x720" gives two matches and
  // passes, "1280" gives one and throws.
  if (std::sscanf(options.screen.c_str(), "%dx%dx%d", &w, &h, &d) < 2)
    throw setupError("bad screen " + options.screen);
  width_ = w;
  height_ = h;

  int fds[2];
  makePipe(fds);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int logFd = ::open(dir_.file("xvfb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without GLX: nothing the tests run draws with OpenGL, and setting it up
  // (Mesa's software renderer) was half of each server's start-up, which
  // the suite pays hundreds of times (0.4 core-seconds and 0.25 s a start,
  // 0.2 and 0.12 without it).
  std::vector<std::string> args = {"-displayfd", std::to_string(fds[1]), "-screen", "0", options.screen,
                                   "-nolisten", "tcp", "-noreset", "-extension", "GLX"};
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  // The server gets PATH and nothing else from the caller's environment.
  environment env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  // The destructor does not run for a constructor that throws, so the descriptors are closed by
  // hand before the exception goes on.
  try {
    pid_ = spawnServer("/usr/bin/Xvfb", args, env, null, null, logFd, fds[1]);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(null);
    ::close(logFd);
    throw;
  }
  ::close(fds[1]);
  ::close(null);
  ::close(logFd);

  // Xvfb writes the display number once it listens.
  std::string got;
  auto deadline = clock::now() + ms(20000);
  // The number can arrive in pieces, so bytes are collected until the newline. The parent has
  // closed its own write end by now; if Xvfb exits early, read returns 0 and the loop ends at once
  // and not after 20 seconds.
  while (got.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    int left = remainingMs(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    char buf[32];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The log is read while dir_ still exists, and the server is stopped here because the destructor
  // will not run after the throw.
  if (got.find('\n') == std::string::npos) {
    std::string l = log();
    stop(SIGKILL);
    throw setupError("Xvfb did not report a display: " + l);
  }
  // atoi stops at the newline, so "7\n" gives 7.
  number_ = std::atoi(got.c_str());
}

xvfb::~xvfb() {
  // SIGTERM gives Xvfb the chance to remove its lock file and sockets; stop() turns to SIGKILL if
  // it does not end in time.
  stop(SIGTERM);
  if (heldNumber_ >= 0) ::close(heldNumber_);
}

// A server that is killed frees its display number, and the next Xvfb to
// start may take it (with -displayfd a number counts as taken while its
// abstract socket is bound): a test that goes on with the dead display (a
// guardian that is to find nobody there) could then reach another test's
// server. The number's abstract socket is bound here at the first moment the
// dying server lets go of it (tried without pause from the kill on), never
// listened on, and held until the object goes.
void xvfb::kill() {
  // Without a running server or a known number there is no name to hold.
  if (pid_ <= 0 || number_ < 0) return stop(SIGKILL);
  // Zeroed, so sun_path starts with the null byte that marks a name as abstract; the name itself
  // is copied in behind it.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "/tmp/.X11-unix/X" + std::to_string(number_);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // In an abstract name each byte within the length counts, so the length must be exact and not
  // the size of the struct. For display 7 the name has 17 characters, which gives 2 + 1 + 17 = 20
  // on Linux.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  // Made before the kill, so that nothing but bind stands between the server's death and the first
  // attempt.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw setupError(errnoText("socket"));
  auto bound = [&] { return ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0; };
  ::kill(pid_, SIGKILL);
  auto deadline = clock::now() + ms(3000);
  bool held = false;
  // EADDRINUSE means that the dying server still has the name, so it is tried again. Any other
  // error would not go away by waiting and ends the loop.
  while (!(held = bound()) && errno == EADDRINUSE && clock::now() < deadline) {
  }
  // Signalling pid_ a second time is harmless: it has not been reaped yet, so the kernel cannot
  // have given its number to another process.
  stop(SIGKILL);  // reaps it
  // One more attempt after the reaping, when the old server can no longer hold the name. If that
  // fails too, the name belongs to someone else.
  if (!held && !bound()) {
    std::string why = errnoText("bind");
    ::close(fd);
    throw setupError("display :" + std::to_string(number_) + " was taken by another server at once: " + why);
  }
  heldNumber_ = fd;
}

void xvfb::stop(int sig) {
  // Makes repeated calls harmless and keeps kill from seeing -1, which would signal every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  if (!reap(pid_, clock::now() + ms(3000))) {
    ::kill(pid_, SIGKILL);
    reap(pid_, clock::now() + ms(3000));
  }
  // Once reaped, the number may be given to another process, so it is forgotten.
  pid_ = -1;
}

std::string xvfb::log() const { return readFile(dir_.file("xvfb.log")); }

// ---------------------------------------------------------------------------

xcb_connection_t* connectDisplay(const std::string& display, const std::string& cookieHex,
                                 int* screen) {
  // One connect at a time: libXau, which libxcb asks for the authority,
  // keeps the authority file's name in a buffer of its own that two threads
  // free under each other (tests that run lanes side by side connect from
  // several threads).
  static std::mutex connecting;
  std::lock_guard<std::mutex> one(connecting);
  xcb_connection_t* c;
  // Without a cookie libxcb looks for the authority itself; with one, the bytes given here are
  // used and no authority file matters.
  if (cookieHex.empty()) {
    c = xcb_connect(display.c_str(), screen);
  } else {
    std::string data;
    // Two hex digits make one byte: "1f2a" becomes 0x1f and 0x2a. A single digit left at the end
    // is dropped, and a pair that does not start with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < cookieHex.size(); i += 2)
      data += static_cast<char>(std::stoi(cookieHex.substr(i, 2), nullptr, 16));
    std::string name = "MIT-MAGIC-COOKIE-1";
    // Holds pointers into name and data, so both have to live until the connect call is over.
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(),
                         static_cast<int>(data.size()), data.data()};
    c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, screen);
  }
  // xcb_connect returns an object even when it fails. That object still has to be released with
  // xcb_disconnect, so its error code is read first.
  if (xcb_connection_has_error(c)) {
    int e = xcb_connection_has_error(c);
    xcb_disconnect(c);
    throw setupError("cannot connect to " + display + " (xcb error " + std::to_string(e) + ")");
  }
  return c;
}

// Counts through the screens of the connection setup, which is local data, so no request goes to
// the server.
xcb_window_t rootOf(xcb_connection_t* c, int n) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i)
    if (i == n) return it.data->root;
  throw setupError("no screen " + std::to_string(n));
}

// The server handles the requests of one connection in order. When the answer to this small query
// is back, all requests sent earlier on the connection have been carried out. The wait has no time
// limit, unlike observer::awaitReply.
void roundTrip(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Entry i gives the logical number of physical button i + 1, so {3, 2, 1} swaps left and right on
// a three-button pointer. The result is false both when the server refuses the map, for instance
// with a wrong length, and when it answers busy because an affected button is down.
bool setCoreMap(xcb_connection_t* c, const std::vector<uint8_t>& map) {
  auto* r = xcb_set_pointer_mapping_reply(
      c, xcb_set_pointer_mapping(c, static_cast<uint8_t>(map.size()), map.data()), nullptr);
  bool ok = r && r->status == XCB_MAPPING_STATUS_SUCCESS;
  std::free(r);
  roundTrip(c);
  return ok;
}

// Finds the device by its name, since its id can differ between servers, and returns 0 if there is
// none.
uint8_t xtestPointer(xcb_connection_t* c) {
  auto* r = xcb_input_list_input_devices_reply(c, xcb_input_list_input_devices(c), nullptr);
  if (!r) return 0;
  uint8_t id = 0;
  xcb_str_iterator_t name = xcb_input_list_input_devices_names_iterator(r);
  const xcb_input_device_info_t* d = xcb_input_list_input_devices_devices(r);
  // Names and devices are two parallel lists in the reply, so the name iterator has to advance
  // with i.
  for (int i = 0; i < r->devices_len; ++i, xcb_str_next(&name)) {
    // The names in the reply carry a length and no terminating null, so the length is passed
    // along.
    std::string n(xcb_str_name(name.data), static_cast<size_t>(xcb_str_name_length(name.data)));
    if (n == "Virtual core XTEST pointer") id = d[i].device_id;
  }
  std::free(r);
  return id;
}

// Changes the button map of the XTEST device, where setCoreMap goes through the core request.
bool setDeviceMap(xcb_connection_t* c, const std::vector<uint8_t>& map) {
  uint8_t id = xtestPointer(c);
  if (id == 0) return false;
  auto* r = xcb_input_set_device_button_mapping_reply(
      c, xcb_input_set_device_button_mapping(c, id, static_cast<uint8_t>(map.size()), map.data()),
      nullptr);
  bool ok = r && r->status == XCB_MAPPING_STATUS_SUCCESS;
  std::free(r);
  roundTrip(c);
  return ok;
}

// gtest calls this to show events in failure messages. The casts to int matter because a uint8_t
// prints as a character: detail 65 would appear as A.
void PrintTo(const inputEvent& e, std::ostream* os) {
  switch (e.type) {
    case XCB_KEY_PRESS: *os << "keyPress(" << int(e.detail) << ")"; return;
    case XCB_KEY_RELEASE: *os << "keyRelease(" << int(e.detail) << ")"; return;
    case XCB_BUTTON_PRESS: *os << "buttonPress(" << int(e.detail) << ")"; return;
    case XCB_BUTTON_RELEASE: *os << "buttonRelease(" << int(e.detail) << ")"; return;
    case XCB_MOTION_NOTIFY: *os << "motion(" << e.x << "," << e.y << ")"; return;
    default: *os << "event" << int(e.type) << "(" << int(e.detail) << ")";
  }
}

// Only motion events compare their position; for the others x and y stay 0.
inputEvent keyPress(uint8_t k) { return {XCB_KEY_PRESS, k, 0, 0}; }
inputEvent keyRelease(uint8_t k) { return {XCB_KEY_RELEASE, k, 0, 0}; }
inputEvent buttonPress(uint8_t b) { return {XCB_BUTTON_PRESS, b, 0, 0}; }
inputEvent buttonRelease(uint8_t b) { return {XCB_BUTTON_RELEASE, b, 0, 0}; }
// The detail is 0 to match readEvents, which stores 0 for motions.
inputEvent motion(int16_t x, int16_t y) { return {XCB_MOTION_NOTIFY, 0, x, y}; }
std::vector<inputEvent> click(uint8_t b) { return {buttonPress(b), buttonRelease(b)}; }

observer::observer(const std::string& display, observerOptions options)
    : c_(nullptr) {
  int screen = 0;
  c_ = connectDisplay(display, options.cookieHex, &screen);
  // root_ has to be known before the event selection below. On failure the connection is closed
  // here, as the destructor will not run.
  try {
    root_ = rootOf(c_, screen);
  } catch (...) {
    xcb_disconnect(c_);
    throw;
  }
  // X lets a single client at a time select button presses on a window; a second one gets an
  // Access error. The checked request makes that error visible here and not later as a stray
  // event.
  if (options.recordEvents) {
    uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                    XCB_EVENT_MASK_POINTER_MOTION;
    auto ck = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
      std::free(e);
      xcb_disconnect(c_);
      throw setupError("another client already selects button events on the root window");
    }
  }
  // Both extensions are looked up now: a lazy lookup later would be a round
  // trip that another client's server grab could stall without a timeout.
  xcb_get_extension_data(c_, &xcb_test_id);
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c_, &xcb_input_id);
  // A client has to announce the version it speaks before it uses XInput 2 requests. If the server
  // offers less than 2.0, queryButtons makes do with the core state.
  if (xi && xi->present) {
    auto* r = static_cast<xcb_input_xi_query_version_reply_t*>(
        awaitReply(xcb_input_xi_query_version(c_, 2, 0).sequence));
    xi2_ = r && r->major_version >= 2;
    std::free(r);
  }
}

observer::~observer() { xcb_disconnect(c_); }

// Takes the place of xcb's blocking reply calls, which could wait forever under another client's
// grab. The reply is allocated by xcb and becomes the caller's to free; null means an error
// answer, a lost connection or the time limit.
void* observer::awaitReply(unsigned int sequence) {
  // A request may still sit in xcb's output buffer, and polling does not send it.
  xcb_flush(c_);
  auto deadline = clock::now() + waitLimit;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Returns non-zero once the request is settled either way: with a reply, or with an error and
    // a null reply.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      std::free(error);
      if (!reply) ADD_FAILURE() << "observer: the server answered a query with an error";
      return reply;
    }
    if (xcb_connection_has_error(c_)) {
      ADD_FAILURE() << "observer: the connection to the server is gone";
      return nullptr;
    }
    readEvents();  // reads the socket, replies included
    // Looks again because readEvents may have moved the reply from the socket into xcb's queue.
    // Going straight to poll would then wait for bytes that have already been read.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    int left = remainingMs(deadline);
    if (left == 0) {
      // Tells xcb to drop the reply if it still comes; otherwise it would stay queued for a caller
      // that has given up.
      xcb_discard_reply(c_, sequence);
      ADD_FAILURE() << "observer: no reply from the server within " << waitLimit.count()
                    << " ms (is it grabbed by another client or stopped?)";
      return nullptr;
    }
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, left < 10 ? left : 10);
  }
}

// Null arguments are skipped. Without a reply the result is false and the outputs stay untouched,
// which is why the callers below preset them.
bool observer::queryPointer(point* at, uint16_t* mask, bool* sameScreen) {
  auto* r = static_cast<xcb_query_pointer_reply_t*>(
      awaitReply(xcb_query_pointer(c_, root_).sequence));
  if (!r) return false;
  if (at) *at = {r->root_x, r->root_y};
  if (mask) *mask = r->mask;
  if (sameScreen) *sameScreen = r->same_screen;
  std::free(r);
  return true;
}

bool observer::pointerOnThisScreen() {
  // Stays false when the server gives no answer, so false alone does not prove that the pointer is
  // on another screen.
  bool same = false;
  queryPointer(nullptr, nullptr, &same);
  return same;
}

observer::point observer::pointer() {
  // (-1, -1) is returned when the query fails; it lies outside the screen and so equals no real
  // position.
  point p{-1, -1};
  queryPointer(&p, nullptr);
  return p;
}

uint16_t observer::pointerMask() {
  uint16_t m = 0;
  queryPointer(nullptr, &m);
  return m;
}

// The reply is a bit field of 32 bytes: keycode 38 is bit 6 of byte 4. Returning nullopt for a
// failed query keeps "unknown" apart from "no key held", which nothingHeld depends on.
std::optional<std::vector<uint8_t>> observer::queryKeys() {
  auto* r = static_cast<xcb_query_keymap_reply_t*>(awaitReply(xcb_query_keymap(c_).sequence));
  if (!r) return std::nullopt;
  std::vector<uint8_t> keys;
  for (int k = 0; k < 256; ++k)
    if (r->keys[k / 8] & (1u << (k % 8))) keys.push_back(static_cast<uint8_t>(k));
  std::free(r);
  return keys;
}

// Here a failed query looks like an empty keyboard; use nothingHeld to make sure that nothing is
// down.
std::vector<uint8_t> observer::heldKeys() { return queryKeys().value_or(std::vector<uint8_t>{}); }

bool observer::keyHeld(uint8_t keycode) {
  for (uint8_t k : heldKeys())
    if (k == keycode) return true;
  return false;
}

// The X server's master pointer always has device id 2.
constexpr xcb_input_device_id_t virtualCorePointer = 2;

// Prefers XInput 2 because the core state has no bits for buttons above 5.
std::optional<std::vector<uint8_t>> observer::queryButtons() {
  std::vector<uint8_t> held;
  if (!xi2_) {
    // Core state: buttons 1-5 only.
    uint16_t m = 0;
    if (!queryPointer(nullptr, &m)) return std::nullopt;
    // Button b has the mask of button 1 shifted by b - 1, so button 3 is tested with a shift of 2.
    for (int b = 1; b <= 5; ++b)
      if (m & (XCB_BUTTON_MASK_1 << (b - 1))) held.push_back(static_cast<uint8_t>(b));
    return held;
  }
  auto* r = static_cast<xcb_input_xi_query_pointer_reply_t*>(
      awaitReply(xcb_input_xi_query_pointer(c_, root_, virtualCorePointer).sequence));
  if (!r) return std::nullopt;
  const uint32_t* words = xcb_input_xi_query_pointer_buttons(r);
  int n = xcb_input_xi_query_pointer_buttons_length(r);
  // Bit n of the mask is button n, counted across 32-bit words: bit 1 of word 1 is button 33.
  for (int w = 0; w < n; ++w)
    for (int bit = 0; bit < 32; ++bit)
      if (words[w] & (1u << bit)) held.push_back(static_cast<uint8_t>(w * 32 + bit));
  std::free(r);
  return held;
}

std::vector<uint8_t> observer::heldButtons() {
  return queryButtons().value_or(std::vector<uint8_t>{});
}

bool observer::buttonHeld(uint8_t button) {
  for (uint8_t b : heldButtons())
    if (b == button) return true;
  return false;
}

// A query without an answer counts as "not clear", so a wait on this cannot succeed because the
// server was silent.
bool observer::nothingHeld() {
  auto keys = queryKeys();
  auto buttons = queryButtons();
  return keys && buttons && keys->empty() && buttons->empty();
}

void observer::readEvents() {
  // Empties the queue without blocking. Events of other types, and errors, which arrive here as
  // type 0, are freed and forgotten.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
    // The top bit marks events made with SendEvent. It is masked off, so those are recorded like
    // real ones.
    uint8_t type = ev->response_type & 0x7f;
    switch (type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE:
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_MOTION_NOTIFY: {
        // All five share the layout of xcb_key_press_event_t.
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        // The detail of a motion is a hint flag and no button or key, so it is dropped; otherwise
        // a comparison with motion(x, y) could fail.
        inputEvent e{type, type == XCB_MOTION_NOTIFY ? uint8_t{0} : k->detail, 0, 0};
        if (type == XCB_MOTION_NOTIFY) {
          e.x = k->root_x;
          e.y = k->root_y;
        }
        // events_ and states_ grow together and are cleared together, so the same index in both
        // belongs to one event.
        events_.push_back(e);
        states_.push_back(k->state);
        break;
      }
      default:
        break;
    }
    std::free(ev);
  }
}

// The reference is to the live record: later calls that read events extend it and clearEvents
// empties it, so copy it to keep a snapshot.
const std::vector<inputEvent>& observer::events() {
  readEvents();
  return events_;
}

void observer::clearEvents() {
  // Takes in what has already arrived first; otherwise those events would turn up in the next
  // record.
  readEvents();
  events_.clear();
  states_.clear();
}

std::vector<inputEvent> observer::eventsOf(std::initializer_list<uint8_t> types) {
  std::vector<inputEvent> r;
  for (const auto& e : events())
    for (uint8_t t : types)
      if (e.type == t) r.push_back(e);
  return r;
}

// Tests pred at least once, even with a timeout of 0, and once more at the deadline. The sleep is
// at most 10 ms because pred may depend on a query or on something else that sends no event to
// this connection.
bool observer::waitFor(const std::function<bool()>& pred, ms timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    readEvents();
    if (pred()) return true;
    int left = remainingMs(deadline);
    if (left == 0) return pred();
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, left < 10 ? left : 10);
  }
}

bool observer::waitForEvent(const inputEvent& e, ms timeout) {
  // Kept between calls of the predicate, so each recorded event is compared once. It starts at 0,
  // so an event recorded before this call also satisfies the wait; call clearEvents first if only
  // new ones should count.
  size_t seen = 0;
  return waitFor(
      [&] {
        const auto& evs = events_;
        for (; seen < evs.size(); ++seen)
          if (evs[seen] == e) return true;
        return false;
      },
      timeout);
}

// Brings the server back to a known state between tests: releases what is down, moves the pointer
// and waits until the server confirms both. The events this causes are then discarded, so the next
// test starts with an empty record.
void observer::resetInput(int x, int y) {
  for (uint8_t b : heldButtons())
    xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  for (uint8_t k : heldKeys())
    xcb_test_fake_input(c_, XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  xcb_flush(c_);
  waitFor([&] { return nothingHeld() && pointer() == point{x, y}; }, waitLimit);
  clearEvents();
}

std::vector<bool> observer::autoRepeats() {
  auto* r = static_cast<xcb_get_keyboard_control_reply_t*>(
      awaitReply(xcb_get_keyboard_control(c_).sequence));
  if (!r) return {};
  // One flag for each keycode, indexed by the keycode itself; an empty vector means that the
  // server did not answer.
  std::vector<bool> bits(256);
  for (size_t k = 0; k < bits.size(); ++k) bits[k] = r->auto_repeats[k / 8] & (1u << (k % 8));
  std::free(r);
  return bits;
}

// The map has eight rows, from Shift, Lock and Control to Mod5, with keycodes_per_modifier entries
// each. A key in row 2 gives 1 << 2 = 4, the Control bit of an event's state; a key in no row
// gives 0.
uint16_t observer::modifierOf(uint8_t keycode) {
  auto* r = static_cast<xcb_get_modifier_mapping_reply_t*>(
      awaitReply(xcb_get_modifier_mapping(c_).sequence));
  if (!r) return 0;
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(r);
  uint16_t found = 0;
  for (int m = 0; m < 8 && !found; ++m)
    for (int i = 0; i < r->keycodes_per_modifier; ++i)
      if (keys[m * r->keycodes_per_modifier + i] == keycode) found = static_cast<uint16_t>(1u << m);
  std::free(r);
  return found;
}

const std::vector<uint16_t>& observer::eventStates() {
  readEvents();
  return states_;
}

uint32_t observer::keysym(uint8_t keycode, uint16_t state) {
  auto* r = static_cast<xcb_get_keyboard_mapping_reply_t*>(
      awaitReply(xcb_get_keyboard_mapping(c_, keycode, 1).sequence));
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  int n = xcb_get_keyboard_mapping_keysyms_length(r);
  // Column 0 is the plain symbol and column 1 the shifted one. A key with a single column gives
  // the plain symbol even with Shift.
  int column = (state & XCB_MOD_MASK_SHIFT) && n > 1 ? 1 : 0;
  uint32_t sym = n > column ? syms[column] : 0;
  std::free(r);
  // Lock raises the letters a to z alone: 0x61 becomes 0x41. With Shift as well the symbol is
  // already a capital and stays one.
  if ((state & XCB_MOD_MASK_LOCK) && sym >= 'a' && sym <= 'z') sym -= 'a' - 'A';
  return sym;
}

void observer::tapKey(uint8_t keycode) {
  xcb_test_fake_input(c_, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // The answer to this query shows that the press and the release before it have been carried out,
  // and waiting through awaitReply keeps the time limit.
  std::free(awaitReply(xcb_get_input_focus(c_).sequence));
}

// The protocol replaces the whole modifier map at once, so this reads the map, changes one row and
// writes everything back. index is the row, 0 to 7.
void observer::setModifierKeys(int index, const std::vector<uint8_t>& keycodes) {
  auto* r = static_cast<xcb_get_modifier_mapping_reply_t*>(
      awaitReply(xcb_get_modifier_mapping(c_).sequence));
  if (!r) return;
  // All rows have the same width, so a longer list widens all of them: four per row and six new
  // keys give 8 * 6 = 48 entries.
  int per = std::max<int>(r->keycodes_per_modifier, static_cast<int>(keycodes.size()));
  std::vector<xcb_keycode_t> map(static_cast<size_t>(8 * per), 0);
  const xcb_keycode_t* old = xcb_get_modifier_mapping_keycodes(r);
  // Copies with both widths, because the position changes with the row length. Going from 4 to 6
  // per row, entry 1 of row 2 moves from index 9 to index 13.
  for (int m = 0; m < 8; ++m)
    for (int i = 0; i < r->keycodes_per_modifier; ++i)
      map[static_cast<size_t>(m * per + i)] = old[m * r->keycodes_per_modifier + i];
  std::free(r);
  // Fills the row up with 0, which means "no key", so nothing of its old content is left.
  for (int i = 0; i < per; ++i)
    map[static_cast<size_t>(index * per + i)] =
        i < static_cast<int>(keycodes.size()) ? keycodes[static_cast<size_t>(i)] : 0;
  auto* done = static_cast<xcb_set_modifier_mapping_reply_t*>(awaitReply(
      xcb_set_modifier_mapping(c_, static_cast<uint8_t>(per), map.data()).sequence));
  if (done && done->status != XCB_MAPPING_STATUS_SUCCESS)
    ADD_FAILURE() << "observer: SetModifierMapping answered " << int(done->status);
  std::free(done);
}

observer::keyboardMap observer::keyboardMapping() {
  const xcb_setup_t* setup = xcb_get_setup(c_);
  // The protocol starts keycodes at 8 or above, so there are at most 248 and the count fits in a
  // byte.
  auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* r = static_cast<xcb_get_keyboard_mapping_reply_t*>(
      awaitReply(xcb_get_keyboard_mapping(c_, setup->min_keycode, count).sequence));
  keyboardMap m;
  if (!r) return m;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  m.perKeycode = r->keysyms_per_keycode;
  m.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
  std::free(r);
  return m;
}

// Returns the row of one keycode. With 7 symbols per keycode and a minimum of 8, keycode 10 starts
// at 7 * 2 = 14 and covers entries 14 to 20.
std::vector<uint32_t> observer::keyboardMap::of(uint8_t keycode, uint8_t minKeycode) const {
  size_t first = size_t{perKeycode} * static_cast<size_t>(keycode - minKeycode);
  // A keycode below the minimum would make first wrap to a huge number, so it is refused before
  // first is used. The second test refuses a row that ends behind the table.
  if (keycode < minKeycode || first + perKeycode > keysyms.size()) return {};
  return {keysyms.begin() + static_cast<long>(first), keysyms.begin() + static_cast<long>(first + perKeycode)};
}

// ---------------------------------------------------------------------------

environment baseEnvironment(const std::string& display, const std::string& home) {
  // Starts empty and does not copy the test's own environment, so a variable such as XAUTHORITY
  // reaches the child only if a test adds it.
  environment env;
  if (!display.empty()) env["DISPLAY"] = display;
  env["HOME"] = home;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  // Passed on so that a child built with a sanitizer follows the same options as the test run.
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* p = std::getenv(v)) env[v] = p;
  return env;
}

void PrintTo(const exitStatus& s, std::ostream* os) {
  switch (s.kind) {
    case exitStatus::exited: *os << "exit code " << s.value; return;
    case exitStatus::signaled:
      *os << "killed by signal " << s.value << " (" << strsignal(s.value) << ")";
      return;
    case exitStatus::timedOut: *os << "still running at the timeout (killed)"; return;
    case exitStatus::notStarted: *os << "not started/unknown (" << s.value << ")"; return;
  }
}

process::process(const std::string& program, const std::vector<std::string>& args,
                 const environment& env, processOptions options)
    : writeTimeout_(options.writeTimeout) {
  // in[0], out[1] and err[1] go to the child, the other three stay with the test. -1 marks an end
  // that does not exist in the chosen setup.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) closeFd(*fd);
  };
  try {
    if (options.stdinFrom >= 0) {
      // A duplicate is passed on, so the caller keeps its own descriptor and remains responsible
      // for closing it.
      in[0] = ::fcntl(options.stdinFrom, F_DUPFD_CLOEXEC, 3);
      if (in[0] < 0) throw setupError(errnoText("fcntl F_DUPFD_CLOEXEC"));
    } else switch (options.in) {
      case stdinKind::socket:
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
          throw setupError(errnoText("socketpair"));
        // The test writes into [0]; the child reads [1], like a pipe's [0].
        std::swap(in[0], in[1]);
        break;
      case stdinKind::pipe:
        makePipe(in);
        break;
      case stdinKind::pipeWriteEnd:
        // The child gets the write end; the test keeps the read end as
        // inRead_ below and writes nowhere.
        makePipe(in);
        std::swap(in[0], in[1]);
        break;
      // Nothing connects to this socket and in[1] stays -1, so the test has nothing to write to
      // and write() returns false for any text.
      case stdinKind::listeningSocket: {
        in[0] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (in[0] < 0) throw setupError(errnoText("socket"));
        // Binding to just the family gives an unused abstract name.
        sa_family_t family = AF_UNIX;
        if (::bind(in[0], reinterpret_cast<const sockaddr*>(&family), sizeof family) != 0)
          throw setupError(errnoText("bind"));
        if (::listen(in[0], 1) != 0) throw setupError(errnoText("listen"));
        break;
      }
    }
    if (options.stderrTo >= 0) {
      err[1] = ::fcntl(options.stderrTo, F_DUPFD_CLOEXEC, 3);
      if (err[1] < 0) throw setupError(errnoText("fcntl F_DUPFD_CLOEXEC"));
    } else {
      makePipe(err);
    }
    if (options.stdoutTo >= 0) {
      out[1] = ::fcntl(options.stdoutTo, F_DUPFD_CLOEXEC, 3);
      if (out[1] < 0) throw setupError(errnoText("fcntl F_DUPFD_CLOEXEC"));
    } else switch (options.out) {
      case stdoutKind::pipe:
      case stdoutKind::readerClosed:
        makePipe(out);
        // Closed before the child starts, so its very first write to stdout meets a pipe without a
        // reader.
        if (options.out == stdoutKind::readerClosed) closeFd(out[0]);
        break;
      case stdoutKind::full:
        // Each write to /dev/full fails with ENOSPC, like a full disk.
        out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (out[1] < 0) throw setupError(errnoText("open /dev/full"));
        break;
      case stdoutKind::notOpen:
        break;
    }
    // Runs just before the spawn, which needs numbers above 2. If one move fails, the array still
    // holds open descriptors or -1, so closeAll can clean up.
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) *fd = aboveStandard(*fd);
    pid_ = spawn(program, args, env, in[0], out[1], err[1], options.ownProcessGroup);
  } catch (...) {
    closeAll();
    throw;
  }
  if (options.stdinFrom >= 0) {
    closeFd(in[0]);
  } else if (options.in == stdinKind::pipeWriteEnd) {
    // Only the child holds the write end; the test holds the read end open.
    closeFd(in[0]);
    std::swap(in[0], in[1]);
  }
  // Keeping a copy of the child's end lets unreadStdin and resetStdin work on it. In the other
  // cases it is closed, so that a write fails once the child has gone and does not disappear into
  // a pipe the test itself keeps open.
  if (options.keepStdinReadEnd || options.in == stdinKind::socket ||
      options.in == stdinKind::pipeWriteEnd)
    inRead_ = in[0];
  else
    closeFd(in[0]);
  // The write ends of the outputs must not stay open here, or pump would not see the end of output
  // when the child exits.
  closeFd(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Sets the flag on the test's ends. The child's ends are separate open files and go on blocking
  // as usual.
  if (in_ >= 0) ::fcntl(in_, F_SETFL, O_NONBLOCK);
  if (out_ >= 0) ::fcntl(out_, F_SETFL, O_NONBLOCK);
  if (err_ >= 0) ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

process::~process() {
  // A child already reaped must not be signalled, as its pid may belong to another process by now.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, clock::now() + ms(3000));
  }
  for (int* fd : {&in_, &out_, &err_, &inRead_}) closeFd(*fd);
}

// Returns true once all bytes are handed over. On false a part may already have gone out. Without
// a timeout it waits as long as the child leaves its input full.
bool process::writeAll(std::string_view bytes, const std::optional<ms>& timeout) {
  auto deadline = clock::now() + timeout.value_or(ms(0));
  while (!bytes.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::send(in_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // send works on sockets and gives the flags that avoid blocking; a pipe answers ENOTSOCK and
    // gets a plain write, on a descriptor set to non-blocking in the constructor.
    if (n < 0 && errno == ENOTSOCK) n = ::write(in_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that the buffer is full, which is worth waiting for. Anything else, such as
    // EPIPE, is final.
    if (n == 0 || errno != EAGAIN) return false;
    pollfd p{in_, POLLOUT, 0};
    if (!timeout) {
      // Blocks until the child reads, as a blocking write would.
      ::poll(&p, 1, -1);
      continue;
    }
    int left = remainingMs(deadline);
    if (left == 0) return false;
    // Keeps the child's output flowing. A child stuck writing to a full stdout would stop reading
    // its input, and both sides would wait for each other.
    pump(0);
    ::poll(&p, 1, left < 20 ? left : 20);
  }
  return true;
}

bool process::write(std::string_view bytes) { return writeAll(bytes, writeTimeout_); }

bool process::write(std::string_view bytes, ms timeout) { return writeAll(bytes, timeout); }

// Text and newline go out from one buffer, so a short line is not split into two writes.
bool process::writeLine(std::string_view line) {
  std::string s(line);
  s += '\n';
  return write(s);
}

bool process::writeLine(std::string_view line, ms timeout) {
  std::string s(line);
  s += '\n';
  return write(s, timeout);
}

// The child sees the end of its input. Later writes return false because the descriptor is now -1.
void process::closeStdin() { closeFd(in_); }

void process::resetStdin() {
  if (inRead_ < 0 || in_ < 0) throw setupError("resetStdin needs socket input");
  // The byte goes from the child's end into ours; closing ours with it still
  // unread is what makes the peer's read fail.
  if (::send(inRead_, "!", 1, MSG_NOSIGNAL) != 1) throw setupError(errnoText("send"));
  closeFd(inRead_);
  closeFd(in_);
}

void process::pump(int timeoutMs) {
  // poll skips entries with a negative descriptor and sets their revents to 0, so closed outputs
  // can stay in the array.
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = (out_ >= 0 || err_ >= 0) ? ::poll(p, 2, timeoutMs) : 0;
  if (n <= 0) {
    // With both outputs closed there is nothing to wait on; the sleep keeps loops that call this
    // from spinning.
    if (out_ < 0 && err_ < 0 && timeoutMs > 0) std::this_thread::sleep_for(ms(timeoutMs));
    return;
  }
  char buf[8192];
  int* fds[2] = {&out_, &err_};
  std::string* bufs[2] = {&outBuf_, &errBuf_};
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || !p[i].revents) continue;
    // Reads until nothing is left, not just once, so a single call collects all that is waiting.
    for (;;) {
      ssize_t r = ::read(*fds[i], buf, sizeof buf);
      if (r > 0) {
        bufs[i]->append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || errno != EAGAIN) closeFd(*fds[i]);  // end of output, or broken
      break;
    }
  }
}

// Returns the first line of the whole output without taking it out, so repeated calls give the
// same line. The buffer is searched before out_ is tested, so a line that arrives together with
// the end of output is still found.
std::optional<std::string> process::statusLine(ms timeout) {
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

void process::sendSignal(int sig) {
  // After the reaping the pid may be in use by another process, so no signal is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

exitStatus process::wait(ms timeout) {
  // A child can be reaped once, so the result is kept and later calls return it.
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
      status_ = exitStatus{exitStatus::notStarted, errno};
      break;
    }
    // The real status of a child killed here is thrown away: the test should learn of the timeout,
    // not of a SIGKILL that came from here.
    if (clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(pid_, clock::now() + ms(3000));
      status_ = exitStatus{exitStatus::timedOut, 0};
      break;
    }
    // Sets the pace of the loop and empties the pipes, without which a child with much output
    // would block and not reach its end.
    pump(5);
  }
  // Collect what the child wrote before it ended; a grandchild holding the
  // pipes open must not keep us here.
  auto drainUntil = clock::now() + ms(500);
  while ((out_ >= 0 || err_ >= 0) && clock::now() < drainUntil) pump(20);
  return *status_;
}

// Reaps a child that has ended and stores its status, so a later wait() returns that status.
bool process::running() {
  if (status_) return false;
  int ws = 0;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) {
    status_ = decode(ws);
    return false;
  }
  return true;
}

const std::string& process::out() {
  // Picks up what has arrived without waiting. For the complete output call wait() first.
  pump(0);
  return outBuf_;
}

const std::string& process::err() {
  pump(0);
  return errBuf_;
}

// Returns the input the child has not read and uses it up. Empty also when the test kept no read
// end.
std::string process::unreadStdin() {
  std::string r;
  if (inRead_ < 0) return r;
  // Without the flag the last read would block on an empty pipe that is still open for writing.
  // Where inRead_ is a copy of the child's stdin, the child shares the flag.
  int fl = ::fcntl(inRead_, F_GETFL);
  ::fcntl(inRead_, F_SETFL, fl | O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(inRead_, buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
  return r;
}

// Highest resident size so far, from a line such as "VmHWM: 5120 kB": 6 skips the label, and
// strtol passes over the blanks and stops at the unit. Returns -1 once the child has been reaped
// or if the line is missing, as it is for a zombie.
long process::peakKiB() const {
  if (status_) return -1;
  std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
  size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

long process::cpuMs() const {
  if (status_) return -1;
  std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14, stime 15.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* p = stat.c_str() + close + 1;
  long utime = 0, stime = 0;
  // Field 3 is a letter, from which strtol takes nothing; the inner loop then steps over it to the
  // next blank, so the count of fields stays right.
  for (int i = 3; i <= 15; ++i) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (i == 14) utime = v;
    if (i == 15) stime = v;
    p = end;
    while (*p && *p != ' ') ++p;
  }
  // The fields count clock ticks. At 100 ticks a second, 7 + 5 ticks give 12 * 1000 / 100 = 120
  // ms.
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

exitStatus run(const std::vector<std::string>& argv, const environment& env, ms timeout,
               std::string* output) {
  // argv must hold at least the program; the rest becomes its arguments.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  process p(argv.at(0), args, env);
  // The command finds its input at the end at once and so cannot hang waiting for it.
  p.closeStdin();
  exitStatus s = p.wait(timeout);
  // All of stdout comes first and then all of stderr, not in the order of writing.
  if (output) *output = p.out() + p.err();
  return s;
}

// Current resident size of any pid, where peakKiB gives the maximum of a process object.
long residentKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::atol(status.c_str() + at + 6);
}

void addCookie(const std::string& authFile, const std::string& display, const std::string& hex) {
  environment env = baseEnvironment("", "/");
  std::string out;
  // The "." is xauth's short form for MIT-MAGIC-COOKIE-1, the name that connectDisplay uses as
  // well.
  exitStatus s = run({"/usr/bin/xauth", "-f", authFile, "add", display, ".", hex}, env, waitLimit, &out);
  if (!(s == exitStatus::code(0))) throw setupError("xauth add failed: " + out);
}

// ---------------------------------------------------------------------------

std::string moveLine(double x, double y) {
  // moveLine(10, 2.5) gives {"type":"move","x":10,"y":2.5}. The newline is added by writeLine.
  return "{\"type\":\"move\",\"x\":" + formatNumber(x) + ",\"y\":" + formatNumber(y) + "}";
}

std::string buttonLine(long long index, bool down) {
  return "{\"type\":\"button\",\"button\":" + std::to_string(index) +
         ",\"down\":" + (down ? "true" : "false") + "}";
}

std::string wheelLine(double dx, double dy) {
  return "{\"type\":\"wheel\",\"dx\":" + formatNumber(dx) + ",\"dy\":" + formatNumber(dy) + "}";
}

std::string keyLine(std::string_view code, bool down) {
  return "{\"type\":\"key\",\"code\":" + jsonString(code) + ",\"down\":" + (down ? "true" : "false") +
         "}";
}

std::string releaseLine() { return "{\"type\":\"release\"}"; }

namespace {
// Called while the arguments for proc are evaluated, so the file exists before the child starts.
// This needs perm to be constructed before proc.
std::vector<std::string> createdPermission(permissionFile& perm) {
  perm.create();
  return {perm.path()};
}

environment sessionEnvironment(const std::string& display, const tempDir& dir, environment extra) {
  environment env = baseEnvironment(display, dir.path());
  // Entries in extra replace the base values, HOME and DISPLAY included.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}
}  // namespace

session::session(const xvfb& server, environment extra, processOptions options)
    : session(server.display(), std::move(extra), options) {}

session::session(const std::string& display, environment extra, processOptions options)
    : perm(dir),
      proc(xinjectBinary(), createdPermission(perm), sessionEnvironment(display, dir, std::move(extra)),
           options) {
  // Waits for the child's first line. If none comes, status stays empty and nothing is thrown, so
  // a test can examine a start that failed.
  status = proc.statusLine();
}

namespace {
// A spot for the barrier motion that the pointer is not at.
observer::point barrierSpot(observer& obs) {
  // A move to where the pointer already is would cause no motion event, and the barrier would wait
  // in vain. At (1203, 707) the other mark is taken, otherwise the first. Both are reachable only
  // on a screen of at least 1205 by 709 pixels.
  observer::point at = obs.pointer();
  observer::point marks[2] = {{1203, 707}, {1204, 708}};
  return at == marks[0] ? marks[1] : marks[0];
}

bool writeMove(process& proc, observer::point to, ms timeout, barrierWrite how) {
  std::string line = moveLine(to.x, to.y);
  // Without the explicit timeout the process's own write timeout applies.
  return how == barrierWrite::withTimeout ? proc.writeLine(line, timeout) : proc.writeLine(line);
}
}  // namespace

std::vector<inputEvent> injected(process& proc, observer& obs,
                                 const std::vector<std::string>& lines) {
  // Old events have to go first, so that the result holds what these lines caused and nothing
  // else.
  obs.clearEvents();
  for (const auto& l : lines) EXPECT_TRUE(proc.writeLine(l)) << l;
  EXPECT_TRUE(barrier(proc, obs)) << "the barrier motion never arrived";
  std::vector<inputEvent> got = obs.events();
  // A key press and release give three events: keyPress, keyRelease and the motion of the barrier.
  // Dropping the last leaves the two that the test asked about.
  if (!got.empty()) got.pop_back();  // the barrier's own motion
  return got;
}

bool barrier(process& proc, observer& obs, ms timeout, barrierWrite how) {
  observer::point to = barrierSpot(obs);
  // Only events from this index on count, so an earlier motion to the same mark is not taken for
  // the answer. The observer has to record events; without that use pointerBarrier.
  size_t from = obs.events().size();
  if (!writeMove(proc, to, timeout, how)) return false;
  return obs.waitFor(
      [&] {
        const auto& evs = obs.events();
        for (size_t i = from; i < evs.size(); ++i)
          if (evs[i] == motion(static_cast<int16_t>(to.x), static_cast<int16_t>(to.y))) return true;
        return false;
      },
      timeout);
}

void sessionNotified(process& proc, observer& obs) {
  EXPECT_TRUE(barrier(proc, obs)) << "the barrier motion never arrived";
  roundTrip(obs.connection());
}

// Asks the server for the pointer position and needs no recorded events, so it also works with an
// observer that selects none.
bool pointerBarrier(process& proc, observer& obs, ms timeout, barrierWrite how) {
  observer::point to = barrierSpot(obs);
  if (!writeMove(proc, to, timeout, how)) return false;
  return obs.waitFor([&] { return obs.pointer() == to; }, timeout);
}

// Shared by the tests of a suite, which spares each of them a server start; state that one test
// leaves behind is seen by the next.
xvfb* sharedDisplay::server_ = nullptr;
observer* sharedDisplay::obs_ = nullptr;

void sharedDisplay::SetUpTestSuite() {
  server_ = new xvfb();
  obs_ = new observer(server_->display());
}

void sharedDisplay::TearDownTestSuite() {
  // The observer goes first, while the server it is connected to still runs.
  delete obs_;
  obs_ = nullptr;
  delete server_;
  server_ = nullptr;
}

void sideBySide(int count, const std::function<void(int lane)>& lane) {
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it; lane can be a reference because all
  // threads are joined before the function returns.
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&lane, i] {
      // gtest keeps traces per thread, so the trace is set inside the lane.
      SCOPED_TRACE("lane " + std::to_string(i));
      // An exception that leaves a thread's function ends the whole test binary, so it is turned
      // into a failure of this lane.
      try {
        lane(i);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "lane " << i << ": " << e.what();
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace harness
