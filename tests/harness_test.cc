// Checks that the harness itself sees what it claims to see, using the
// observer's own XTEST requests as the input source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "harness.h"

using namespace harness;

TEST(Harness, ObserverSeesInputFromAnotherClient) {
  xvfb server;
  observer obs(server.display());
  observer::point start{100, 100};
  obs.resetInput(start.x, start.y);
  EXPECT_EQ(obs.pointer(), start);

  xcb_connection_t* c = connectDisplay(server.display());
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, 0, root, 300, 200, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 9, 0, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_PRESS, 50, 0, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  EXPECT_TRUE(obs.waitFor([&] { return obs.buttonHeld(9) && obs.keyHeld(50); }));
  EXPECT_EQ(obs.pointer(), (observer::point{300, 200}));
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 9, 0, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_KEY_RELEASE, 50, 0, XCB_NONE, 0, 0, 0);
  xcb_flush(c);
  EXPECT_TRUE(obs.waitForEvent(keyRelease(50)));
  EXPECT_EQ(obs.events(), (std::vector<inputEvent>{motion(300, 200), buttonPress(9), keyPress(50),
                                                   buttonRelease(9), keyRelease(50)}));
  EXPECT_TRUE(obs.nothingHeld());
  xcb_disconnect(c);
}

TEST(Harness, ProcessPipesStatusAndSignals) {
  tempDir dir;
  environment env = baseEnvironment("", dir.path());
  process cat("/bin/sh", {"-c", "echo first; read l; echo \"got $l\" >&2; exit 3"}, env);
  EXPECT_EQ(cat.statusLine(), "first");
  EXPECT_TRUE(cat.writeLine("hello"));
  EXPECT_EQ(cat.wait(), exitStatus::code(3));
  EXPECT_EQ(cat.err(), "got hello\n");
  EXPECT_FALSE(cat.writeLine("gone"));  // EPIPE, not SIGPIPE

  process sleeper("/bin/sleep", {"30"}, env);
  sleeper.sendSignal(SIGTERM);
  EXPECT_EQ(sleeper.wait(), exitStatus::signal(SIGTERM));

  process stuck("/bin/sleep", {"30"}, env);
  EXPECT_EQ(stuck.wait(ms(100)).kind, exitStatus::timedOut);

  process reader("/bin/true", {}, env, {.keepStdinReadEnd = true});
  reader.writeLine("left alone");
  EXPECT_EQ(reader.wait(), exitStatus::code(0));
  EXPECT_EQ(reader.unreadStdin(), "left alone\n");

  // A child that never reads: with writeTimeout the plain write gives up
  // once the pipe is full instead of blocking the test.
  process deaf("/bin/sleep", {"30"}, env, {.writeTimeout = ms(200)});
  EXPECT_FALSE(deaf.write(std::string(1 << 20, 'x')));
  EXPECT_TRUE(deaf.running());
}

TEST(Harness, PermissionFileStates) {
  tempDir dir;
  permissionFile perm(dir);
  struct stat st;
  perm.create();
  ASSERT_EQ(lstat(perm.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  perm.writeByte();
  ASSERT_EQ(lstat(perm.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
  perm.replaceBySymlink();
  ASSERT_EQ(lstat(perm.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  perm.makeDirectory();
  ASSERT_EQ(lstat(perm.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  perm.remove();
  EXPECT_NE(lstat(perm.path().c_str(), &st), 0);
}

// The standard inputs that never become readable: the child's descriptor 0 is
// a pipe or a socket, a read of it fails at once instead of waiting, and the
// test has nothing to write into.
TEST(Harness, NeverReadyStandardInputs) {
  tempDir dir;
  environment env = baseEnvironment("", dir.path());
  const struct {
    stdinKind in;
    const char* kind;
  } cases[] = {{stdinKind::pipeWriteEnd, "pipe:"}, {stdinKind::listeningSocket, "socket:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    process p("/bin/sh", {"-c", "readlink /proc/self/fd/0; head -c1 >/dev/null; echo $?"}, env,
              {.in = c.in});
    EXPECT_EQ(p.wait(), exitStatus::code(0));
    EXPECT_THAT(p.out(), ::testing::StartsWith(c.kind));
    EXPECT_THAT(p.out(), ::testing::EndsWith("\n1\n"));
    EXPECT_FALSE(p.write("x"));
  }
}

// A test that goes on with a killed server's display must reach nobody:
// another test's server, started meanwhile, must not get that number.
TEST(Harness, AKilledServersNumberIsNotTakenByTheNext) {
  xvfb killed;
  int number = killed.number();
  killed.kill();
  xvfb next;
  EXPECT_NE(next.number(), number);
  EXPECT_THROW(connectDisplay(killed.display()), setupError);
}
