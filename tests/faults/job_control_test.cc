// Job control: the stop signals stop a session only after it has let go of
// everything it holds; continued, it goes on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, keyA = 38;

class StopSignals : public sharedDisplay {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

// The state letter of /proc/PID/stat: 'T' for stopped.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return '?';
  return all[close + 2];
}

// A stop signal, sent to the process group as a terminal sends it: what the
// session holds is released before it stops; continued, it goes on with
// nothing held and takes new input.
struct stopCase {
  const char* name;
  int sig;
};
void PrintTo(const stopCase& c, std::ostream* os) { *os << c.name; }
const stopCase stopCases[] = {{"Sigtstp", SIGTSTP}, {"Sigttin", SIGTTIN}, {"Sigttou", SIGTTOU}};

class Stop : public sharedDisplay, public ::testing::WithParamInterface<stopCase> {
 protected:
  void SetUp() override { obs_->resetInput(); }
};

TEST_P(Stop, ReleasesThenStopsAndGoesOnWhenContinued) {
  session s(*server_, {}, processOptions{.ownProcessGroup = true});
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(s.proc.writeLine(buttonLine(0, true)));
  ASSERT_TRUE(barrier(s.proc, *obs_));
  ASSERT_TRUE(obs_->keyHeld(shiftLeft));

  ASSERT_EQ(::kill(-s.proc.pid(), GetParam().sig), 0);
  EXPECT_TRUE(obs_->waitFor([&] { return stateOf(s.proc.pid()) == 'T'; }))
      << "state " << stateOf(s.proc.pid());
  // Sent before the stop; the server may serve the observer first.
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));

  ASSERT_EQ(::kill(-s.proc.pid(), SIGCONT), 0);
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));
  // The release sent before the stop was not undone by the continuation.
  EXPECT_FALSE(obs_->keyHeld(shiftLeft));
  s.perm.remove();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_EQ(s.proc.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, Stop, ::testing::ValuesIn(stopCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Withdrawn while stopped, with a press already waiting on its input: once
// continued, the session ends without applying it.
TEST_F(StopSignals, WithdrawnWhileStoppedEndsWhenContinued) {
  session s(*server_, {}, processOptions{.ownProcessGroup = true});
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(barrier(s.proc, *obs_));
  ASSERT_EQ(::kill(-s.proc.pid(), SIGTSTP), 0);
  ASSERT_TRUE(obs_->waitFor([&] { return stateOf(s.proc.pid()) == 'T'; }));
  s.perm.remove();
  ASSERT_TRUE(s.proc.writeLine(keyLine("KeyA", true)));
  ASSERT_EQ(::kill(-s.proc.pid(), SIGCONT), 0);
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
  EXPECT_THAT(obs_->eventsOf({XCB_KEY_PRESS}), ::testing::IsEmpty());
}


// A job of an interactive shell, played by a child of the test: it leads a
// session of its own with a pseudo-terminal as its controlling terminal, and
// starts xinject in a process group of its own (a background job) reading
// that terminal. On the test's word it brings xinject to the foreground and
// continues it ('f'), or takes the foreground back ('b'), and says when done.
class terminalJob {
 public:
  terminalJob(const std::string& permission, const environment& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
      throw setupError("posix_openpt");
    std::string slave = ::ptsname(master_);
    int report[2], orders[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(orders, O_CLOEXEC) != 0)
      throw setupError("pipe2");
    // Everything the child needs, made before the fork.
    std::string program = xinjectBinary();
    std::vector<std::string> envText;
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> argv = {program.data(), const_cast<char*>(permission.c_str()), nullptr};
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    leader_ = ::fork();
    if (leader_ < 0) throw setupError("fork");
    if (leader_ == 0) {
      ::close(report[0]);
      ::close(orders[1]);
      ::close(master_);
      ::setsid();
      int tty = ::open(slave.c_str(), O_RDWR);  // the controlling terminal
      int null = ::open("/dev/null", O_WRONLY);
      ::signal(SIGTTOU, SIG_IGN);  // to change the foreground from the background
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, tty, 0);
      posix_spawn_file_actions_adddup2(&fa, null, 1);
      posix_spawn_file_actions_adddup2(&fa, null, 2);
      posix_spawnattr_t attr;
      posix_spawnattr_init(&attr);
      posix_spawnattr_setpgroup(&attr, 0);
      sigset_t none, defaults;
      sigemptyset(&none);
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGTTOU);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &defaults);
      posix_spawnattr_setflags(&attr,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      pid_t job = -1;
      if (tty < 0 || ::posix_spawn(&job, argv[0], &fa, &attr, argv.data(), envp.data()) != 0)
        ::_exit(120);
      if (::write(report[1], &job, sizeof job) != sizeof job) ::_exit(121);
      for (char order; ::read(orders[0], &order, 1) == 1;) {
        if (order == 'f') {
          ::tcsetpgrp(tty, job);
          ::kill(-job, SIGCONT);
        } else {
          ::tcsetpgrp(tty, ::getpgrp());
        }
        if (::write(report[1], &order, 1) != 1) ::_exit(122);  // done
      }
      int status = 0;
      ::waitpid(job, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(report[1]);
    ::close(orders[0]);
    orders_ = orders[1];
    report_ = report[0];
    if (::read(report_, &job_, sizeof job_) != sizeof job_) job_ = -1;
  }
  ~terminalJob() {
    if (job_ > 0) ::kill(-job_, SIGKILL);
    ::close(orders_);
    if (leader_ > 0) ::waitpid(leader_, nullptr, 0);
    ::close(master_);
    ::close(report_);
  }
  pid_t job() const { return job_; }
  // Returns once the leader has carried the order out.
  void order(char o) {
    ASSERT_EQ(::write(orders_, &o, 1), 1);
    char done = 0;
    ASSERT_EQ(::read(report_, &done, 1), 1);
  }
  void type(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The exit status of xinject, as the leader passes it on.
  int wait() {
    ::close(orders_);
    orders_ = -1;
    int status = 0;
    ::waitpid(leader_, &status, 0);
    leader_ = -1;
    job_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int master_ = -1, orders_ = -1, report_ = -1;
  pid_t leader_ = -1, job_ = -1;
};

// A background job reading its terminal is stopped as SIGTTIN would stop it,
// once it has released what it holds; in the foreground it reads on.
TEST_F(StopSignals, BackgroundTerminalReadStopsAfterTheRelease) {
  constexpr uint8_t keyB = 56;
  tempDir dir;
  permissionFile perm(dir);
  perm.create();
  terminalJob job(perm.path(), baseEnvironment(server_->display(), dir.path()));
  ASSERT_GT(job.job(), 0);
  // Started in the background: its first read stops it.
  ASSERT_TRUE(obs_->waitFor([&] { return stateOf(job.job()) == 'T'; })) << stateOf(job.job());

  job.order('f');
  job.type(keyLine("KeyA", true));
  ASSERT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyA); }));

  // Back in the background, with a key held: the next read stops it, after
  // the release, and the line it could not read waits.
  job.order('b');
  job.type(keyLine("KeyB", true));
  EXPECT_TRUE(obs_->waitFor([&] { return stateOf(job.job()) == 'T'; })) << stateOf(job.job());
  // Sent before the stop; the server may serve the observer first.
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->nothingHeld(); }));

  job.order('f');
  EXPECT_TRUE(obs_->waitFor([&] { return obs_->keyHeld(keyB); }));
  EXPECT_FALSE(obs_->keyHeld(keyA));
  perm.remove();
  EXPECT_EQ(job.wait(), 0);
  EXPECT_TRUE(obs_->nothingHeld());
}

}  // namespace
