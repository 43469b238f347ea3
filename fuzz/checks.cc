#include "checks.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "event.h"
#include "line_reader.h"
#include "status.h"

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong below
      if (c == 0xED) hi = 0x9F;  // surrogates above
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong below
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Bytes as a C string literal, cut short when long.
std::string show(std::string_view s) {
  constexpr size_t most = 80;
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < most; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out += '"';
  if (s.size() > most) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// A double that reads back as the same bits.
std::string number(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// A field's value in JSON.
std::string json(const std::string& v) { return jsonString(v); }
std::string json(double v) { return number(v); }
std::string json(int64_t v) { return std::to_string(v); }
std::string json(bool v) { return v ? "true" : "false"; }
std::string json(const std::optional<bool>& v) { return v ? json(*v) : "null"; }

// Each field as name, between, value, after an opening and between separators.
std::string fields(const event& e, std::string_view open, std::string_view between,
                   std::string_view separator, bool forReading) {
  std::string out(open);
  forEachField([&](std::string_view name, auto m) {
    if (out.size() > open.size()) out += separator;
    out.append(name).append(between);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.*m)>, std::string>)
      out += forReading ? show(e.*m) : json(e.*m);
    else
      out += json(e.*m);
  });
  return out + "}";
}

std::string show(const event& e) { return fields(e, "{", "=", " ", true); }

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool sameValue(double a, double b) { return sameBits(a, b); }
template <class T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}

bool same(const event& a, const event& b) {
  bool equal = a.kind == b.kind;
  forEachField([&](std::string_view, auto m) { equal = equal && sameValue(a.*m, b.*m); });
  return equal;
}

// Deterministic pseudo-random numbers seeded from the input, so a saved input
// replays exactly.
uint64_t hashOf(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3u;
  }
  return h;
}

uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The record as a line of its own, every field written out.
std::string encode(const event& e) { return fields(e, "{\"", "\":", ",\"", false); }

// A value unlike what any field decodes to by default.
void leftOver(std::string& v) { v = "left over from an earlier line"; }
void leftOver(double& v) { v = 1.5; }
void leftOver(int64_t& v) { v = 3; }
void leftOver(bool& v) { v = true; }
void leftOver(std::optional<bool>& v) { v = false; }

// Whether s is one JSON number, and whether it has a fraction or exponent.
bool jsonNumber(std::string_view s, bool& whole) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  whole = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
    whole = false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
    whole = false;
  }
  return i == s.size();
}

// A line that is a bare JSON number, put in a number field and in Button: the
// nearest double (refused only when that is infinite), and the exact integer
// (refused with a fraction, an exponent or outside 64 bits).
std::string checkNumber(std::string_view n) {
  bool whole = false;
  if (!jsonNumber(n, whole)) return {};
  std::string token(n);
  double nearest = std::strtod(token.c_str(), nullptr);
  event e;
  bool ok = decodeEvent("{\"dy\":" + token + "}", e);
  if (std::isinf(nearest) && ok) return "dy " + show(n) + " is beyond the doubles yet decodes as " + number(e.DY);
  if (!std::isinf(nearest) && !ok) return "dy " + show(n) + " does not decode";
  if (ok && !sameBits(e.DY, nearest)) return "dy " + show(n) + " decodes as " + number(e.DY) + ", not " + number(nearest);

  int64_t exact = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), exact);
  bool fits = whole && ec == std::errc() && end == token.data() + token.size();
  ok = decodeEvent("{\"button\":" + token + "}", e);
  if (fits != ok) return "button " + show(n) + (ok ? " decodes" : " does not decode");
  if (ok && e.Button != exact) return "button " + show(n) + " decodes as " + std::to_string(e.Button);
  return {};
}

}  // namespace

std::string checkEventLine(std::string_view line) {
  event fresh;
  const bool ok = decodeEvent(line, fresh);
  if (ok && !validUtf8(fresh.Type)) return "decoded Type is not valid UTF-8: " + show(fresh.Type);
  if (ok && !validUtf8(fresh.Code)) return "decoded Code is not valid UTF-8: " + show(fresh.Code);
  if (ok && fresh.kind != eventTypeOf(fresh.Type)) return "decoded kind does not follow Type " + show(fresh.Type);

  // The decoder resets the record it is given; leftovers must not show.
  event used;
  forEachField([&](std::string_view, auto m) { leftOver(used.*m); });
  used.kind = eventType::release;
  const bool usedOk = decodeEvent(line, used);
  if (usedOk != ok) return std::string("into a used record the line ") + (ok ? "fails" : "decodes");
  if (ok && !same(used, fresh)) return "into a used record: " + show(used) + " instead of " + show(fresh);
  // Again into the record that holds the line's own values: the decoder
  // keeps a string that is already right, and must keep only that.
  if (ok && (!decodeEvent(line, used) || !same(used, fresh))) return "decoded twice into one record: " + show(used) + " instead of " + show(fresh);

  // Read where it lies, as the session reads the line reader's lines: the
  // same result, nothing read past the slack (the buffer ends there, for the
  // sanitizer), and nothing taken from it: it holds quotation marks, which a
  // word read across the NUL would take for the line's.
  {
    std::unique_ptr<char[]> lies(new char[line.size() + terminatedLine::slack]);
    std::memcpy(lies.get(), line.data(), line.size());
    std::memset(lies.get() + line.size(), '"', terminatedLine::slack);
    lies[line.size()] = '\0';
    event inPlace;
    const bool inPlaceOk = decodeEvent(terminatedLine{lies.get(), line.size()}, inPlace);
    if (inPlaceOk != ok) return std::string("read in place the line ") + (ok ? "fails" : "decodes");
    if (ok && !same(inPlace, fresh)) return "read in place: " + show(inPlace) + " instead of " + show(fresh);
  }

  // Whitespace around the value changes nothing, whether the line decodes or not.
  static constexpr char blanks[] = {' ', '\t', '\r', '\n'};
  uint64_t rng = hashOf(line);
  std::string before, after;
  for (int round = 0; round < 3; ++round) {
    if (round == 0) {
      before = " ";
      after = " ";
    } else if (round == 1) {
      before = "\r\n\t ";
      after = " \t\n\r";
    } else {
      before.assign(nextRandom(rng) % 7, ' ');
      after.assign(nextRandom(rng) % 7, ' ');
      for (char& c : before) c = blanks[nextRandom(rng) % 4];
      for (char& c : after) c = blanks[nextRandom(rng) % 4];
    }
    std::string padded = before;
    padded += line;
    padded += after;
    event p;
    const bool paddedOk = decodeEvent(padded, p);
    std::string where = "with " + show(before) + " before and " + show(after) + " after, ";
    if (paddedOk != ok) return where + (ok ? "the line no longer decodes" : "the line decodes");
    if (ok && !same(p, fresh)) return where + "decoded " + show(p) + " instead of " + show(fresh);
  }

  // Writing the record out again and decoding that gives the same record: the
  // numbers round-trip exactly and the text survives the status line writer.
  if (ok) {
    std::string again = encode(fresh);
    event r;
    if (!decodeEvent(again, r)) return "the record written out again does not decode: " + show(again);
    if (!same(r, fresh)) return "written out again as " + show(again) + " it decodes to " + show(r) + " instead of " + show(fresh);
  }
  return checkNumber(line);
}

namespace {

struct split {
  std::vector<std::string> lines;
  bool tooLong = false;
  // The input ends in a piece that is only "\r": delivering it as an empty
  // line or not at all are both fine.
  bool bareReturnLast = false;
};

split plainSplit(std::string_view in) {
  split out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    if (end - pos > lineReader::maxLine) {
      out.tooLong = true;
      break;
    }
    std::string_view l = in.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (l.empty()) {
        out.bareReturnLast = true;
      } else {
        out.lines.emplace_back(l);
      }
      break;
    }
    out.lines.emplace_back(l);
    pos = nl + 1;
  }
  return out;
}

enum class reads { largest, single, fromData, random, count };

const char* name(reads r) {
  switch (r) {
    case reads::largest: return "largest reads";
    case reads::single: return "one-byte reads";
    case reads::fromData: return "reads sized by the data";
    case reads::random: return "reads of random sizes";
    case reads::count: break;
  }
  return "?";
}

size_t readSize(reads r, std::string_view in, size_t pos, uint64_t& rng) {
  switch (r) {
    case reads::largest: return in.size();
    case reads::single: return 1;
    case reads::fromData: return 1 + static_cast<unsigned char>(in[pos]);
    case reads::random: {
      uint64_t v = nextRandom(rng);
      return 1 + ((v & 7) == 0 ? (v >> 3) % 4096 : (v >> 3) % 16);
    }
    case reads::count: break;
  }
  return 1;
}

std::string checkLine(std::string_view l) {
  if (l.size() > lineReader::maxLine) return "a line of " + std::to_string(l.size()) + " bytes";
  if (l.find('\n') != std::string_view::npos) return "a line holding \"\\n\": " + show(l);
  return {};
}

// Drives the reader the way the input task does, copying what it yields.
std::string readAll(std::string_view in, reads r, split& out) {
  auto reader = std::make_unique<lineReader>();  // on the heap, so stray reads are caught
  uint64_t rng = hashOf(in);
  std::vector<std::string_view> views;
  size_t pos = 0;        // bytes given to the reader
  size_t lineStart = 0;  // where the line not yet returned starts
  for (;;) {
    views.clear();
    std::string_view l;
    lineReader::status st;
    while ((st = reader->next(l)) == lineReader::status::line) {
      size_t nl = in.substr(0, pos).find('\n', lineStart);
      if (nl == std::string_view::npos) return "a line before its \"\\n\" was read";
      lineStart = nl + 1;
      views.push_back(l);
    }
    // Each view stays valid until the next space(); read them only now.
    for (std::string_view v : views) {
      if (std::string bad = checkLine(v); !bad.empty()) return bad;
      if (v.data()[v.size()] != '\0') return "a line not followed by a NUL: " + show(v);
      out.lines.emplace_back(v);
    }
    if (st == lineReader::status::tooLong) {
      out.tooLong = true;
      return {};
    }
    std::span<char> room = reader->space();
    if (room.empty()) return "space() is empty although next() asked for more";
    if (pos - lineStart > lineReader::maxLine) return "more asked for with " + std::to_string(pos - lineStart) + " bytes of one line buffered";
    // The partial line and the room after it fit in the buffer.
    const char* self = reinterpret_cast<const char*>(reader.get());
    if (room.data() < self || room.data() + room.size() > self + sizeof(lineReader) ||
        room.size() > lineReader::maxLine + 1 - (pos - lineStart)) {
      return "space() gives " + std::to_string(room.size()) + " bytes with " + std::to_string(pos - lineStart) + " buffered";
    }
    if (pos == in.size()) {
      if (reader->rest(l)) {
        if (std::string bad = checkLine(l); !bad.empty()) return "rest(): " + bad;
        if (l.data()[l.size()] != '\0') return "rest(): a line not followed by a NUL: " + show(l);
        out.lines.emplace_back(l);
      }
      return {};
    }
    size_t n = std::min({readSize(r, in, pos, rng), room.size(), in.size() - pos});
    std::memcpy(room.data(), in.data() + pos, n);
    reader->commit(n);
    pos += n;
  }
}

}  // namespace

std::string checkLineReader(std::string_view input) {
  const split want = plainSplit(input);
  for (int i = 0; i < static_cast<int>(reads::count); ++i) {
    auto r = static_cast<reads>(i);
    split got;
    std::string where = std::string(name(r)) + ": ";
    if (std::string bad = readAll(input, r, got); !bad.empty()) return where + bad;
    if (got.tooLong != want.tooLong) {
      return where + (want.tooLong ? "no \"too long\" for the over-long line after line " + std::to_string(want.lines.size())
                                   : "\"too long\" after line " + std::to_string(got.lines.size()) + " though no line is over-long");
    }
    std::vector<std::string> lines = got.lines;
    if (want.bareReturnLast && lines.size() == want.lines.size() + 1 && lines.back().empty()) lines.pop_back();
    size_t common = std::min(lines.size(), want.lines.size());
    for (size_t k = 0; k < common; ++k) {
      if (lines[k] != want.lines[k]) return where + "line " + std::to_string(k) + " is " + show(lines[k]) + ", expected " + show(want.lines[k]);
    }
    if (lines.size() != want.lines.size()) {
      return where + std::to_string(lines.size()) + " lines instead of " + std::to_string(want.lines.size());
    }
  }
  return {};
}

namespace {

// The escapes a JSON string may hold; \u takes four lowercase hex digits.
std::string checkEscapes(std::string_view t) {
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20) return "a raw control character at " + std::to_string(i);
    if (c == '<' || c == '>' || c == '&') return "a raw '" + std::string(1, static_cast<char>(c)) + "' at " + std::to_string(i);
    if (c == '"') return "an unescaped quotation mark at " + std::to_string(i);
    if (t.compare(i, 3, "\xE2\x80\xA8") == 0 || t.compare(i, 3, "\xE2\x80\xA9") == 0) {
      return "a raw line or paragraph separator at " + std::to_string(i);
    }
    if (c != '\\') continue;
    if (i + 2 >= t.size()) return "a dangling reverse solidus";
    char e = t[++i];
    if (e == 'u') {
      if (i + 5 >= t.size()) return "a cut-off \\u escape";
      for (int k = 1; k <= 4; ++k) {
        char h = t[i + static_cast<size_t>(k)];
        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) return "a \\u escape without four lowercase hex digits at " + std::to_string(i);
      }
      i += 4;
    } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
      return "an unknown escape \\" + std::string(1, e);
    }
  }
  return {};
}

}  // namespace

std::string checkJsonString(std::string_view text) {
  const std::string t = jsonString(text);
  std::string of = "jsonString(" + show(text) + ") = " + show(t) + ": ";
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return of + "not in quotation marks";
  if (!validUtf8(t)) return of + "not valid UTF-8";
  if (std::string bad = checkEscapes(t); !bad.empty()) return of + bad;

  event e;
  if (!decodeEvent("{\"code\":" + t + "}", e)) return of + "does not decode";
  if (validUtf8(text) && e.Code != text) return of + "decodes to " + show(e.Code);
  if (jsonString(e.Code) != t) return of + "decodes to " + show(e.Code) + ", which is written as " + show(jsonString(e.Code));

  // The same bytes raw inside a JSON string (minus those JSON forbids there):
  // the decoder must replace invalid UTF-8 exactly as the writer does.
  std::string raw;
  for (char c : text) {
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) raw += c;
  }
  if (!decodeEvent("{\"code\":\"" + raw + "\"}", e)) return "the raw text " + show(raw) + " in a string does not decode";
  if (jsonString(e.Code) != jsonString(raw)) {
    return "raw " + show(raw) + " decodes to " + show(e.Code) + "; the writer makes " + show(jsonString(raw)) +
           " of the one and " + show(jsonString(e.Code)) + " of the other";
  }
  return {};
}
