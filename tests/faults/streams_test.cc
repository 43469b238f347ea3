// Standard error that nobody reads never holds the session up, and standard
// input of every kind is either read or refused at start.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38;

// xinject on an empty permission file, with standard streams the options
// choose (a descriptor of the test's own among them).
struct permittedSession {
  permittedSession(const std::string& display, processOptions options)
      : perm(dir),
        proc(xinjectBinary(), {created(perm)}, baseEnvironment(display, dir.path()), options) {}
  static std::string created(permissionFile& p) {
    p.create();
    return p.path();
  }
  tempDir dir;
  permissionFile perm;
  process proc;
};

// A pipe that is full and that the test never reads: any blocking write to
// it waits for ever. The write end the child gets is left blocking (its
// O_NONBLOCK would be the child's too).
struct fullPipe {
  int readEnd = -1, writeEnd = -1;
  fullPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw setupError("pipe2");
    readEnd = fds[0];
    writeEnd = fds[1];
    ::fcntl(writeEnd, F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'f');
    while (::write(writeEnd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(writeEnd, "f", 1) > 0) {
    }
    ::fcntl(writeEnd, F_SETFL, 0);
  }
  ~fullPipe() {
    ::close(writeEnd);
    ::close(readEnd);
  }
};

// ---------------------------------------------------------------------------
// Standard error

struct blockedStderrCase {
  const char* name;
  stdinKind in;
  // Makes the session write its error line and end.
  std::function<void(process&)> end;
};
void PrintTo(const blockedStderrCase& c, std::ostream* os) { *os << c.name; }

const blockedStderrCase blockedStderrCases[] = {
    {"LineTooLong", stdinKind::pipe,
     [](process& p) { ASSERT_TRUE(p.write(std::string(4096, 'x') + "\n", waitLimit)); }},
    {"ReadError", stdinKind::socket, [](process& p) { p.resetStdin(); }},
};

class BlockedStderr : public sharedDisplay,
                      public ::testing::WithParamInterface<blockedStderrCase> {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

// Holding a key and a button, the session meets an error to report on a
// standard error that can take nothing: it releases both and ends with
// status 0 all the same.
TEST_P(BlockedStderr, ReleasesAndEnds) {
  fullPipe err;
  permittedSession r(server_->display(), {.in = GetParam().in, .stderrTo = err.writeEnd});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  ASSERT_TRUE(r.proc.writeLine(keyLine("ShiftLeft", true), waitLimit));
  ASSERT_TRUE(r.proc.writeLine(buttonLine(0, true), waitLimit));
  ASSERT_TRUE(barrier(r.proc, *obs_, waitLimit, barrierWrite::withTimeout));
  ASSERT_TRUE(obs_->keyHeld(shiftLeft));

  GetParam().end(r.proc);
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs_->nothingHeld());
}

INSTANTIATE_TEST_SUITE_P(Faults, BlockedStderr, ::testing::ValuesIn(blockedStderrCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The display lost mid-session with standard error full: the session still
// serves the withdrawal that follows.
TEST(BlockedStderrDisplayLost, WithdrawalStillEndsTheSession) {
  xvfb server;
  fullPipe err;
  permittedSession r(server.display(), {.stderrTo = err.writeEnd});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  server.kill();
  // Something to send, so the loss is met at once.
  (void)r.proc.writeLine(moveLine(10, 10), waitLimit);
  // Time for the session to meet the loss and try its line (nothing to
  // observe on a standard error that takes nothing).
  std::this_thread::sleep_for(ms(300));
  r.perm.remove();
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
}

// ---------------------------------------------------------------------------
// Standard output

// What the kernel says the process is waiting in (/proc/PID/wchan).
std::string waitingIn(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string what;
  std::getline(in, what);
  return what;
}

// Whether the process blocks signo (/proc/PID/status, SigBlk).
bool blocks(pid_t pid, int signo) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
  return false;
}

class FullStdout : public sharedDisplay {};

// Standard output full and never read: the ready line waits for room. A
// shutdown signal ends the run there (status 1: it never started) instead
// of leaving it blocked in the write.
TEST_F(FullStdout, ShutdownSignalEndsTheWaitingRun) {
  fullPipe out;
  permittedSession r(server_->display(), {.stdoutTo = out.writeEnd});
  // Waiting with the shutdown signals blocked, as they are from just before
  // the ready line on: the connect's own poll comes before that.
  EXPECT_TRUE(obs_->waitFor([&] {
    std::string w = waitingIn(r.proc.pid());
    return (w.find("poll") != std::string::npos || w.find("pipe_write") != std::string::npos) &&
           blocks(r.proc.pid(), SIGTERM);
  })) << waitingIn(r.proc.pid());
  r.proc.sendSignal(SIGTERM);
  EXPECT_EQ(r.proc.wait(), exitStatus::code(1));
  EXPECT_TRUE(obs_->nothingHeld());
}

// ---------------------------------------------------------------------------
// Standard input: a pseudo-terminal

// A pseudo-terminal pair; the child gets the master or the slave as its
// standard input, the test writes to the other side.
struct ptyPair {
  int master = -1, slave = -1;
  ptyPair() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw setupError("posix_openpt");
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw setupError("open pty slave");
  }
  ~ptyPair() {
    ::close(master);
    ::close(slave);
  }
};

class PtyStdin : public sharedDisplay {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

// The master side as standard input: reopening it would make a new terminal
// pair and lose what is written to this one, so the session refuses it at
// start.
TEST_F(PtyStdin, MasterIsRefusedAtStart) {
  ptyPair pty;
  permittedSession r(server_->display(), {.stdinFrom = pty.master});
  std::string line = keyLine("KeyA", true) + "\n";
  ASSERT_EQ(::write(pty.slave, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::optional<std::string> status = r.proc.statusLine();
  EXPECT_THAT(status, ::testing::Optional(::testing::AllOf(
                          ::testing::StartsWith("{\"error\":\"" + std::string(setupMessage) + ": "),
                          ::testing::EndsWith("\",\"ready\":false}"))));
  EXPECT_EQ(r.proc.wait(), exitStatus::code(1));
  EXPECT_FALSE(obs_->keyHeld(keyA));
  EXPECT_EQ(r.proc.err(), "");
}

// The slave side, a terminal, is read as any other input.
TEST_F(PtyStdin, SlaveIsRead) {
  ptyPair pty;
  permittedSession r(server_->display(), {.stdinFrom = pty.slave});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  std::string line = keyLine("KeyA", true) + "\n";
  ASSERT_EQ(::write(pty.master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));
  r.perm.remove();
  EXPECT_EQ(r.proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs_->nothingHeld());
}

// ---------------------------------------------------------------------------
// Standard input: another user's pipe

// An application that makes the pipe and drops its privileges before it
// starts xinject: the pipe is the root parent's, and reopening it is
// refused to uid 65534. The session reads it all the same, without ever
// blocking in a read (it notices a withdrawal while nothing arrives) and
// without touching the flags the parent shares with it.
// Kernels before 5.x take RWF_NOWAIT on a pipe as unsupported (EOPNOTSUPP),
// and a sandbox may refuse the call: such a pipe is then read no further than
// it holds, which never blocks either.
struct otherUsersCase {
  const char* name;
  std::vector<std::string> launch;  // the seccomp launcher's options; none: run directly
};
class OtherUsersStdin : public PtyStdin, public ::testing::WithParamInterface<otherUsersCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting xinject as another user needs root";
#if !defined(__x86_64__)
    if (!GetParam().launch.empty()) GTEST_SKIP() << "the launcher knows x86_64 system calls only";
#endif
    PtyStdin::SetUp();
    ASSERT_EQ(::chown(dir_.path().c_str(), nobody, nobody), 0);
    perm_.create();
  }
  // xinject as uid 65534, on a pipe that this (root) process made, under the
  // case's launcher if it has one.
  process startAsNobody(processOptions options) {
    std::vector<std::string> args = {"--reuid=" + std::to_string(nobody),
                                     "--regid=" + std::to_string(nobody), "--clear-groups", "--",
                                     xinjectBinary(), perm_.path()};
    std::string program = "/usr/bin/setpriv";
    if (!GetParam().launch.empty()) {
      std::vector<std::string> launched = GetParam().launch;
      launched.push_back("--");
      launched.push_back(program);
      launched.insert(launched.end(), args.begin(), args.end());
      args = std::move(launched);
      program = XINJECT_SECCOMP_LAUNCH;
    }
    options.writeTimeout = waitLimit;
    environment env = baseEnvironment(server_->display(), dir_.path());
    // A sanitizer's reports go where the test process's go, which uid 65534
    // may not write to (under /root in CI): to standard error instead, where
    // the checks below that it stays empty see them.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (auto it = env.find(name); it != env.end()) it->second += ":log_path=stderr";
    return process(program, args, env, options);
  }
  static constexpr uid_t nobody = 65534;
  tempDir dir_;
  permissionFile perm_{dir_};
};

TEST_P(OtherUsersStdin, PipeIsRead) {
  process proc = startAsNobody({.keepStdinReadEnd = true});
  ASSERT_EQ(proc.statusLine(), "{\"ready\":true}") << proc.err();
  ASSERT_TRUE(proc.writeLine(keyLine("KeyA", true)));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));
  EXPECT_EQ(::fcntl(proc.stdinReadEnd(), F_GETFL) & O_NONBLOCK, 0);
  // Nothing arrives: a withdrawal is still noticed, so no read waits.
  perm_.remove();
  EXPECT_EQ(proc.wait(), exitStatus::code(0)) << proc.err();
  EXPECT_EQ(proc.err(), "");
  EXPECT_TRUE(obs_->nothingHeld());
}

// The end of such input ends the session, after the lines before it.
TEST_P(OtherUsersStdin, EndOfPipeEndsTheSession) {
  process proc = startAsNobody({});
  ASSERT_EQ(proc.statusLine(), "{\"ready\":true}") << proc.err();
  constexpr uint8_t keyB = 56;
  ASSERT_TRUE(proc.writeLine(keyLine("KeyA", true)));
  ASSERT_TRUE(proc.writeLine(keyLine("KeyA", false)));
  ASSERT_TRUE(proc.writeLine(keyLine("KeyB", true)));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyB); }));
  proc.closeStdin();
  EXPECT_EQ(proc.wait(), exitStatus::code(0)) << proc.err();
  EXPECT_EQ(proc.err(), "");
  EXPECT_TRUE(obs_->nothingHeld());
}

INSTANTIATE_TEST_SUITE_P(Reads, OtherUsersStdin,
                         ::testing::Values(otherUsersCase{"RwfNowait", {}},
                                           otherUsersCase{"RwfNowaitUnsupported",
                                                          {"--fail", "preadv2=EOPNOTSUPP"}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
