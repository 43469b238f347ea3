// Sessions under a seccomp filter and resource limits: a sandbox that refuses
// a system call, or too few descriptors, either leaves the session working
// or gives its defined failure. Never a silent success, never a stalled loop,
// never a key left held.
//
// xinject runs under xinject_seccomp_launch (tests/faults/seccomp_launch.cc),
// which closes every descriptor above 2 before the exec, so the descriptors
// xinject acquires have the same numbers in every run. In the order it
// acquires them:
//   pipe stdin:   3 the permission watch (inotify), 4 the X connection, 5
//                 the guardian's shared page, 6 and 7 its lifeline pipe, 8
//                 the private reopening of stdin, 9 the signalfd, 10 the
//                 epoll set;
//   socket stdin: 3 the watch, 4 the X connection, 5 the page, 6 and 7 the
//                 lifeline, 8 the signalfd, 9 the epoll set (a socket is read
//                 with recv(MSG_DONTWAIT), not reopened).
// The guardian is spawned after the ready line; 5 and 6 are closed then.
// The RLIMIT_NOFILE entries and the epoll_ctl entries aimed at one
// descriptor rely on this layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38;

enum class outcome {
  // {"ready":true}; the key lines are applied; withdrawing the permission
  // ends the session: exit 0, nothing on standard error, everything released.
  works,
  // The error status line naming the call, exit 1, nothing on standard
  // error, nothing injected.
  setUpFails,
  // {"ready":true}; the lines read in the first round (before any wait) are
  // applied and released again; one line on standard error naming the call,
  // exit 1.
  waitFails,
  // {"ready":true}, but the guardian cannot be started: nothing is read or
  // applied; one line on standard error naming the call, exit 1.
  guardianFails,
};

struct sandboxCase {
  const char* name;
  std::vector<std::string> launch;  // the launcher's options
  stdinKind in;
  outcome expect;
  const char* call = "";  // setUpFails, waitFails: the call the message names
  int error = 0;          // and the errno it reports
  // Runs with a handful of descriptors. The sanitizer runtime needs some of
  // its own: it probes whether memory is readable through a pipe (with none
  // left, UBSan's vptr check reports a valid object as having an invalid
  // vptr), and opens its report files and symbolizer on demand. Under a
  // sanitizer build these entries are skipped.
  bool fewDescriptors = false;
  // Refuses what the leak checker needs at exit (it clones a tracer): under a
  // sanitizer build leak checking is off for the entry.
  bool noLeakCheck = false;
};
void PrintTo(const sandboxCase& c, std::ostream* os) { *os << c.name; }

const sandboxCase cases[] = {
    // Sandboxes that refuse the newer wait call (snap confinement before
    // late 2024, older container runtimes): the session never needs it.
    {"EpollPwait2Eperm", {"--fail", "epoll_pwait2=EPERM"}, stdinKind::pipe, outcome::works},
    {"EpollPwait2Enosys", {"--fail", "epoll_pwait2=ENOSYS"}, stdinKind::pipe, outcome::works},
    // Kernels before 5.3, and sandboxes that refuse pidfd_open: the guardian
    // is still reaped after the normal end, by polling.
    {"PidfdOpenEnosys", {"--fail", "pidfd_open=ENOSYS"}, stdinKind::pipe, outcome::works},
    // Standard input that epoll refuses to watch (as for a regular file or
    // /dev/null): read as always ready, but never by a read that blocks, so
    // the withdrawal is still noticed while nothing arrives.
    {"StdinUnwatchable", {"--fail", "epoll_ctl=EPERM@2=0"}, stdinKind::socket, outcome::works},

    // Each descriptor the loop waits on, refused. Acquired before the ready
    // line, so the failure is the status line.
    {"EpollCreate1Emfile", {"--fail", "epoll_create1=EMFILE"}, stdinKind::pipe,
     outcome::setUpFails, "epoll_create1", EMFILE},
    {"SignalfdEmfile", {"--fail", "signalfd4=EMFILE"}, stdinKind::pipe, outcome::setUpFails,
     "signalfd", EMFILE},
    // RLIMIT_NOFILE: 4 leaves none for the X connection, which libxcb
    // reports as any failed connect: the reason names the limit, not the
    // display; 5 leaves no room past the X connection for the
    // guardian's page, 6 none for its lifeline (a pipe takes two); 8 none
    // for the reopened stdin, 9 none past it for the signalfd; with socket
    // input (no reopening) 9 leaves none for the epoll set.
    {"NofileFourNoConnection", {"--nofile", "4"}, stdinKind::pipe, outcome::setUpFails,
     "descriptor limit", EMFILE, true},
    {"NofileFiveNoSharedPage", {"--nofile", "5"}, stdinKind::pipe, outcome::setUpFails,
     "memfd_create", EMFILE, true},
    {"NofileSixNoLifeline", {"--nofile", "6"}, stdinKind::pipe, outcome::setUpFails, "pipe2",
     EMFILE, true},
    {"NofileEightNoPrivateStdin", {"--nofile", "8"}, stdinKind::pipe, outcome::setUpFails,
     "standard input", EMFILE, true},
    {"NofileNineNoSignalfd", {"--nofile", "9"}, stdinKind::pipe, outcome::setUpFails, "signalfd",
     EMFILE, true},
    {"NofileNineSocketNoEpoll", {"--nofile", "9"}, stdinKind::socket, outcome::setUpFails,
     "epoll_create1", EMFILE, true},
    // The reopening of stdin alone (its flags: O_RDONLY | O_NONBLOCK |
    // O_NOCTTY | O_CLOEXEC), out of descriptors, as a sanitizer build can
    // run it.
    {"PrivateStdinEmfile", {"--fail", "openat=EMFILE@2=0x80900"}, stdinKind::pipe,
     outcome::setUpFails, "standard input", EMFILE},
    // The guardian cannot be started: no memfd (kernels before 3.17), no
    // shared mapping (MAP_SHARED alone), or, after the ready line, no
    // process (posix_spawn's clone, or clone3 in a newer C library).
    // Without a guardian a kill could leave keys held, so there is no
    // session.
    {"SpawnEagain", {"--fail", "clone=EAGAIN", "--fail", "clone3=EAGAIN"}, stdinKind::pipe,
     outcome::guardianFails, "posix_spawn", EAGAIN, false, true},
    {"MemfdEnosys", {"--fail", "memfd_create=ENOSYS"}, stdinKind::pipe, outcome::setUpFails,
     "memfd_create", ENOSYS},
    {"SharedPageEnomem", {"--fail", "mmap=ENOMEM@3=0x1"}, stdinKind::pipe, outcome::setUpFails,
     "mmap", ENOMEM},
    // The registrations: standard input's (fd 0 itself for socket input),
    // the signalfd's, the X connection's and the watch's, each refused with ENOMEM. A
    // failed stdin registration must not be taken for "cannot be watched".
    {"EpollCtlStdinEnomem", {"--fail", "epoll_ctl=ENOMEM@2=0"}, stdinKind::socket,
     outcome::setUpFails, "epoll_ctl", ENOMEM},
    {"EpollCtlPrivateStdinEnomem", {"--fail", "epoll_ctl=ENOMEM@2=8"}, stdinKind::pipe,
     outcome::setUpFails, "epoll_ctl", ENOMEM},
    {"EpollCtlSignalfdEnomem", {"--fail", "epoll_ctl=ENOMEM@2=8"}, stdinKind::socket,
     outcome::setUpFails, "epoll_ctl", ENOMEM},
    {"EpollCtlDisplayEnomem", {"--fail", "epoll_ctl=ENOMEM@2=4"}, stdinKind::socket,
     outcome::setUpFails, "epoll_ctl", ENOMEM},
    {"EpollCtlWatchEnomem", {"--fail", "epoll_ctl=ENOMEM@2=3"}, stdinKind::pipe,
     outcome::setUpFails, "epoll_ctl", ENOMEM},
    // No permission watch (no inotify in the sandbox, or no watch allowed on
    // the directory): the checks at each tick and event alone notice the
    // withdrawal.
    {"InotifyEnosys", {"--fail", "inotify_init1=ENOSYS"}, stdinKind::pipe, outcome::works},
    {"InotifyEperm", {"--fail", "inotify_init1=EPERM"}, stdinKind::pipe, outcome::works},
    {"InotifyAddWatchEperm", {"--fail", "inotify_add_watch=EPERM"}, stdinKind::pipe,
     outcome::works},

    // A wait refused only once the session runs: it cannot go on, and says so.
    {"EpollWaitEperm", {"--fail", "epoll_wait=EPERM"}, stdinKind::pipe, outcome::waitFails,
     "epoll_wait", EPERM},
};

class Sandbox : public sharedDisplay, public ::testing::WithParamInterface<sandboxCase> {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

TEST_P(Sandbox, DefinedOutcomeAndNothingHeld) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the launcher knows x86_64 system call numbers only";
#endif
  const sandboxCase& c = GetParam();
  if (c.fewDescriptors && sanitized) GTEST_SKIP() << "too few descriptors for the sanitizer runtime";

  tempDir dir;
  permissionFile perm(dir);
  perm.create();
  // The launcher starts xinject only once the lines below are readable, so
  // its first read, before any wait, finds them.
  std::vector<std::string> args = c.launch;
  for (const std::string& a : {std::string("--await-input"), std::string("--"), xinjectBinary(),
                               perm.path()})
    args.push_back(a);
  environment env = baseEnvironment(server_->display(), dir.path());
  if (c.noLeakCheck && env.count("ASAN_OPTIONS")) env["ASAN_OPTIONS"] += ":detect_leaks=0";
  process proc(XINJECT_SECCOMP_LAUNCH, args, env, processOptions{.in = c.in});
  // A set-up failure may end the child before the lines are all written: what
  // counts is that none of them is applied.
  (void)proc.write(keyLine("ShiftLeft", true) + "\n" + keyLine("KeyA", true) + "\n",
                   waitLimit);

  std::optional<std::string> status = proc.statusLine();
  if (c.expect == outcome::setUpFails) {
    // The reopening of standard input names what it opened after "standard
    // input"; the other calls give the error right after their name.
    std::string prefix = "{\"error\":\"" + std::string(setupMessage) + ": " + c.call + ": ";
    std::string suffix = std::string(std::strerror(c.error)) + "\",\"ready\":false}";
    EXPECT_THAT(status, ::testing::Optional(::testing::AllOf(::testing::StartsWith(prefix),
                                                             ::testing::EndsWith(suffix))))
        << proc.err();
    EXPECT_EQ(proc.wait(), exitStatus::code(1)) << proc.err();
    EXPECT_EQ(proc.out(), *status + "\n");
    EXPECT_EQ(proc.err(), "");
    EXPECT_TRUE(obs_->nothingHeld());
    EXPECT_THAT(obs_->events(), ::testing::IsEmpty());
    return;
  }

  ASSERT_EQ(status, "{\"ready\":true}") << proc.err();
  if (c.expect == outcome::guardianFails) {
    EXPECT_EQ(proc.wait(), exitStatus::code(1)) << proc.err();
    EXPECT_EQ(proc.err(), std::string(stoppedMessage) + ": " + c.call + ": " +
                              std::strerror(c.error) + "\n");
    EXPECT_TRUE(obs_->nothingHeld());
    EXPECT_THAT(obs_->events(), ::testing::IsEmpty());
    return;
  }
  if (c.expect == outcome::works) {
    ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(shiftLeft) && obs_->keyHeld(keyA); }))
        << "the session did not inject; " << proc.err();
    EXPECT_TRUE(proc.running());
    perm.remove();
    EXPECT_EQ(proc.wait(), exitStatus::code(0)) << proc.err();
    EXPECT_EQ(proc.err(), "");
  } else {
    EXPECT_EQ(proc.wait(), exitStatus::code(1)) << proc.err();
    EXPECT_EQ(proc.err(), std::string(stoppedMessage) + ": " + c.call + ": " +
                              std::strerror(c.error) + "\n");
  }
  EXPECT_EQ(proc.out(), "{\"ready\":true}\n");
  // The session's last act is a round trip to the server, and so is this
  // query: every release it sent has been delivered before the events are
  // read below.
  EXPECT_TRUE(obs_->nothingHeld());
  std::vector<inputEvent> keys = obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE});
  for (uint8_t k : {shiftLeft, keyA}) {
    EXPECT_THAT(keys, ::testing::Contains(keyPress(k)));
    EXPECT_THAT(keys, ::testing::Contains(keyRelease(k)));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Sandbox, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
