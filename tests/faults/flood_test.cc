// Floods from both sides: the server sending a stream of events the session
// never asked for (every keyboard mapping change reaches every client as a
// MappingNotify), and a hundred thousand event lines through one session.
// The session must keep working, its peak memory (VmHWM) must stay bounded,
// and the server must not be left buffering the events for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// The session's peak memory bounds below are not checked under
// AddressSanitizer (harness::sanitized): freed memory sits in quarantine and
// the shadow memory grows with use, so peak memory says nothing about the
// program there. The runs still happen.

// Changes the mapping of the highest keycode back and forth, count times, from
// a connection of its own; each change makes the server send a MappingNotify
// to every client. Reads its own copies as it goes, and returns once the
// server has processed every change.
void changeMappings(const std::string& display, int count, const std::function<void()>& every = {}) {
  xcb_connection_t* c = connectDisplay(display);
  xcb_keycode_t last = xcb_get_setup(c)->max_keycode;
  const xcb_keysym_t syms[2][2] = {{0x61, 0x41}, {0x62, 0x42}};  // a A, b B
  for (int i = 0; i < count; ++i) {
    xcb_change_keyboard_mapping(c, 1, last, 2, syms[i % 2]);
    if (i % 200 == 199) {
      // A round trip now and then keeps the flood in step with the server.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
      if (every) every();
    }
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Key presses and releases with moves between them, and the events they
// make.
struct traffic {
  std::string lines;
  std::vector<inputEvent> keys;
};
traffic keyTraffic(int pairs) {
  traffic t;
  for (int i = 0; i < pairs; ++i) {
    t.lines += keyLine("KeyD", true) + "\n" + moveLine(200 + i % 500, 300) + "\n" +
               keyLine("KeyD", false) + "\n";
    t.keys.push_back(keyPress(40));
    t.keys.push_back(keyRelease(40));
  }
  return t;
}

constexpr int mappingChanges = 50000;

// Growth of peak memory allowed over a flood. Keeping the flood's events
// would take over 2 MiB (50000 events of 32 bytes, plus libxcb's queue
// entries); a session that drains its connection still holds, for a moment,
// what libxcb reads while it flushes a batch of input (seen up to ~160 KiB).
constexpr long floodGrowthKiB = 1024;

// Growth of the server's resident memory allowed over a flood. A client that
// does not read makes the server buffer the 1.6 MB of events for it (see
// ServerBuffersForAClientThatDoesNotRead).
constexpr long serverGrowthKiB = 1024;

struct floodCase {
  const char* name;
  bool whileInjecting;
};
void PrintTo(const floodCase& c, std::ostream* os) { *os << c.name; }

class MappingNotifyFlood : public ::testing::TestWithParam<floodCase> {
 protected:
  void SetUp() override {
    obs_ = std::make_unique<observer>(server_.display());
    obs_->resetInput();
    r_ = std::make_unique<session>(server_.display(), environment{},
                                   processOptions{.writeTimeout = waitLimit});
    ASSERT_EQ(r_->proc.statusLine(), "{\"ready\":true}");
    // Warm up: the session's own paths have run once before the baseline.
    traffic t = keyTraffic(200);
    ASSERT_TRUE(r_->proc.write(t.lines));
    ASSERT_TRUE(barrier(r_->proc, *obs_));
    obs_->clearEvents();
    baseline_ = r_->proc.peakKiB();
    ASSERT_GT(baseline_, 0);
    serverBaseline_ = residentKiB(server_.pid());
    ASSERT_GT(serverBaseline_, 0);
  }

  // The session injects exactly what it is given, promptly.
  void expectWorking(int pairs) {
    obs_->clearEvents();
    traffic t = keyTraffic(pairs);
    ASSERT_TRUE(r_->proc.write(t.lines));
    ASSERT_TRUE(barrier(r_->proc, *obs_));
    EXPECT_EQ(obs_->eventsOf({XCB_KEY_PRESS, XCB_KEY_RELEASE}), t.keys);
  }

  // Neither the session kept the events nor the server buffered them for it.
  void expectBounded(const char* when) {
    long peak = r_->proc.peakKiB();
    long server = residentKiB(server_.pid());
    std::printf("VmHWM %s: %ld KiB (baseline %ld KiB); server VmRSS %ld KiB (baseline %ld KiB)\n",
                when, peak, baseline_, server, serverBaseline_);
    RecordProperty(std::string("VmHWM_KiB_") + when, std::to_string(peak));
    RecordProperty(std::string("server_VmRSS_KiB_") + when, std::to_string(server));
    if (!sanitized) {
      EXPECT_LE(peak - baseline_, floodGrowthKiB) << when << ": the session kept the events";
    }
    EXPECT_LE(server - serverBaseline_, serverGrowthKiB)
        << when << ": the server buffered the events for the session";
  }

  void TearDown() override {
    if (!r_) return;
    r_->proc.closeStdin();
    EXPECT_EQ(r_->proc.wait(), exitStatus::code(0)) << r_->proc.err();
    EXPECT_TRUE(obs_->nothingHeld());
  }

  xvfb server_;
  std::unique_ptr<observer> obs_;
  std::unique_ptr<session> r_;
  long baseline_ = 0;
  long serverBaseline_ = 0;
};

TEST_P(MappingNotifyFlood, SessionDropsTheEventsAndKeepsWorking) {
  if (!GetParam().whileInjecting) {
    // The observer reads its own copies as the flood goes.
    changeMappings(server_.display(), mappingChanges, [&] { obs_->clearEvents(); });
    expectBounded("after_idle_flood");
    expectWorking(300);
    expectBounded("after_injecting");
    return;
  }
  // The flood runs on its own connection in a second thread while this one
  // feeds the session; the observer is touched only here.
  std::atomic<bool> flooding{true};
  std::string floodError;
  std::thread flood([&] {
    try {
      changeMappings(server_.display(), mappingChanges);
    } catch (const std::exception& e) {
      floodError = e.what();
    }
    flooding = false;
  });
  // Injects for as long as the flood lasts, and at least a few rounds.
  int rounds = 0;
  for (; (flooding || rounds < 5) && !HasFailure(); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    expectWorking(200);
  }
  flood.join();
  ASSERT_EQ(floodError, "");
  RecordProperty("rounds_during_flood", std::to_string(rounds));
  expectWorking(200);
  expectBounded("after_flood_while_injecting");
}

const floodCase floods[] = {{"WhileIdle", false}, {"WhileInjecting", true}};
INSTANTIATE_TEST_SUITE_P(Faults, MappingNotifyFlood, ::testing::ValuesIn(floods),
                         [](const auto& p) { return std::string(p.param.name); });

// Shows that the server-side bound above can see the fault it guards
// against: a client that never reads.
TEST(MappingNotifyFloodMeasure, ServerBuffersForAClientThatDoesNotRead) {
  xvfb server;
  observer obs(server.display());
  xcb_connection_t* deaf = connectDisplay(server.display());
  long before = residentKiB(server.pid());
  changeMappings(server.display(), mappingChanges, [&] { obs.clearEvents(); });
  long after = residentKiB(server.pid());
  std::printf("server VmRSS with a client that does not read: %ld -> %ld KiB\n", before, after);
  EXPECT_GT(after - before, serverGrowthKiB) << "before " << before << " KiB, after " << after;
  xcb_disconnect(deaf);
}

// ---------------------------------------------------------------------------

// One block of 1000 lines: every kind of event, lines that decode to nothing
// the tracker acts on, undecodable lines, and lines near the 4095-byte limit
// with long text values. Leaves nothing held at its end.
std::string lineBlock() {
  std::vector<std::string> lines;
  const std::string longCode(4000, 'K');
  const std::string escapedCode = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\\u00e9";  // 3600 bytes of escapes
    return s;
  }();
  for (int i = 0; i < 100; ++i) {
    lines.push_back(moveLine(100 + i * 7, 100 + i * 5));
    lines.push_back(keyLine("KeyA", true));
    lines.push_back(keyLine("KeyA", false));
    lines.push_back(buttonLine(i % 5, true));
    lines.push_back(buttonLine(i % 5, false));
    lines.push_back(wheelLine(i % 3 - 1, 13.5));
    switch (i % 4) {
      case 0: lines.push_back(R"({"type":"key","code":")" + longCode + R"(","down":true})"); break;
      case 1: lines.push_back(R"({"type":"key","code":")" + escapedCode + R"(","down":false})"); break;
      case 2: lines.push_back(R"({"type":"move","x":1e400,"y":)" + std::string(3000, '1') + "}"); break;
      default: lines.push_back("[" + std::string(3000, '[')); break;  // undecodable
    }
    lines.push_back(i % 10 == 0 ? releaseLine() : "{}");
    lines.push_back(R"({"TYPE":"key","Code":"F24","DOWN":true,"extra":{"a":[1,2,{"b":null}]}})");
    lines.push_back(keyLine("F24", false));
  }
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// A hundred thousand lines through one session: the peak after the first
// ten thousand, once every path and the largest lines have been through, is
// the peak at the end. The observer records no events (it would get hundreds of
// thousands of motions); barriers go by the pointer's position.
TEST(HundredThousandLines, PeakMemoryStaysFlat) {
  xvfb server;
  observer obs(server.display(), observerOptions{"", false});
  session r(server.display(), {}, {.writeTimeout = waitLimit});
  ASSERT_EQ(r.proc.statusLine(), "{\"ready\":true}");
  const std::string block = lineBlock();
  const int blocks = 100;

  ASSERT_TRUE(r.proc.write(block + block + block + block + block + block + block + block + block +
                           block));
  ASSERT_TRUE(pointerBarrier(r.proc, obs));
  long early = r.proc.peakKiB();
  ASSERT_GT(early, 0);

  for (int i = 10; i < blocks; ++i) ASSERT_TRUE(r.proc.write(block, ms(30000))) << "block " << i;
  ASSERT_TRUE(pointerBarrier(r.proc, obs, ms(30000), barrierWrite::withTimeout));
  long late = r.proc.peakKiB();
  EXPECT_TRUE(obs.nothingHeld());
  std::printf("VmHWM after 10000 lines: %ld KiB, after %d lines: %ld KiB\n", early, blocks * 1000,
              late);
  RecordProperty("VmHWM_KiB_after_10000", std::to_string(early));
  RecordProperty("VmHWM_KiB_at_end", std::to_string(late));
  if (!sanitized) {
    // Flat within a few hundred KiB: one allocation kept per line, however
    // small, would cost some 3 MiB over the ninety thousand lines after the
    // first peak.
    EXPECT_LE(late - early, 384) << "KiB of growth";
  }

  r.proc.closeStdin();
  EXPECT_EQ(r.proc.wait(ms(20000)), exitStatus::code(0)) << r.proc.err();
  EXPECT_EQ(r.proc.err(), "");
}

}  // namespace
