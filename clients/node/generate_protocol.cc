// Prints the Node.js client's copy of xinject's protocol tables and limits
// (src/protocol.h): protocol.cjs and its declarations, protocol.d.cts. Both
// are checked in, so that the package needs no build.
//   xinject_node_protocol --write DIR   writes DIR/protocol.cjs and DIR/protocol.d.cts
//   xinject_node_protocol --check DIR   exits 1, saying which, when they are not current
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace {

constexpr std::string_view generatedNote =
    "// Generated from xinject's own tables (src/protocol.h) by\n"
    "// clients/node/generate_protocol.cc: do not edit. After a change there,\n"
    "// `cmake --build build --target node_protocol` writes it anew; the test\n"
    "// node_protocol_current fails until then.\n";

// Items joined by between and wrapped before column 100; each line begins
// with indent and lead, a broken one ends in atBreak, the last in last.
std::string wrapped(const std::vector<std::string>& items, std::string_view indent, std::string_view lead,
                    std::string_view between, std::string_view atBreak, std::string_view last) {
  const std::string start = std::string(indent) + std::string(lead);
  std::string out, line = start;
  for (const std::string& item : items) {
    std::string piece = line == start ? item : std::string(between) + item;
    if (line != start && line.size() + piece.size() + atBreak.size() > 99) {
      out += line + std::string(atBreak) + "\n";
      line = start;
      piece = item;
    }
    line += piece;
  }
  return out + line + std::string(last) + "\n";
}

std::vector<std::string> quotedCodes() {
  std::vector<std::string> codes;
  for (const keyCode& k : keyCodes) codes.push_back("'" + std::string(k.name) + "'");
  return codes;
}

std::string number(double v) { return std::to_string(static_cast<long long>(v)); }

std::string buttonsNamed(std::string_view between, std::string_view after) {
  std::string out;
  for (size_t i = 0; i < buttonNames.size(); ++i)
    out += std::string(buttonNames[i]) + std::string(between) + std::to_string(i) + std::string(after);
  return out;
}

std::string xButtons() {
  std::string out;
  for (size_t i = 0; i < buttonCodes.size(); ++i)
    out += (i == 0 ? "" : i + 1 == buttonCodes.size() ? " and " : ", ") + std::to_string(buttonCodes[i]);
  return out;
}

std::string script() {
  std::string buttons = buttonsNamed(": ", ", ");
  buttons.resize(buttons.size() - 2);
  return "'use strict';\n" + std::string(generatedNote) +
         "\n"
         "// The W3C KeyboardEvent.code names that xinject knows, in the order of its\n"
         "// own table. Any other code does nothing there.\n"
         "const KEY_CODES = Object.freeze([\n" +
         wrapped(quotedCodes(), "  ", "", ", ", ",", ",") +
         "]);\n"
         "\n"
         "// Button indexes as xinject numbers them (X buttons " + xButtons() + "); the\n"
         "// same numbers as a browser's MouseEvent.button.\n"
         "const BUTTONS = Object.freeze({ " + buttons + " });\n"
         "\n"
         "// The longest event line xinject reads, in UTF-8 bytes without the newline.\n"
         "// A longer one ends its session.\n"
         "const MAX_LINE_BYTES = " + std::to_string(maxLineBytes) + ";\n"
         "\n"
         "// Wheel units to one notch.\n"
         "const WHEEL_NOTCH = " + std::to_string(wheelNotch) + ";\n"
         "\n"
         "// xinject limits each axis to -" + number(wheelBound) + ".." + number(wheelBound) +
         " per event and drops the rest; a\n"
         "// longer scroll is several events (what does not make a notch carries over).\n"
         "const MAX_WHEEL = " + number(wheelBound) + ";\n"
         "\n"
         "module.exports = { KEY_CODES, BUTTONS, MAX_LINE_BYTES, WHEEL_NOTCH, MAX_WHEEL };\n";
}

std::string declarations() {
  std::vector<std::string> indexes;
  for (size_t i = 0; i < buttonNames.size(); ++i) indexes.push_back(std::to_string(i));
  std::string indexUnion;
  for (size_t i = 0; i < indexes.size(); ++i) indexUnion += (i ? " | " : "") + indexes[i];
  return std::string(generatedNote) +
         "\n"
         "/** A W3C `KeyboardEvent.code` name that xinject knows (its own key table). */\n"
         "export type KeyCode =\n" +
         wrapped(quotedCodes(), "  ", "| ", " | ", "", ";") +
         "\n"
         "/** Every key code xinject knows, in the order of its own table. */\n"
         "export declare const KEY_CODES: readonly KeyCode[];\n"
         "\n"
         "/** Button indexes as xinject numbers them (X buttons " + xButtons() +
         "): a browser's `MouseEvent.button`. */\n"
         "export type ButtonIndex = " + indexUnion + ";\n"
         "\n"
         "export declare const BUTTONS: Readonly<{\n" + buttonsNamed(": ", ";\n") +
         "}>;\n"
         "\n"
         "/** The longest event line xinject reads, in UTF-8 bytes without the newline. */\n"
         "export declare const MAX_LINE_BYTES: " + std::to_string(maxLineBytes) + ";\n"
         "\n"
         "/** Wheel units to one notch. */\n"
         "export declare const WHEEL_NOTCH: " + std::to_string(wheelNotch) + ";\n"
         "\n"
         "/** The most wheel units one event takes per axis; send a longer scroll as several events. */\n"
         "export declare const MAX_WHEEL: " + number(wheelBound) + ";\n";
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode != "--write" && mode != "--check") {
    std::fprintf(stderr, "usage: %s --write|--check DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  const struct {
    const char* name;
    std::string text;
  } files[] = {{"protocol.cjs", script()}, {"protocol.d.cts", declarations()}};
  int status = 0;
  for (const auto& f : files) {
    const std::string path = dir + "/" + f.name;
    if (mode == "--check") {
      if (contents(path) != f.text) {
        std::fprintf(stderr, "%s is not what src/protocol.h makes: cmake --build build --target node_protocol\n",
                     path.c_str());
        status = 1;
      }
    } else if (!(std::ofstream(path, std::ios::binary) << f.text)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      status = 1;
    }
  }
  return status;
}
