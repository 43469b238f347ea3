// A session under a hostile display: the server dies, another client grabs
// the server, the server floods every client with MappingNotify events.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t keyA = 38;

// ---------------------------------------------------------------------------
// The display connection is lost in the middle of a session: the session
// goes on until one of its own ends and exits 0; no crash, no SIGPIPE.

struct lostCase {
  const char* name;
  std::function<void(session&)> end;
};
void PrintTo(const lostCase& c, std::ostream* os) { *os << c.name; }

class DisplayLost : public ::testing::TestWithParam<lostCase> {};

TEST_P(DisplayLost, SessionGoesOnAndExitsZero) {
  xvfb server;
  auto obs = std::make_unique<observer>(server.display());
  session s(server);
  ASSERT_TRUE(s.ready()) << s.status.value_or("(no status line)");
  for (const auto& l : {keyLine("ShiftLeft", true), keyLine("KeyA", true), buttonLine(3, true)})
    s.proc.writeLine(l);
  ASSERT_TRUE(obs->waitFor([&] { return obs->keyHeld(keyA) && obs->buttonHeld(8); }));
  obs.reset();
  server.kill();

  // Every kind of operation against the dead connection, then some ticks.
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(moveLine(i, i));
    lines.push_back(keyLine("KeyB", i % 2 == 0));
    lines.push_back(buttonLine(i % 5, i % 2 == 0));
    lines.push_back(wheelLine(-45, 90));
  }
  lines.push_back(releaseLine());
  for (const auto& l : lines) ASSERT_TRUE(s.proc.writeLine(l)) << "session died early: " << s.proc.err();
  std::this_thread::sleep_for(ms(100));
  ASSERT_TRUE(s.proc.running()) << "the session ended on its own after the display went away";

  GetParam().end(s);
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_EQ(s.proc.out(), "{\"ready\":true}\n");
}

const lostCase lostCases[] = {
    {"EndOfInput", [](session& s) { s.proc.closeStdin(); }},
    {"Sigterm", [](session& s) { s.proc.sendSignal(SIGTERM); }},
    {"PermissionDeleted", [](session& s) { s.perm.remove(); }},
};
INSTANTIATE_TEST_SUITE_P(Then, DisplayLost, ::testing::ValuesIn(lostCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The display goes away while a session sits idle with input held.
TEST(DisplayLostIdle, ExitsZeroAtEndOfInput) {
  xvfb server;
  session s(server);
  ASSERT_TRUE(s.ready());
  s.proc.writeLine(keyLine("ControlLeft", true));
  {
    observer obs(server.display());
    ASSERT_TRUE(obs.waitFor([&] { return obs.keyHeld(37); }));
  }
  server.kill();
  std::this_thread::sleep_for(ms(100));
  ASSERT_TRUE(s.proc.running());
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
}

// ---------------------------------------------------------------------------
// Another client holds a server grab: our requests are still processed, so
// input arrives, and the teardown's round trip does not stall.

TEST(ServerGrab, InputStillArrivesAndSessionEnds) {
  xvfb server;
  observer obs(server.display());
  obs.resetInput();
  session s(server);
  ASSERT_TRUE(s.ready());
  // Once this motion is seen, everything xinject sent at start-up has been
  // processed.
  ASSERT_TRUE(barrier(s.proc, obs));

  observer grabber(server.display(), {.cookieHex = "", .recordEvents = false});
  xcb_grab_server(grabber.connection());
  std::free(xcb_get_input_focus_reply(grabber.connection(),
                                      xcb_get_input_focus(grabber.connection()), nullptr));

  s.proc.writeLine(moveLine(321, 234));
  s.proc.writeLine(keyLine("KeyA", true));
  s.proc.writeLine(buttonLine(3, true));
  // Only the grabbing client is served now, so it does the looking.
  EXPECT_TRUE(grabber.waitFor([&] {
    return grabber.pointer() == observer::point{321, 234} && grabber.keyHeld(keyA) &&
           grabber.buttonHeld(8);
  })) << "injected input did not arrive during the grab";

  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << "the session stalled under the grab";
  EXPECT_TRUE(grabber.nothingHeld());
  xcb_ungrab_server(grabber.connection());
  xcb_flush(grabber.connection());
}

// What the test above guards against: an ordinary client's requests wait
// until the grab ends.
TEST(ServerGrab, StallsAnOrdinaryClient) {
  xvfb server;
  observer grabber(server.display(), {.cookieHex = "", .recordEvents = false});
  grabber.resetInput(100, 100);
  xcb_connection_t* c = connectDisplay(server.display());
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_get_extension_data(c, &xcb_test_id);  // its lookup would wait for the grab
  xcb_grab_server(grabber.connection());
  std::free(xcb_get_input_focus_reply(grabber.connection(),
                                      xcb_get_input_focus(grabber.connection()), nullptr));
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, 0, root, 321, 234, 0);
  xcb_flush(c);
  EXPECT_FALSE(grabber.waitFor([&] { return grabber.pointer() == observer::point{321, 234}; },
                               ms(300)));
  xcb_ungrab_server(grabber.connection());
  xcb_flush(grabber.connection());
  EXPECT_TRUE(grabber.waitFor([&] { return grabber.pointer() == observer::point{321, 234}; }));
  xcb_disconnect(c);
}

// ---------------------------------------------------------------------------
// Keyboard mapping changes send MappingNotify to every client. The session
// must read and drop them, idle or busy, and keep working.

void xmodmapLoop(const std::string& display, const std::string& home, int rounds,
                 std::atomic<int>* failures) {
  environment env = baseEnvironment(display, home);
  for (int i = 0; i < rounds; ++i) {
    std::string expr = i % 2 == 0 ? "keycode 200 = a" : "keycode 200 = b";
    if (!(run({"/usr/bin/xmodmap", "-e", expr}, env) == exitStatus::code(0))) ++*failures;
  }
}

TEST(MappingFlood, XmodmapWhileIdleAndWhileInjecting) {
  xvfb server;
  observer obs(server.display());
  obs.resetInput();
  session s(server);
  ASSERT_TRUE(s.ready());
  std::atomic<int> failures{0};

  xmodmapLoop(server.display(), s.dir.path(), 30, &failures);
  ASSERT_TRUE(barrier(s.proc, obs)) << "no input after an idle flood";

  std::thread flood(xmodmapLoop, server.display(), s.dir.path(), 30, &failures);
  for (int i = 0; i < 300; ++i) {
    s.proc.writeLine(moveLine(400 + i % 50, 300));
    s.proc.writeLine(keyLine("KeyA", i % 2 == 0));
    if (i % 20 == 0) obs.events();  // the observer keeps reading too
    std::this_thread::sleep_for(ms(1));
  }
  flood.join();
  EXPECT_EQ(failures.load(), 0) << "xmodmap failed";

  // The burst's last events may still be on their way to the observer.
  ASSERT_TRUE(barrier(s.proc, obs)) << "no input after a busy flood";
  obs.clearEvents();
  s.proc.writeLine(keyLine("KeyA", true));
  s.proc.writeLine(keyLine("KeyA", false));
  EXPECT_TRUE(barrier(s.proc, obs));
  EXPECT_EQ(obs.eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE}),
            (std::vector<inputEvent>{keyPress(keyA), keyRelease(keyA)}));
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0));
  EXPECT_TRUE(obs.nothingHeld());
}

// Changes the mapping of keycode 200 count times as fast as the server takes
// it, reading (and dropping) what comes back to this connection and to obs.
void changeMappings(const std::string& display, observer& obs, int count) {
  xcb_connection_t* c = connectDisplay(display);
  auto* r = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, 200, 1), nullptr);
  ASSERT_NE(r, nullptr);
  uint8_t perKey = r->keysyms_per_keycode;
  std::free(r);
  std::vector<xcb_keysym_t> a(perKey, 'a'), b(perKey, 'b');
  for (int i = 0; i < count; ++i) {
    xcb_change_keyboard_mapping(c, 1, 200, perKey, (i % 2 ? b : a).data());
    if (i % 1000 == 999) {
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
      obs.events();
    }
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  obs.events();
}

// 200000 MappingNotify events are 6.4 MB. A client that does not read them
// makes the server buffer them; one that reads but keeps them grows itself.
constexpr int floodCount = 200000;
constexpr long growthLimitKiB = 2048;

TEST(MappingFlood, ServerBuffersForAClientThatDoesNotRead) {
  // Shows that the measurement below can see the fault it guards against.
  xvfb server;
  observer obs(server.display());
  xcb_connection_t* deaf = connectDisplay(server.display());
  long before = residentKiB(server.pid());
  changeMappings(server.display(), obs, floodCount);
  long after = residentKiB(server.pid());
  EXPECT_GT(after - before, growthLimitKiB) << "before " << before << " KiB, after " << after;
  xcb_disconnect(deaf);
}

TEST(MappingFlood, SessionReadsAndDropsTheEvents) {
  xvfb server;
  observer obs(server.display());
  obs.resetInput();
  // Under AddressSanitizer freed memory waits in a quarantine, which would
  // look like kept events; without a quarantine the figure means the same as
  // in a plain build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan ? asan : "") +
                            ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  session s(server, {{"ASAN_OPTIONS", asanOptions}});
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(barrier(s.proc, obs));
  long serverBefore = residentKiB(server.pid());
  long selfBefore = residentKiB(s.proc.pid());

  // Idle, then busy.
  changeMappings(server.display(), obs, floodCount);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && s.proc.writeLine(moveLine(500 + i % 100, 400)); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  changeMappings(server.display(), obs, floodCount);
  stop = true;
  writer.join();
  ASSERT_TRUE(barrier(s.proc, obs)) << "no input after the flood";

  long serverAfter = residentKiB(server.pid());
  long selfAfter = residentKiB(s.proc.pid());
  EXPECT_LT(serverAfter - serverBefore, growthLimitKiB)
      << "the server buffered events for the session: " << serverBefore << " -> " << serverAfter
      << " KiB";
  EXPECT_LT(selfAfter - selfBefore, growthLimitKiB)
      << "the session kept the events: " << selfBefore << " -> " << selfAfter << " KiB";
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0));
}

}  // namespace
