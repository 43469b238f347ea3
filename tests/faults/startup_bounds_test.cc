// Start-up always ends with its status line, whatever the environment hands
// it: an authority file that is no file (a device, a FIFO nobody writes, a
// directory) or a huge one, and an X server that accepts the connection and
// never completes its set-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "harness.h"
#include "hop.h"
#include "messages.h"

using namespace harness;

namespace {

// Longer than any bound of xinject's own, so that a missing line means no
// bound, not a slow machine.
constexpr ms statusWait{15000};

// xinject on a fresh permission file, its address space limited (where no
// sanitizer needs room of its own) so that unbounded reading ends in a
// failed allocation rather than in the machine's memory.
struct boundedRun {
  boundedRun(const std::string& display, environment extra)
      : perm(dir), proc(program(), args(), env(display, std::move(extra))) {}

  static std::string program() { return sanitized ? xinjectBinary() : "/usr/bin/prlimit"; }
  std::vector<std::string> args() {
    perm.create();
    if (sanitized) return {perm.path()};
    return {"--as=1000000000", "--", xinjectBinary(), perm.path()};
  }
  environment env(const std::string& display, environment extra) {
    environment e = baseEnvironment(display, dir.path());
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  tempDir dir;
  permissionFile perm;
  process proc;
};

struct oddAuthority {
  const char* name;
  // Makes the thing XAUTHORITY names, in dir; returns its path.
  std::string (*make)(const tempDir& dir);
};
void PrintTo(const oddAuthority& c, std::ostream* os) { *os << c.name; }

const oddAuthority oddAuthorities[] = {
    {"DevZero", [](const tempDir&) { return std::string("/dev/zero"); }},
    {"FifoWithoutWriter",
     [](const tempDir& dir) {
       std::string p = dir.file("fifo");
       if (::mkfifo(p.c_str(), 0600) != 0) throw setupError("mkfifo");
       return p;
     }},
    {"Directory",
     [](const tempDir& dir) {
       std::string p = dir.file("auth.d");
       if (::mkdir(p.c_str(), 0700) != 0) throw setupError("mkdir");
       return p;
     }},
    // 4 GiB of zeros without the disk space: every 10 zero bytes read as an
    // empty entry.
    {"HugeFile",
     [](const tempDir& dir) {
       std::string p = dir.write("huge", "");
       if (::truncate(p.c_str(), off_t{4} << 30) != 0) throw setupError("truncate");
       return p;
     }},
};

class OddAuthority : public sharedDisplay, public ::testing::WithParamInterface<oddAuthority> {};

// None of them is an authority file: the connection is tried without
// authorization, which this server (started without -auth) takes.
TEST_P(OddAuthority, IsNoAuthorityFile) {
  tempDir place;
  boundedRun r(server_->display(), {{"XAUTHORITY", GetParam().make(place)}});
  EXPECT_EQ(r.proc.statusLine(statusWait), "{\"ready\":true}") << r.proc.err();
  ASSERT_TRUE(r.proc.writeLine(keyLine("KeyA", true)));
  ASSERT_TRUE(r.proc.writeLine(keyLine("KeyA", false)));
  r.proc.closeStdin();
  EXPECT_EQ(r.proc.wait(statusWait), exitStatus::code(0)) << r.proc.err();
  EXPECT_TRUE(obs_->nothingHeld());
}

INSTANTIATE_TEST_SUITE_P(Faults, OddAuthority, ::testing::ValuesIn(oddAuthorities),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

const std::string displayFailure = "{\"error\":\"" + std::string(displayMessage) + ": ";

// A TCP port that accepts and never answers.
TEST(SilentServer, SilentListenerGivesTheDisplayFailure) {
  faults::silentListener silent;
  boundedRun r(silent.display(), {});
  std::optional<std::string> status = r.proc.statusLine(statusWait);
  EXPECT_THAT(status, ::testing::Optional(::testing::AllOf(::testing::StartsWith(displayFailure),
                                                           ::testing::EndsWith("\"ready\":false}"))));
  EXPECT_EQ(r.proc.wait(statusWait), exitStatus::code(1));
  std::cout << status.value_or("(no status line)") << "\n";
}

// A server that stopped: its listening socket still queues connections.
TEST(SilentServer, StoppedServerGivesTheDisplayFailure) {
  xvfb server;
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  boundedRun r(server.display(), {});
  std::optional<std::string> status = r.proc.statusLine(statusWait);
  EXPECT_EQ(r.proc.wait(statusWait), exitStatus::code(1));
  ::kill(server.pid(), SIGCONT);
  EXPECT_THAT(status, ::testing::Optional(::testing::AllOf(::testing::StartsWith(displayFailure),
                                                           ::testing::EndsWith("\"ready\":false}"))));
}

}  // namespace
