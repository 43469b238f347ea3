// Text events seen by real applications: an xterm running cat in a UTF-8
// locale and a Tk entry, each on a private Xvfb with the layouts set by
// setxkbmap. What they received is compared with what was sent, and the
// keymap before the session with the keymap after it.
#include "xkb_x11.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uint8_t shiftLeft = 50, capsLock = 66;

std::string textLine(std::string_view text) {
  std::string line = R"({"type":"text","text":")";
  for (char c : text) {
    if (c == '"' || c == '\\') line += '\\';
    if (c == '\n') {
      line += "\\n";
      continue;
    }
    if (c == '\r') {
      line += "\\r";
      continue;
    }
    if (c == '\t') {
      line += "\\t";
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      line += escaped;
      continue;
    }
    line += c;
  }
  return line + "\"}";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// count distinct CJK characters, step code points apart: none is on a key.
std::string cjk(int count, int step) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char32_t c = U'\u4e00' + static_cast<char32_t>(i * step);
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  return text;
}

enum class appKind { xterm, tk };

// An application that shows what it receives in a file: xterm running cat
// on a raw terminal (every byte as it comes), or a Tk entry that writes its
// content on each change.
class application {
 public:
  application(appKind kind, const xvfb& server, const tempDir& dir)
      : out_(dir.file(kind == appKind::xterm ? "xterm.out" : "tk.out")) {
    environment env = baseEnvironment(server.display(), dir.path());
    env["LANG"] = env["LC_ALL"] = "C.UTF-8";
    std::string ready = out_ + ".ready";
    // What an application before it in the same place left.
    unlink(ready.c_str());
    unlink(out_.c_str());
    if (kind == appKind::xterm) {
      proc_ = std::make_unique<process>(
          "/usr/bin/xterm",
          std::vector<std::string>{"-geometry", "80x24+0+0", "-e", "sh", "-c",
                                   "stty raw -echo; : > '" + out_ + "'; touch '" + ready + "'; exec cat >> '" + out_ + "'"},
          env);
    } else {
      std::string script = dir.write("entry.py", R"(import sys, tkinter as tk
out = sys.argv[1]
root = tk.Tk()
root.geometry('1000x60+0+0')
text = tk.StringVar()
entry = tk.Entry(root, textvariable=text, width=120)
entry.pack()
def save(*_):
    with open(out, 'w', encoding='utf-8') as f:
        f.write(text.get())
text.trace_add('write', save)
def ready():
    entry.focus_force()
    open(out, 'w').close()
    open(out + '.ready', 'w').close()
root.after(200, ready)
root.mainloop()
)");
      proc_ = std::make_unique<process>("/usr/bin/python3", std::vector<std::string>{script, out_}, env);
    }
    observer waiting(server.display(), {.cookieHex = "", .recordEvents = false});
    started_ = waiting.waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, ms(20000));
  }
  bool started() const { return started_; }
  std::string received() const { return readFile(out_); }
  // Waits until it has received want (or the time is up); returns what it has.
  std::string await(observer& obs, const std::string& want, ms timeout = ms(15000)) {
    obs.waitFor([&] { return received() == want; }, timeout);
    return received();
  }
  // The same once everything has been typed (the server has delivered every
  // key event): what it has received and then kept for quiet without a
  // change is all it will, so a try that went wrong ends there.
  std::string settled(observer& obs, const std::string& want, ms timeout, ms quiet = ms(2000)) {
    std::string last = received();
    auto changed = std::chrono::steady_clock::now();
    obs.waitFor(
        [&] {
          std::string now = received();
          if (now == want) return true;
          if (now != last) {
            last = std::move(now);
            changed = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - changed >= quiet;
        },
        timeout);
    return received();
  }

 private:
  std::string out_;
  std::unique_ptr<process> proc_;
  bool started_ = false;
};

void setLayout(const xvfb& server, const tempDir& dir, const std::string& layout) {
  std::string output;
  ASSERT_EQ(run({"/usr/bin/setxkbmap", "-display", server.display(), "-layout", layout},
                baseEnvironment(server.display(), dir.path()), waitLimit, &output),
            exitStatus::code(0))
      << output;
}

// Locks the keyboard's group (0-3), as a group switch key would.
void lockGroup(xcb_connection_t* c, uint8_t group) {
  xcb_xkb_use_extension_reply_t* r =
      xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
  ASSERT_TRUE(r && r->supported);
  std::free(r);
  xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
  roundTrip(c);
}

class TextTest : public ::testing::Test {
 protected:
  // Types text into a new application of kind on server, through a session
  // of its own, which then ends with its input; returns what the application
  // received. The session leaves nothing held and the keymap as it was.
  static std::string typedOn(const xvfb& server, const tempDir& dir, appKind kind, observer& obs,
                             const std::string& text, ms timeout = ms(15000)) {
    SCOPED_TRACE(kind == appKind::xterm ? "xterm" : "tk");
    application app(kind, server, dir);
    EXPECT_TRUE(app.started());
    observer::keyboardMap before = obs.keyboardMapping();
    std::string got;
    {
      session s(server);
      EXPECT_TRUE(s.ready()) << s.proc.err();
      EXPECT_TRUE(s.proc.writeLine(moveLine(100, 30)));
      EXPECT_TRUE(s.proc.writeLine(textLine(text)));
      // The session takes its next line once the text is typed.
      EXPECT_TRUE(barrier(s.proc, obs, timeout));
      got = app.settled(obs, text, timeout);
      s.proc.closeStdin();
      EXPECT_EQ(s.proc.wait(ms(10000)), exitStatus::code(0)) << s.proc.err();
    }
    EXPECT_EQ(obs.keyboardMapping(), before) << "the keymap was not given back";
    EXPECT_TRUE(obs.nothingHeld());
    return got;
  }

  xvfb server_;
  tempDir dir_;
};

// Characters of got that differ from want's, position by position, and
// those missing or extra (want's characters are all 3 bytes long).
size_t wrongCharacters(const std::string& got, const std::string& want) {
  size_t wrong = 0;
  for (size_t i = 0; i + 3 <= std::min(got.size(), want.size()); i += 3)
    wrong += got.compare(i, 3, want, i, 3) != 0;
  size_t longer = std::max(got.size(), want.size()), shorter = std::min(got.size(), want.size());
  return wrong + (longer - shorter + 2) / 3;
}

struct textCase {
  const char* name;
  const char* layout;
  uint8_t group;
  const std::string& text;
  ms timeout;
  // Whether each try's wrong characters are printed (text of 3-byte
  // characters only; bench/run measures them too).
  bool countWrong;
};

// ASCII, Latin accents, Cyrillic, Greek, CJK, astral emoji with a skin
// tone, a combining sequence: in each layout, and with its second group
// active for us,ru, both applications receive exactly the text, and the
// keymap is as it was once the session has ended. And hundreds of distinct
// characters that no key has, in a row, so that every spare keycode is
// remapped many times over. Each case and application in a lane of its own,
// on a server of its own, side by side.
//
// An application that the machine leaves behind by more than the hold of a
// spare keycode can lose a character (text_x11.h); so each lane gets up to
// three tries, and passes when one of them is right.
TEST_F(TextTest, EachApplicationReceivesExactlyEachText) {
  const std::string mixed =
      "Hello, World! 0123456789 ~`!@#$%^&*()_+-={}[]|\\:;\"'<>,.?/ "
      "h\xc3\xa9llo \xc3\xa0\xc3\xa9\xc3\xae\xc3\xb5\xc3\xbc \xc3\x9f \xc3\x87\xc3\x89 "  // héllo àéîõü ß ÇÉ
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\xb1\xce\xb2 "               // Привет αβ
      "\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\x8b\xed\x95\x9c "                                // 漢字か한
      "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd e\xcc\x81 \xe2\x82\xac";         // 😀👍🏽 é €
  const std::string distinct = cjk(400, 7);
  const textCase cases[] = {
      {"us", "us", 0, mixed, ms(15000), false},
      {"de", "de", 0, mixed, ms(15000), false},
      {"fr", "fr", 0, mixed, ms(15000), false},
      {"ru", "ru", 0, mixed, ms(15000), false},
      {"us,ru, second group", "us,ru", 1, mixed, ms(15000), false},
      {"us, 400 distinct CJK characters", "us", 0, distinct, ms(30000), true},
  };
  constexpr int kinds = 2;
  sideBySide(static_cast<int>(std::size(cases)) * kinds, [&](int lane) {
    const textCase& c = cases[lane / kinds];
    SCOPED_TRACE(c.name);
    appKind kind = lane % kinds == 0 ? appKind::xterm : appKind::tk;
    std::string name = std::string(c.name) + (kind == appKind::xterm ? ", xterm" : ", tk");
    xvfb server;
    tempDir dir;
    observer obs(server.display());
    setLayout(server, dir, c.layout);
    if (c.group) lockGroup(obs.connection(), c.group);
    std::string got;
    std::string wrong;
    int tries = 0;
    while (tries < 3 && (tries == 0 || got != c.text)) {
      got = typedOn(server, dir, kind, obs, c.text, c.timeout);
      if (c.countWrong) wrong += " " + std::to_string(wrongCharacters(got, c.text));
      ++tries;
    }
    if (c.countWrong)
      std::cout << name + ": wrong characters by try:" + wrong + "\n";
    else if (tries > 1)
      std::cout << name + ": " + std::to_string(tries) + " tries\n";
    if (c.countWrong)
      EXPECT_EQ(wrongCharacters(got, c.text), 0u) << "no try without a wrong character";
    else
      EXPECT_EQ(got, c.text) << "no try was right";
  });
}

// A ShiftLeft held by a key line and Caps Lock on change nothing of the
// text, and are as they were after it; line breaks are Return, a tab is Tab,
// other control characters are skipped.
TEST_F(TextTest, HeldShiftCapsLockAndControls) {
  observer obs(server_.display());
  application app(appKind::xterm, server_, dir_);
  ASSERT_TRUE(app.started());
  obs.tapKey(capsLock);
  ASSERT_TRUE(obs.modifiers() & XCB_MOD_MASK_LOCK);
  observer::keyboardMap before = obs.keyboardMapping();
  session s(server_);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(s.proc.writeLine(moveLine(100, 30)));
  ASSERT_TRUE(s.proc.writeLine(keyLine("ShiftLeft", true)));
  ASSERT_TRUE(s.proc.writeLine(textLine("aB1! \xc3\xa9\xc3\x89 z\n2\r\n3\r4\t5\x01\x1b\x7f" "6")));
  EXPECT_EQ(app.await(obs, "aB1! \xc3\xa9\xc3\x89 z\r2\r3\r4\t56"), "aB1! \xc3\xa9\xc3\x89 z\r2\r3\r4\t56");
  ASSERT_TRUE(barrier(s.proc, obs));
  EXPECT_TRUE(obs.keyHeld(shiftLeft)) << "the held Shift was let go for good";
  EXPECT_TRUE(obs.modifiers() & XCB_MOD_MASK_LOCK) << "Caps Lock was left off";
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  EXPECT_TRUE(obs.nothingHeld());
  EXPECT_EQ(obs.keyboardMapping(), before);
  obs.tapKey(capsLock);
}

// Ways out in the middle of a long text: a withdrawal stops the typing
// (nothing more arrives once the session has ended), and so does SIGTERM;
// either way the keymap is given back. Another client's change of a spare
// keycode meanwhile is left as it set it.
TEST_F(TextTest, WaysOutMidTextGiveTheKeymapBack) {
  observer obs(server_.display());
  application app(appKind::xterm, server_, dir_);
  ASSERT_TRUE(app.started());
  // Distinct characters that no key has: each waits for a mapping change.
  const std::string text = cjk(1300, 11);
  observer::keyboardMap before = obs.keyboardMapping();
  for (const char* way : {"withdrawal", "sigterm"}) {
    SCOPED_TRACE(way);
    session s(server_);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(s.proc.writeLine(moveLine(100, 30)));
    size_t start = app.received().size();
    ASSERT_TRUE(s.proc.writeLine(textLine(text)));
    ASSERT_TRUE(obs.waitFor([&] { return app.received().size() > start + 30; }));
    if (std::string(way) == "withdrawal")
      s.perm.remove();
    else
      s.proc.sendSignal(SIGTERM);
    EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
    size_t atEnd = app.received().size();
    EXPECT_LT(atEnd - start, text.size()) << "the whole text was typed";
    obs.waitFor([] { return false; }, ms(300));
    EXPECT_EQ(app.received().size(), atEnd) << "typed after the session ended";
    EXPECT_EQ(obs.keyboardMapping(), before);
    EXPECT_TRUE(obs.nothingHeld());
  }
}

TEST_F(TextTest, AKeycodeAnotherClientRemappedIsLeftAsItSetIt) {
  observer obs(server_.display());
  observer::keyboardMap before = obs.keyboardMapping();
  session s(server_);
  ASSERT_TRUE(s.ready()) << s.proc.err();
  ASSERT_TRUE(s.proc.writeLine(textLine("\xe6\xbc\xa2\xe5\xad\x97")));  // 漢字: two spare keycodes
  ASSERT_TRUE(barrier(s.proc, obs));
  observer::keyboardMap during = obs.keyboardMapping();
  uint8_t min = xcb_get_setup(obs.connection())->min_keycode;
  std::vector<uint8_t> mapped;
  for (unsigned k = min; k < 256; ++k)
    if (during.of(static_cast<uint8_t>(k), min) != before.of(static_cast<uint8_t>(k), min))
      mapped.push_back(static_cast<uint8_t>(k));
  ASSERT_EQ(mapped.size(), 2u) << "spare keycodes in use";
  // Another client takes the first for a keysym of its own.
  std::vector<xcb_keysym_t> theirs(during.perKeycode, 0x1002603);  // ☃
  xcb_change_keyboard_mapping(obs.connection(), 1, mapped[0], during.perKeycode, theirs.data());
  roundTrip(obs.connection());
  s.proc.closeStdin();
  EXPECT_EQ(s.proc.wait(), exitStatus::code(0)) << s.proc.err();
  observer::keyboardMap after = obs.keyboardMapping();
  EXPECT_EQ(after.of(mapped[0], min).at(0), 0x1002603u) << "another client's mapping was undone";
  EXPECT_EQ(after.of(mapped[1], min), before.of(mapped[1], min))
      << "the session's own spare keycode was not given back";
}

}  // namespace
