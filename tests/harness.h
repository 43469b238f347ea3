// End-to-end test harness: a private Xvfb, an observing X connection, an
// xinject child process with controlled environment and pipes, and a
// temporary directory holding the permission file. The one harness of every
// end-to-end and fault test; where each kind of test goes is tests/README.md.
//
// Everything that waits on a process or on a query reply takes a timeout.
// The exceptions are connecting and the observer's set-up round trips, which
// expect a server that no other client holds grabbed at that moment. Failures to set up (Xvfb does not
// start, a pipe cannot be made) throw harness::setupError, which GoogleTest
// reports as a failed test.
//
// Typical use:
//
//   harness::xvfb server;                       // :N, 1280x800x24
//   harness::observer obs(server.display());    // sees delivered input
//   harness::session s(server);                 // xinject, ready line read
//   s.proc.writeLine(harness::keyLine("KeyA", true));
//   EXPECT_TRUE(obs.waitFor([&] { return obs.keyHeld(38); }));
//   s.proc.closeStdin();
//   EXPECT_EQ(s.proc.wait(), harness::exitStatus::code(0));
#pragma once

#include <sys/types.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using ms = std::chrono::milliseconds;

// How long to wait for something that should happen. Generous enough for a
// loaded two-core machine; a passing test never waits this long.
inline constexpr ms waitLimit{5000};

struct setupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Built with AddressSanitizer: peak memory figures and the runs with few
// descriptors say nothing about the program there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// Absolute path of the xinject binary under test.
std::string xinjectBinary();

// ---------------------------------------------------------------------------
// Temporary directory and permission file

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes (creates or truncates) a file below the directory; returns its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The permission file at dir/permission. Starts out absent.
class permissionFile {
 public:
  explicit permissionFile(const tempDir& dir);

  const std::string& path() const { return path_; }
  void create();            // an empty regular file (replaces whatever is there)
  void remove();            // unlinks it (or the symlink / directory)
  void writeByte();         // appends one byte to the existing file
  void makeDirectory();     // replaces it by an empty directory
  void makeFifo();          // replaces it by a named pipe
  // Replaces it by a symbolic link to an empty regular file next to it, in one
  // rename, so the path never stops existing.
  void replaceBySymlink();

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------
// Xvfb

struct xvfbOptions {
  std::vector<std::string> extraArgs;  // e.g. {"-extension", "XTEST"} or {"-auth", file}
  std::string screen = "1280x800x24";
};

// A private Xvfb on a free display number (chosen by Xvfb through -displayfd),
// started with -noreset and -nolisten tcp, without GLX. The constructor
// returns once the server accepts connections. The destructor ends it
// (SIGTERM, then SIGKILL).
class xvfb {
 public:
  explicit xvfb(xvfbOptions options = {});
  ~xvfb();
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;

  int number() const { return number_; }
  std::string display() const { return ":" + std::to_string(number_); }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Kills the server abruptly (SIGKILL) and reaps it, for tests that lose the
  // display in the middle of a session. No other server gets its number
  // until this object goes.
  void kill();
  // What the server wrote to its standard error so far.
  std::string log() const;

 private:
  void stop(int sig);
  tempDir dir_;
  pid_t pid_ = -1;
  int number_ = -1;
  int heldNumber_ = -1;  // after kill(): the dead server's number, bound here
  int width_ = 0;
  int height_ = 0;
};

// ---------------------------------------------------------------------------
// X connections

// Connects to display; with a non-empty cookie (hex digits) it authenticates
// with MIT-MAGIC-COOKIE-1 instead of reading any authority file. Throws
// setupError when the connection fails. *screen (if given) receives the
// screen number the display name selects.
xcb_connection_t* connectDisplay(const std::string& display, const std::string& cookieHex = "",
                                 int* screen = nullptr);

// The root window of screen number n (throws setupError if there is none).
xcb_window_t rootOf(xcb_connection_t* c, int n);

// Once the server has answered a later request, it has written out what it
// sent this client about an earlier one, and what it sent every client that
// it had no requests of to read: the server holds back its output to a
// client whose requests are waiting, until it has read them (see
// sessionNotified for a session's).
void roundTrip(xcb_connection_t* c);

// The core pointer map, as xmodmap's "pointer = ..." sets it. True when the
// server took it (not MappingBusy, no error); every client's MappingNotify
// is then on its way.
bool setCoreMap(xcb_connection_t* c, const std::vector<uint8_t>& map);

// The id of the XTEST pointer device ("Virtual core XTEST pointer"), or 0.
uint8_t xtestPointer(xcb_connection_t* c);

// The XTEST pointer's own map, as `xinput set-button-map "Virtual core
// XTEST pointer" ...` sets it; true when the server took it.
bool setDeviceMap(xcb_connection_t* c, const std::vector<uint8_t>& map);

// One recorded input event as delivered to the observer's root window.
struct inputEvent {
  uint8_t type;    // XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS,
                   // XCB_BUTTON_RELEASE or XCB_MOTION_NOTIFY
  uint8_t detail;  // keycode or button number; 0 for motion
  int16_t x, y;    // root position at the event
  bool operator==(const inputEvent&) const = default;
};
void PrintTo(const inputEvent& e, std::ostream* os);
inputEvent keyPress(uint8_t keycode);
inputEvent keyRelease(uint8_t keycode);
inputEvent buttonPress(uint8_t button);
inputEvent buttonRelease(uint8_t button);
inputEvent motion(int16_t x, int16_t y);
// Press and release of one button: a wheel notch.
std::vector<inputEvent> click(uint8_t button);

struct observerOptions {
  std::string cookieHex;       // see connectDisplay
  bool recordEvents = true;    // select input on the root window (only one
                               // client per display may select button events)
};

// A second client on the display that reads the server's state and records
// the input events delivered to the root window (core events: motion, button
// press/release including buttons 4-9, key press/release). Events it reads are
// kept in order until clearEvents(); other events (MappingNotify etc.) are
// dropped.
//
// Every query waits at most waitLimit for its reply. A query that gets no
// reply (server gone, stopped, or grabbed by another client) records a
// GoogleTest failure and answers -1 / 0 / empty; nothingHeld() then answers
// false, so a check never passes on a missing reply.
class observer {
 public:
  explicit observer(const std::string& display, observerOptions options = {});
  ~observer();
  observer(const observer&) = delete;
  observer& operator=(const observer&) = delete;

  xcb_connection_t* connection() const { return c_; }
  // The root window of the screen the display name selects (":N.1" -> 1).
  xcb_window_t root() const { return root_; }

  struct point {
    int x, y;
    bool operator==(const point&) const = default;
  };
  point pointer();                      // QueryPointer root position
  bool pointerOnThisScreen();           // QueryPointer same_screen
  uint16_t pointerMask();               // QueryPointer key/button mask
  std::vector<uint8_t> heldKeys();      // keycodes QueryKeymap reports down
  bool keyHeld(uint8_t keycode);
  // Buttons the virtual core pointer reports down (XInput 2 XIQueryPointer,
  // which also covers buttons 8 and 9).
  std::vector<uint8_t> heldButtons();
  bool buttonHeld(uint8_t button);
  // True when no key and no button is down on the server.
  bool nothingHeld();

  // Reads whatever events have arrived and returns everything recorded since
  // the last clearEvents().
  const std::vector<inputEvent>& events();
  void clearEvents();
  // Recorded events of the given types only (e.g. without motion).
  std::vector<inputEvent> eventsOf(std::initializer_list<uint8_t> types);

  // Polls pred (reading events in between) until it returns true or the
  // timeout passes; returns its last value.
  bool waitFor(const std::function<bool()>& pred, ms timeout = waitLimit);
  // Waits until an event equal to e has been recorded.
  bool waitForEvent(const inputEvent& e, ms timeout = waitLimit);

  // Resets the server's input through this connection's own XTEST requests:
  // releases every held key and button and puts the pointer at (x, y). Waits
  // until the server reports the result, then clears the record. Needs XTEST.
  void resetInput(int x = 100, int y = 100);

  // Keyboard state, for the tests of repeat and locks.
  // The server's per-key auto-repeat bits (GetKeyboardControl), by keycode.
  std::vector<bool> autoRepeats();
  // The modifier state (QueryPointer's mask, held and locked modifiers).
  uint16_t modifiers() { return pointerMask(); }
  // The modifier bit (XCB_MOD_MASK_*) whose keys include keycode, or 0.
  uint16_t modifierOf(uint8_t keycode);
  // The modifier state of each recorded event, in the order of events().
  const std::vector<uint16_t>& eventStates();
  // The keysym a client reads for keycode in that state: column 1 with Shift,
  // capitals with Lock (the core protocol's rule for letters).
  uint32_t keysym(uint8_t keycode, uint16_t state);
  // Presses and releases keycode through this connection's own XTEST, as
  // the local user would, and waits until the server has processed it.
  void tapKey(uint8_t keycode);
  // Sets the keycodes of one modifier (index 0-7: Shift, Lock, Control,
  // Mod1-Mod5), as a keymap tool would.
  void setModifierKeys(int index, const std::vector<uint8_t>& keycodes);
  // The core keyboard mapping, as it is now.
  struct keyboardMap {
    uint8_t perKeycode = 0;
    std::vector<uint32_t> keysyms;  // perKeycode of them for each keycode from the minimum on
    bool operator==(const keyboardMap&) const = default;
    // The keysyms of keycode (nothing outside the server's range).
    std::vector<uint32_t> of(uint8_t keycode, uint8_t minKeycode) const;
  };
  keyboardMap keyboardMapping();

 private:
  void readEvents();
  void* awaitReply(unsigned int sequence);
  bool queryPointer(point* at, uint16_t* mask, bool* sameScreen = nullptr);
  std::optional<std::vector<uint8_t>> queryKeys();
  std::optional<std::vector<uint8_t>> queryButtons();
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  bool xi2_ = false;
  std::vector<inputEvent> events_;
  std::vector<uint16_t> states_;
};

// ---------------------------------------------------------------------------
// Child processes

using environment = std::map<std::string, std::string>;

// DISPLAY=display (when not empty), HOME=home, PATH from the test process,
// and the sanitizer option variables when the test process has them. No
// XDG_SESSION_TYPE, WAYLAND_DISPLAY or XAUTHORITY.
environment baseEnvironment(const std::string& display, const std::string& home);

// How a child ended.
struct exitStatus {
  enum kindT { exited, signaled, timedOut, notStarted } kind = notStarted;
  int value = 0;  // exit code or signal number
  static exitStatus code(int c) { return {exited, c}; }
  static exitStatus signal(int s) { return {signaled, s}; }
  bool operator==(const exitStatus&) const = default;
};
void PrintTo(const exitStatus& s, std::ostream* os);

enum class stdinKind {
  pipe,
  socket,  // one end of an AF_UNIX stream socket pair; see resetStdin()
  // Standard inputs that never become readable. The write end of a pipe,
  // whose read end the test keeps open (a pipe without readers would report
  // an error condition, which is a kind of readiness); writes to the child
  // fail. And an AF_UNIX stream socket that listens and is never connected to.
  pipeWriteEnd,
  listeningSocket,
};

enum class stdoutKind {
  pipe,
  readerClosed,  // a pipe whose reading end is closed before the child starts
  full,          // /dev/full: every write fails with ENOSPC
  notOpen,       // descriptor 1 is not open in the child at all
};

struct processOptions {
  // Keep a copy of the read end of the child's stdin pipe in the test, so that
  // unreadStdin() can tell what the child left unread.
  bool keepStdinReadEnd = false;
  stdinKind in = stdinKind::pipe;
  stdoutKind out = stdoutKind::pipe;
  // When set, write() and writeLine() without a timeout of their own give up
  // after this long (serving the child's output meanwhile) instead of
  // blocking: for children that may stop reading, as the fault tests make
  // them. Such writes read the child's output, so they belong on the test's
  // own thread; a writer thread of its own needs the blocking kind.
  std::optional<ms> writeTimeout = std::nullopt;
  // Start the child as the leader of a process group of its own, so that a
  // test can signal the group as a terminal would.
  bool ownProcessGroup = false;
  // A descriptor of the test's own to give the child as its standard input
  // (in is then ignored and the test cannot write to the child) or as its
  // standard error (err() then stays empty); -1 for the usual pipes.
  int stdinFrom = -1;
  int stderrTo = -1;
  // The same for standard output (out is then ignored; statusLine() and
  // out() see nothing).
  int stdoutTo = -1;
};

// A child with pipes on its standard input, output and error (or what the
// options choose instead), started with exactly the given environment and
// default signal dispositions. The destructor kills it (SIGKILL) if it is
// still running. Writing to a child that is gone fails instead of raising
// SIGPIPE in the test.
class process {
 public:
  process(const std::string& program, const std::vector<std::string>& args,
          const environment& env, processOptions options = {});
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  pid_t pid() const { return pid_; }

  // All of it, or false. Blocks while the child does not read, unless the
  // options set a writeTimeout.
  bool write(std::string_view bytes);
  bool writeLine(std::string_view line);   // line + "\n"
  // The same with a deadline, serving the child's output meanwhile; false if
  // the child stops reading (gone, or stuck past the timeout).
  bool write(std::string_view bytes, ms timeout);
  bool writeLine(std::string_view line, ms timeout);
  void closeStdin();
  // Socket input only: leaves a byte unread in the test's end and closes it,
  // so that once the child has read what was sent before, its next read fails
  // with ECONNRESET.
  void resetStdin();

  // The first line on standard output without its "\n", once it is complete;
  // nullopt if the output ends or the timeout passes first. Later calls return
  // the same line.
  std::optional<std::string> statusLine(ms timeout = waitLimit);

  void sendSignal(int sig);
  // Waits for the child to end. On timeout kills it (SIGKILL), reaps it and
  // returns kind timedOut. Once ended, later calls return the same status.
  exitStatus wait(ms timeout = waitLimit);
  bool running();

  // Output collected so far (all of it once wait() returned).
  const std::string& out();
  // True once both standard output and standard error have reached their end
  // of file: every process holding them has closed them.
  bool outputEnded() const { return out_ < 0 && err_ < 0; }
  const std::string& err();
  // Bytes still sitting in the stdin pipe (needs keepStdinReadEnd).
  std::string unreadStdin();
  // The test's copy of the child's end of standard input (keepStdinReadEnd,
  // socket input), or -1. For a reader of its own that shares the pipe with
  // the child: it stays open until the process object goes, and is blocking.
  int stdinReadEnd() const { return inRead_; }

  // VmHWM (peak resident set) in KiB, or -1 once the child is gone.
  long peakKiB() const;
  // User plus system CPU time so far, in milliseconds; -1 once gone.
  long cpuMs() const;

 private:
  void pump(int timeoutMs);
  bool writeAll(std::string_view bytes, const std::optional<ms>& timeout);
  pid_t pid_ = -1;
  // in_ is the test's end of standard input; inRead_ the test's copy of the
  // child's end (kept for keepStdinReadEnd and for socket input).
  int in_ = -1, out_ = -1, err_ = -1, inRead_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<exitStatus> status_;
  std::optional<ms> writeTimeout_;
};

// Runs a command to completion (stdin /dev/null), returning its status;
// output is available through the returned process. Used for xauth.
exitStatus run(const std::vector<std::string>& argv, const environment& env,
               ms timeout = waitLimit, std::string* output = nullptr);

// Resident memory of a process in KiB (VmRSS), or -1 when it is gone.
long residentKiB(pid_t pid);

// Adds a MIT-MAGIC-COOKIE-1 entry for display to the authority file (created
// if missing) with xauth.
void addCookie(const std::string& authFile, const std::string& display, const std::string& hex);

// ---------------------------------------------------------------------------
// xinject sessions

// Event lines as a controlling application writes them.
std::string moveLine(double x, double y);
std::string buttonLine(long long index, bool down);
std::string wheelLine(double dx, double dy);
std::string keyLine(std::string_view code, bool down);
std::string releaseLine();

// A permission file in a fresh directory and xinject started on it, with the
// base environment for the server (HOME is the temporary directory). After
// construction the status line has been read; ready() tells whether it was
// {"ready":true}.
class session {
 public:
  explicit session(const xvfb& server, environment extra = {}, processOptions options = {});
  session(const std::string& display, environment extra = {}, processOptions options = {});

  bool ready() const { return status == "{\"ready\":true}"; }

  tempDir dir;
  permissionFile perm;
  std::optional<std::string> status;
  process proc;
};

// Orders the observer after everything the session sent before: moves the
// pointer through the session to a spot it is not at and waits for that motion
// to be delivered. Every event the session caused earlier has then been
// recorded. Returns false on timeout. Leaves the pointer at the marker spot.
// The motion is written blocking, or (withTimeout) with a deadline of timeout.
enum class barrierWrite { blocking, withTimeout };
bool barrier(process& proc, observer& obs, ms timeout = waitLimit,
             barrierWrite how = barrierWrite::blocking);

// After another client changed one of the server's maps: returns once the
// session has surely been sent the server's notice of it, so that the lines
// written next go by the new map. The changer's own round trip does not
// prove that: a session whose last request (a release's confirmation, say)
// was still unread then has its output held back. A motion it sends after
// the change, and a round trip after that motion, do: the server reads the
// session's request, writes out the session's output, and only then reads
// the round trip's.
void sessionNotified(process& proc, observer& obs);

// Writes the lines to the session and returns the events they caused, up to
// a barrier (whose own motion is left out); the observer's earlier events are
// cleared first. A line that cannot be written or a barrier that never
// arrives is a test failure.
std::vector<inputEvent> injected(process& proc, observer& obs,
                                 const std::vector<std::string>& lines);

// The same for an observer that records no events: waits until QueryPointer
// reports the spot.
bool pointerBarrier(process& proc, observer& obs, ms timeout = waitLimit,
                    barrierWrite how = barrierWrite::blocking);

// Runs lane(0) ... lane(count - 1) side by side, each on a thread of its
// own, and returns once all have returned: for a test that repeats runs
// which are independent of each other, each lane with a server (and
// observer) of its own. Assertions may fail in any lane (a fatal one ends
// that lane only); an exception a lane throws is reported as a failure.
void sideBySide(int count, const std::function<void(int lane)>& lane);

// Base for suites whose tests may share one Xvfb and one observer: they are
// started once per suite in each test process. Under ctest every test runs in
// a process of its own (gtest_discover_tests), so there each test gets a
// server of its own; they are shared only when one binary runs several tests
// (by hand, or a --gtest_filter matching many). Each test therefore resets
// the input state it relies on and leaves nothing behind that the next one
// could trip on.
class sharedDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static xvfb* server_;
  static observer* obs_;
};

}  // namespace harness
