// How xinject starts or refuses to start: the command line, the permission
// file, the session type, the display and its authorization, the XTEST check,
// and the clipboard clearing form.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "messages.h"

using namespace harness;

namespace {

const std::string readyLine = R"({"ready":true})";
const std::string errorSuffix = R"(","ready":false})";
const std::string noPermissionLine = R"({"error":")" + std::string(noPermissionMessage) + errorSuffix;
const std::string waylandLine = R"({"error":")" + std::string(waylandMessage) + errorSuffix;
const std::string displayPrefix = R"({"error":")" + std::string(displayMessage) + ": ";
const std::string xtestPrefix = R"({"error":")" + std::string(xtestMessage) + ": ";

// Written to stdin before the status line is read: a refused start must
// leave it unread.
const std::string probeLine = moveLine(7, 7) + "\n";

enum class permState { empty, missing, oneByte, symlinkToEmpty, directory, fifo };

enum class outcome {
  ready,         // {"ready":true}, exit 0 once stdin ends
  noPermission,  // exact line, exit 1, stderr empty
  wayland,       // exact line, exit 1, stderr empty
  display,       // display failure prefix, exit 1
  xtest,         // XTEST failure prefix, exit 1
};

struct startCase {
  const char* name;
  // "$PERM" stands for the permission file's absolute path, "$REL" for a
  // relative path to it from the test's working directory.
  std::vector<std::string> args;
  permState perm = permState::empty;
  environment set = {};                 // "$DISPLAY" in a value: the server's display
  std::vector<std::string> unset = {};  // removed from the base environment
  outcome expect = outcome::ready;
};

void PrintTo(const startCase& c, std::ostream* os) { *os << c.name; }

void preparePermission(permissionFile& perm, permState state) {
  switch (state) {
    case permState::empty: perm.create(); break;
    case permState::missing: perm.remove(); break;
    case permState::oneByte: perm.create(); perm.writeByte(); break;
    case permState::symlinkToEmpty: perm.replaceBySymlink(); break;
    case permState::directory: perm.makeDirectory(); break;
    case permState::fifo: perm.makeFifo(); break;
  }
}

std::string substitute(std::string s, const std::string& from, const std::string& to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Runs xinject on a prepared directory and checks the outcome.
void runStartCase(const startCase& c, const std::string& display, const tempDir& dir,
                  environment env) {
  permissionFile perm(dir);
  preparePermission(perm, c.perm);
  std::vector<std::string> args;
  std::string rel = std::filesystem::relative(perm.path()).string();
  for (const auto& a : c.args) args.push_back(substitute(substitute(a, "$PERM", perm.path()), "$REL", rel));
  for (const auto& [k, v] : c.set) env[k] = substitute(v, "$DISPLAY", display);
  for (const auto& k : c.unset) env.erase(k);

  process p(xinjectBinary(), args, env, {.keepStdinReadEnd = true});
  p.write(probeLine);
  std::optional<std::string> line = p.statusLine();
  ASSERT_TRUE(line) << "no status line; stderr: " << p.err();

  if (c.expect == outcome::ready) {
    EXPECT_EQ(*line, readyLine) << p.err();
    p.closeStdin();
    EXPECT_EQ(p.wait(), exitStatus::code(0));
    EXPECT_EQ(p.out(), readyLine + "\n");
    return;
  }
  EXPECT_EQ(p.wait(), exitStatus::code(1));
  EXPECT_EQ(p.out(), *line + "\n") << "the status line must be the only output";
  EXPECT_EQ(p.unreadStdin(), probeLine) << "standard input was read";
  switch (c.expect) {
    case outcome::noPermission:
      EXPECT_EQ(*line, noPermissionLine);
      EXPECT_EQ(p.err(), "");
      break;
    case outcome::wayland:
      EXPECT_EQ(*line, waylandLine);
      EXPECT_EQ(p.err(), "");
      break;
    case outcome::display:
    case outcome::xtest: {
      const std::string& prefix = c.expect == outcome::display ? displayPrefix : xtestPrefix;
      ASSERT_EQ(line->substr(0, prefix.size()), prefix) << *line;
      ASSERT_GE(line->size(), prefix.size() + errorSuffix.size() + 1)
          << "the cause after the colon is missing: " << *line;
      EXPECT_EQ(line->substr(line->size() - errorSuffix.size()), errorSuffix) << *line;
      break;
    }
    case outcome::ready: break;
  }
}

// ---------------------------------------------------------------------------

class StartTest : public ::testing::TestWithParam<startCase> {
 protected:
  static void SetUpTestSuite() { server_ = new xvfb(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static xvfb* server_;
};
xvfb* StartTest::server_ = nullptr;

TEST_P(StartTest, StatusLineAndExitStatus) {
  tempDir dir;
  runStartCase(GetParam(), server_->display(), dir, baseEnvironment(server_->display(), dir.path()));
}

const startCase argumentCases[] = {
    {"NoArgument", {}, permState::empty, {}, {}, outcome::noPermission},
    {"ValidFile", {"$PERM"}},
    {"RelativePathToValidFile", {"$REL"}, permState::empty, {}, {}, outcome::noPermission},
    {"EmptyArgument", {""}, permState::empty, {}, {}, outcome::noPermission},
    {"TwoArguments", {"$PERM", "$PERM"}, permState::empty, {}, {}, outcome::noPermission},
    {"ThreeArguments", {"$PERM", "$PERM", "$PERM"}, permState::empty, {}, {}, outcome::noPermission},
    {"SymlinkToEmptyFile", {"$PERM"}, permState::symlinkToEmpty, {}, {}, outcome::noPermission},
    {"FileWithOneByte", {"$PERM"}, permState::oneByte, {}, {}, outcome::noPermission},
    {"Directory", {"$PERM"}, permState::directory, {}, {}, outcome::noPermission},
    {"MissingFile", {"$PERM"}, permState::missing, {}, {}, outcome::noPermission},
    {"NamedPipe", {"$PERM"}, permState::fifo, {}, {}, outcome::noPermission},
    {"PathWithTrailingSlash", {"$PERM/"}, permState::empty, {}, {}, outcome::noPermission},
    // Forms that look like the clipboard clearing form but are not it.
    {"ClipboardFlagAlone", {"--clear-owned-clipboard"}, permState::empty, {}, {},
     outcome::noPermission},
    {"ClipboardFlagWithTwoArguments", {"--clear-owned-clipboard", "x", "y"}, permState::empty, {},
     {}, outcome::noPermission},
    {"ClipboardFlagWrongCase", {"--Clear-Owned-Clipboard", "x"}, permState::empty, {}, {},
     outcome::noPermission},
    {"ClipboardFlagWithEquals", {"--clear-owned-clipboard=x"}, permState::empty, {}, {},
     outcome::noPermission},
    {"ClipboardFlagWithEqualsAndPath", {"--clear-owned-clipboard=x", "$PERM"}, permState::empty, {},
     {}, outcome::noPermission},
};
INSTANTIATE_TEST_SUITE_P(Arguments, StartTest, ::testing::ValuesIn(argumentCases),
                         [](const auto& p) { return std::string(p.param.name); });

const startCase environmentCases[] = {
    {"SessionTypeWayland", {"$PERM"}, permState::empty, {{"XDG_SESSION_TYPE", "wayland"}}, {},
     outcome::wayland},
    {"WaylandDisplaySet", {"$PERM"}, permState::empty, {{"WAYLAND_DISPLAY", "wayland-0"}}, {},
     outcome::wayland},
    {"X11TypeButWaylandDisplaySet", {"$PERM"}, permState::empty,
     {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, outcome::wayland},
    // The Wayland check comes before any connection attempt.
    {"WaylandWithoutDisplay", {"$PERM"}, permState::empty, {{"XDG_SESSION_TYPE", "wayland"}},
     {"DISPLAY"}, outcome::wayland},
    // ... and after the permission check.
    {"WaylandWithoutPermission", {"$PERM"}, permState::missing, {{"XDG_SESSION_TYPE", "wayland"}},
     {}, outcome::noPermission},
    {"SessionTypeCapitalWayland", {"$PERM"}, permState::empty, {{"XDG_SESSION_TYPE", "Wayland"}}},
    {"SessionTypeX11", {"$PERM"}, permState::empty, {{"XDG_SESSION_TYPE", "x11"}}},
    {"WaylandDisplayEmpty", {"$PERM"}, permState::empty, {{"WAYLAND_DISPLAY", ""}}},
    {"DisplayUnset", {"$PERM"}, permState::empty, {}, {"DISPLAY"}, outcome::display},
    {"DisplayEmpty", {"$PERM"}, permState::empty, {{"DISPLAY", ""}}, {}, outcome::display},
    {"DisplayUnparsable", {"$PERM"}, permState::empty, {{"DISPLAY", "no display here"}}, {},
     outcome::display},
    // Xvfb -displayfd takes the lowest free number, so the suite's own
    // servers, however many run in parallel, stay far below 5999.
    {"DisplayWithoutServer", {"$PERM"}, permState::empty, {{"DISPLAY", ":5999"}}, {},
     outcome::display},
    {"ScreenTheServerLacks", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.3"}}, {},
     outcome::display},
    {"ScreenOneOfOne", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.1"}}, {},
     outcome::display},
    // Screen numbers that libxcb wraps around to a valid screen.
    {"ScreenMinusOne", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.-1"}}, {},
     outcome::display},
    {"ScreenTwoToThe32MinusOne", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.4294967295"}},
     {}, outcome::display},
    {"ScreenTwoToThe31", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.2147483648"}}, {},
     outcome::display},
    {"ScreenZeroNamed", {"$PERM"}, permState::empty, {{"DISPLAY", "$DISPLAY.0"}}},
    // The local display under every libxcb, whether or not it parses "unix:N".
    {"UnixHostNamed", {"$PERM"}, permState::empty, {{"DISPLAY", "unix$DISPLAY"}}},
    {"UnixHostNamedWithScreen", {"$PERM"}, permState::empty, {{"DISPLAY", "unix$DISPLAY.0"}}},
    // No authority file to be found anywhere: tried without authorization.
    {"HomeUnset", {"$PERM"}, permState::empty, {}, {"HOME"}},
};
INSTANTIATE_TEST_SUITE_P(Environment, StartTest, ::testing::ValuesIn(environmentCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

TEST(StartWithoutXtest, ReportsTheMissingExtension) {
  xvfb server({.extraArgs = {"-extension", "XTEST"}});
  tempDir dir;
  runStartCase({"NoXtest", {"$PERM"}, permState::empty, {}, {}, outcome::xtest}, server.display(),
               dir, baseEnvironment(server.display(), dir.path()));
}

// The server's MIT-MAGIC-COOKIE-1, and another one.
constexpr const char* cookie = "0123456789abcdef0123456789abcdef";
constexpr const char* wrongCookie = "fedcba9876543210fedcba9876543210";

// An Xvfb that only admits clients with its MIT-MAGIC-COOKIE-1.
class AuthServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    serverDir_ = new tempDir();
    // The server takes every entry of its file, whatever display it names.
    std::string serverAuth = serverDir_->file("server.auth");
    addCookie(serverAuth, ":0", cookie);
    server_ = new xvfb({.extraArgs = {"-auth", serverAuth}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete serverDir_;
    serverDir_ = nullptr;
  }

  static tempDir* serverDir_;
  static xvfb* server_;
};
tempDir* AuthServer::serverDir_ = nullptr;
xvfb* AuthServer::server_ = nullptr;

// The precondition of the cases below: the server really checks.
TEST_F(AuthServer, RefusesClientsWithoutTheCookie) {
  EXPECT_THROW(connectDisplay(server_->display()), setupError);
  xcb_disconnect(connectDisplay(server_->display(), cookie));
}

// One entry of the client's authority file.
struct authEntry {
  bool forThisDisplay;  // false: for the display number after the server's
  const char* protocol;
  const char* hex;
};

// Where XAUTHORITY points.
enum class xauthority {
  unset,    // the file is HOME/.Xauthority
  theFile,  // the file is client.auth in HOME, named by XAUTHORITY
  empty,    // set to "", which names no file: HOME/.Xauthority again
};

struct authCase {
  const char* name;
  xauthority var;
  // Written to the authority file in this order; with none the file does not
  // exist.
  std::vector<authEntry> entries;
  outcome expect;
};
void PrintTo(const authCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* mit = "MIT-MAGIC-COOKIE-1";

const authCase authCases[] = {
    {"RightCookieInXauthorityConnects", xauthority::theFile, {{true, mit, cookie}},
     outcome::ready},
    {"RightCookieInHomeXauthorityConnects", xauthority::unset, {{true, mit, cookie}},
     outcome::ready},
    {"WrongCookieIsTheDisplayFailure", xauthority::theFile, {{true, mit, wrongCookie}},
     outcome::display},
    {"CookieForAnotherDisplayIsTheDisplayFailure", xauthority::theFile,
     {{false, mit, cookie}}, outcome::display},
    {"MissingAuthorityFileIsTheDisplayFailure", xauthority::theFile, {}, outcome::display},
    // libxcb on its own prefers an XDM-AUTHORIZATION-1 entry, which this
    // server refuses; the display's MIT-MAGIC-COOKIE-1 entry beside it is the
    // one to use.
    {"CookieBesideAnXdmEntryConnects", xauthority::theFile,
     {{true, "XDM-AUTHORIZATION-1", "00112233445566778899aabbccddeeff"},
      {true, mit, cookie}},
     outcome::ready},
    {"EmptyXauthorityFallsBackToHome", xauthority::empty, {{true, mit, cookie}},
     outcome::ready},
    {"NoAuthorityAtAllIsTheDisplayFailure", xauthority::unset, {}, outcome::display},
};

class AuthTest : public AuthServer, public ::testing::WithParamInterface<authCase> {};

TEST_P(AuthTest, StatusLineAndExitStatus) {
  const authCase& c = GetParam();
  tempDir dir;
  environment env = baseEnvironment(server_->display(), dir.path());
  std::string file = dir.file(c.var == xauthority::theFile ? "client.auth" : ".Xauthority");
  switch (c.var) {
    case xauthority::unset: break;  // the base environment has none
    case xauthority::theFile: env["XAUTHORITY"] = file; break;
    case xauthority::empty: env["XAUTHORITY"] = ""; break;
  }
  for (const authEntry& e : c.entries) {
    std::string display =
        e.forThisDisplay ? server_->display() : ":" + std::to_string(server_->number() + 1);
    std::string out;
    ASSERT_EQ(harness::run({"/usr/bin/xauth", "-q", "-f", file, "add", display, e.protocol, e.hex},
                           baseEnvironment("", dir.path()), waitLimit, &out),
              exitStatus::code(0))
        << out;
  }
  runStartCase({c.name, {"$PERM"}, permState::empty, {}, {}, c.expect}, server_->display(), dir,
               env);
}

INSTANTIATE_TEST_SUITE_P(Authority, AuthTest, ::testing::ValuesIn(authCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------

// "--clear-owned-clipboard" and exactly one argument: no clipboard work is
// possible here, so exit 1 with nothing written, no permission file and no
// display consulted, stdin untouched.
class ClipboardTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ClipboardTest, FailsSilently) {
  tempDir dir;
  permissionFile perm(dir);
  perm.create();
  std::string arg = substitute(GetParam(), "$PERM", perm.path());
  // A valid permission file is on hand, no display is.
  process p(xinjectBinary(), {"--clear-owned-clipboard", arg}, baseEnvironment("", dir.path()),
            {.keepStdinReadEnd = true});
  p.write(probeLine);
  EXPECT_EQ(p.wait(), exitStatus::code(1));
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.unreadStdin(), probeLine);
}

INSTANTIATE_TEST_SUITE_P(Argument, ClipboardTest,
                         ::testing::Values("x", "", "$PERM", "--clear-owned-clipboard"),
                         [](const auto& p) {
                           std::string n = p.param;
                           if (n == "x") return std::string("Letter");
                           if (n.empty()) return std::string("Empty");
                           if (n == "$PERM") return std::string("PermissionPath");
                           return std::string("FlagAgain");
                         });

}  // namespace
