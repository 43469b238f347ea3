#include "event.h"

#include "utf8.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t replacement = replacementCharacter;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict reader for one JSON value per line. Ignored values are skipped
// with an explicit stack, so nesting costs no recursion.
class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  bool decode(event& e) {
    skipSpace();
    if (literal("null")) {
      // null at the top: an all-zero record.
    } else if (peek() == '{') {
      if (!object(e)) return false;
    } else {
      return false;
    }
    skipSpace();
    return pos_ == s_.size();
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool object(event& e) {
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (peek() != '"' || !string(&name_)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++pos_;
      skipSpace();
      if (!member(name_, e)) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // One member's value into the field it names (exactly, else ignoring
  // letter case); null leaves the field as it is. A member that names no
  // field is only validated.
  bool member(std::string_view name, event& e) {
    size_t index = fieldIndex(name);
    if (index == fieldCount) return skipValue();
    bool ok = false;
    size_t i = 0;
    forEachField([&](std::string_view, auto m) {
      if (i++ == index) ok = literal("null") || value(e.*m);
    });
    return ok;
  }

  // The fields' names in their order, looked up by index: a visit of every
  // field for each member would cost more with each field added.
  static constexpr size_t fieldCount = [] {
    size_t n = 0;
    forEachField([&](std::string_view, auto) { ++n; });
    return n;
  }();
  static constexpr std::array<std::string_view, fieldCount> fieldNames = [] {
    std::array<std::string_view, fieldCount> names{};
    size_t n = 0;
    forEachField([&](std::string_view name, auto) { names[n++] = name; });
    return names;
  }();
  // The field a member name selects, exactly, else ignoring letter case;
  // fieldCount for none.
  static size_t fieldIndex(std::string_view name) {
    for (size_t i = 0; i < fieldCount; ++i)
      if (fieldNames[i] == name) return i;
    for (size_t i = 0; i < fieldCount; ++i)
      if (equalFold(fieldNames[i], name)) return i;
    return fieldCount;
  }

  // A value of the field's kind.
  bool value(std::string& out) { return peek() == '"' && string(&out); }
  bool value(double& out) { return number(out); }
  bool value(int64_t& out) { return integer(out); }
  bool value(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }
  bool value(std::optional<bool>& out) {
    bool v = false;
    if (!value(v)) return false;
    out = v;
    return true;
  }

  // Scans a number token; reports whether it had a fraction or an exponent.
  bool scanNumber(std::string_view& token, bool& whole) {
    size_t start = pos_;
    whole = true;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (peek() == '.') {
      whole = false;
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') ++pos_;
    }
    token = s_.substr(start, pos_ - start);
    return true;
  }

  bool integer(int64_t& out) {
    std::string_view token;
    bool whole;
    if (!scanNumber(token, whole) || !whole) return false;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    out = v;
    return true;
  }

  // A number as the nearest double; overflow beyond the largest finite double
  // is refused, underflow rounds towards zero and is accepted.
  bool number(double& out) {
    std::string_view token;
    bool whole;
    if (!scanNumber(token, whole)) return false;
    if (shortDecimal(token, out)) return true;
    // strtod needs a terminated copy; the token is a validated JSON number,
    // so strtod's hex and inf/nan forms cannot arise.
    char buf[64];
    std::string big;
    const char* text;
    if (token.size() < sizeof buf) {
      std::memcpy(buf, token.data(), token.size());
      buf[token.size()] = '\0';
      text = buf;
    } else {
      big.assign(token);
      text = big.c_str();
    }
    errno = 0;
    double v = std::strtod(text, nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }

  // The common case without strtod: at most 15 significant digits and no
  // exponent. Digits and power of ten are then exact doubles, so the one
  // division is correctly rounded, as strtod would round.
  static bool shortDecimal(std::string_view token, double& out) {
    static constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = !token.empty() && token[0] == '-';
    if (negative) token.remove_prefix(1);
    uint64_t digits = 0;
    int count = 0;
    int fraction = -1;  // digits after the point, once one is seen
    for (char c : token) {
      if (c == '.') {
        fraction = 0;
        continue;
      }
      if (c < '0' || c > '9' || ++count > 15) return false;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    }
    double v = static_cast<double>(digits);
    if (fraction > 0) v /= powersOfTen[fraction];
    out = negative ? -v : v;
    return true;
  }

  // Reads four hex digits after "\u".
  bool hex4(uint32_t& cp) {
    if (s_.size() - pos_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(s_[pos_ + static_cast<size_t>(k)]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // A string literal at '"'. With out, its decoded text goes there; without,
  // it is only validated.
  bool string(std::string* out) {
    if (out) out->clear();
    ++pos_;  // '"'
    for (;;) {
      if (atEnd()) return false;
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        // A run of plain ASCII goes in one piece.
        size_t end = pos_ + 1;
        while (end < s_.size()) {
          unsigned char d = static_cast<unsigned char>(s_[end]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++end;
        }
        if (out) out->append(s_.data() + pos_, end - pos_);
        pos_ = end;
        continue;
      }
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return false;
        char esc = s_[pos_++];
        char simple = 0;
        switch (esc) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return false;
        }
        if (esc != 'u') {
          if (out) *out += simple;
          continue;
        }
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a pair; anything else is a lone surrogate. The escape that
          // follows a lone high surrogate is read on its own.
          uint32_t low = 0;
          size_t save = pos_;
          if (cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = replacement;
            }
          } else {
            cp = replacement;
          }
        }
        if (out) appendUtf8(*out, cp);
        continue;
      }
      size_t n = validSequence(s_, pos_);
      if (n == 0) {
        if (out) appendUtf8(*out, replacement);
        ++pos_;
      } else {
        if (out) out->append(s_.data() + pos_, n);
        pos_ += n;
      }
    }
  }

  // Validates one value of any kind and moves past it.
  bool skipValue() {
    // Open containers, innermost last: true for an object, false for an array.
    std::bitset<maxDepth> isObject;
    size_t depth = 0;
    for (;;) {
      // A value is expected here.
      skipSpace();
      char c = peek();
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth == maxDepth) return false;
        isObject[depth++] = (c == '{');
        ++pos_;
        skipSpace();
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          --depth;
        } else {
          opened = true;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (literal("true") || literal("false") || literal("null")) {
      } else {
        std::string_view token;
        bool whole;
        if (!scanNumber(token, whole)) return false;
      }
      if (opened && isObject[depth - 1]) {
        if (!memberName()) return false;
        continue;
      }
      if (opened) continue;
      // After a value: a separator or the close of its container.
      for (;;) {
        if (depth == 0) return true;
        skipSpace();
        bool obj = isObject[depth - 1];
        if (peek() == ',') {
          ++pos_;
          if (obj && !memberName()) return false;
          break;
        }
        if (peek() == (obj ? '}' : ']')) {
          ++pos_;
          --depth;
          continue;
        }
        return false;
      }
    }
  }

  // A member name and its colon inside an ignored object.
  bool memberName() {
    skipSpace();
    if (peek() != '"' || !string(nullptr)) return false;
    skipSpace();
    if (peek() != ':') return false;
    ++pos_;
    return true;
  }

  // Deeper than any line of the reader's limit can nest.
  static constexpr size_t maxDepth = 10000;

  std::string_view s_;
  size_t pos_ = 0;
  std::string name_;
};

}  // namespace

namespace {
// A field back to its zero, a string keeping its capacity.
void clear(std::string& s) { s.clear(); }
template <class T>
void clear(T& v) {
  v = T{};
}
}  // namespace

eventType eventTypeOf(std::string_view type) {
  for (const auto& t : eventTypeNames)
    if (t.name == type) return t.kind;
  return eventType::unknown;
}

bool decodeEvent(std::string_view line, event& out) {
  forEachField([&](std::string_view, auto m) { clear(out.*m); });
  parser p(line);
  if (!p.decode(out)) return false;
  out.kind = eventTypeOf(out.Type);
  return true;
}
