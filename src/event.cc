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
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

constexpr uint32_t replacement = replacementCharacter;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The kinds of value a field may hold; each has its value() in the parser.
template <class... T>
struct typeList {};
using fieldTypes = typeList<std::string, double, int64_t, bool, std::optional<bool>>;

template <class T, class... U>
constexpr size_t indexOf(typeList<U...>) {
  size_t i = 0, found = sizeof...(U);
  (void)((std::is_same_v<T, U> ? (found = i, true) : (++i, false)) || ...);
  return found;
}
template <class... U>
constexpr size_t countOf(typeList<U...>) {
  return sizeof...(U);
}
constexpr size_t fieldTypeCount = countOf(fieldTypes{});

template <class M>
struct memberType;
template <class T>
struct memberType<T event::*> {
  using type = T;
};
template <class M>
constexpr size_t kindOf() {
  constexpr size_t kind = indexOf<typename memberType<M>::type>(fieldTypes{});
  static_assert(kind < fieldTypeCount, "a field of a new type: add the type to fieldTypes and a value() for it");
  return kind;
}

constexpr size_t fieldCount = [] {
  size_t n = 0;
  forEachField([&](std::string_view, auto) { ++n; });
  return n;
}();
constexpr size_t longestName = [] {
  size_t n = 0;
  forEachField([&](std::string_view name, auto) { n = name.size() > n ? name.size() : n; });
  return n;
}();

// Each type's fields as member pointers, in the order of the list.
template <class T>
constexpr auto membersOf() {
  constexpr size_t n = [] {
    size_t count = 0;
    forEachField([&](std::string_view, auto m) {
      if constexpr (std::is_same_v<typename memberType<decltype(m)>::type, T>) ++count;
    });
    return count;
  }();
  std::array<T event::*, n> members{};
  size_t i = 0;
  forEachField([&](std::string_view, auto m) {
    if constexpr (std::is_same_v<typename memberType<decltype(m)>::type, T>) members[i++] = m;
  });
  return members;
}
template <class... T>
constexpr auto membersByType(typeList<T...>) {
  return std::tuple{membersOf<T>()...};
}
constexpr auto fieldMembers = membersByType(fieldTypes{});

// A field as the decoder finds it: its name, its type's index in fieldTypes
// and its index among that type's fields.
struct fieldSlot {
  std::string_view name;
  uint8_t kind = 0;
  uint8_t slot = 0;
};

// The fields by member name, without visiting each. A name as the line
// writes it is matched in place, among the fields with its first byte. Any
// other (escaped, or in another letter case) is matched once decoded, among
// the fields of its length and its initial in either case.
class fieldTable {
 public:
  constexpr fieldTable() {
    static_assert(fieldCount < none, "more fields than a chain index holds");
    byInitial_.fill(none);
    byShape_.fill(none);
    nextByInitial_.fill(none);
    nextByShape_.fill(none);
    std::array<uint8_t, fieldTypeCount> slots{};
    size_t i = 0;
    forEachField([&](std::string_view name, auto m) {
      constexpr size_t kind = kindOf<decltype(m)>();
      fields_[i] = {name, static_cast<uint8_t>(kind), slots[kind]++};
      ++i;
    });
    // Chained in list order, so the first of equal names is the one found.
    for (i = 0; i < fieldCount; ++i) {
      append(byInitial_[static_cast<unsigned char>(fields_[i].name[0])], nextByInitial_, i);
      append(byShape_[shape(fields_[i].name)], nextByShape_, i);
    }
  }

  // The field whose name text starts with, followed by its closing quotation
  // mark; text is NUL-terminated. Null for none.
  const fieldSlot* inPlace(const char* text) const {
    for (uint8_t i = byInitial_[static_cast<unsigned char>(*text)]; i != none; i = nextByInitial_[i]) {
      const std::string_view name = fields_[i].name;
      size_t k = 1;
      while (k < name.size() && text[k] == name[k]) ++k;  // a NUL ends it
      if (k == name.size() && text[k] == '"') return &fields_[i];
    }
    return nullptr;
  }

  // The field a decoded member name selects, exactly, else ignoring letter
  // case; null for none.
  const fieldSlot* find(std::string_view name) const {
    if (name.empty() || name.size() > longestName) return nullptr;
    const uint8_t head = byShape_[shape(name)];
    for (uint8_t i = head; i != none; i = nextByShape_[i])
      if (same(fields_[i].name, name, false)) return &fields_[i];
    for (uint8_t i = head; i != none; i = nextByShape_[i])
      if (same(fields_[i].name, name, true)) return &fields_[i];
    return nullptr;
  }

 private:
  static constexpr uint8_t none = 0xFF;

  static constexpr void append(uint8_t& head, std::array<uint8_t, fieldCount>& next, size_t i) {
    uint8_t* link = &head;
    while (*link != none) link = &next[*link];
    *link = static_cast<uint8_t>(i);
  }
  // Letters share their low five bits with their other case.
  static constexpr size_t shape(std::string_view name) {
    return name.size() * 32 + (static_cast<unsigned char>(name[0]) & 0x1F);
  }
  static bool same(std::string_view field, std::string_view name, bool folded) {
    if (field.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (folded ? lower(field[i]) != lower(name[i]) : field[i] != name[i]) return false;
    return true;
  }

  std::array<fieldSlot, fieldCount> fields_{};
  std::array<uint8_t, 256> byInitial_{};
  std::array<uint8_t, fieldCount> nextByInitial_{};
  std::array<uint8_t, (longestName + 1) * 32> byShape_{};
  std::array<uint8_t, fieldCount> nextByShape_{};
};
constexpr fieldTable fields;

// A strict reader for one JSON value per line. Ignored values are skipped
// with an explicit stack, so nesting costs no recursion.
//
// The text it reads ends in a NUL of its own, one past the line: no reading
// needs a bound, as a NUL is refused wherever it stands (it is neither
// whitespace nor the start of a value, and raw in a string it is a control
// character), so every reading stops at the NUL whether it is the line's own
// byte or the one past it. Only the final position tells them apart.
class parser {
 public:
  // text[size] is '\0'.
  parser(const char* text, size_t size) : p_(text), end_(text + size) {}

  bool decode(event& e) {
    skipSpace();
    if (*p_ == 'n') {
      if (!literal("null")) return false;  // null at the top: an all-zero record
    } else if (*p_ == '{') {
      if (!object(e)) return false;
    } else {
      return false;
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  static bool space(char c) { return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n'); }
  static unsigned digitValue(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }
  static bool digit(char c) { return digitValue(c) < 10; }

  void skipSpace() {
    while (space(*p_)) ++p_;
  }

  // Moves past c and the whitespace before it.
  bool take(char c) {
    if (*p_ == c) {
      ++p_;
      return true;
    }
    skipSpace();
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i)
      if (p_[i] != word[i]) return false;  // a mismatch comes at the NUL at the latest
    p_ += word.size();
    return true;
  }

  bool object(event& e) {
    ++p_;  // '{'
    if (take('}')) return true;
    for (;;) {
      skipSpace();
      if (*p_ != '"') return false;
      const fieldSlot* f = fields.inPlace(p_ + 1);
      if (f) {
        p_ += f->name.size() + 2;
      } else {
        std::string_view name;
        if (!plainString(name)) {
          if (!string(&name_)) return false;
          name = name_;
        }
        f = fields.find(name);
      }
      if (!take(':')) return false;
      skipSpace();
      if (!member(f, e)) return false;
      if (take(',')) continue;
      return take('}');
    }
  }

  // One member's value into its field, if it names one; null leaves the
  // field as it is. A member that names no field is only validated.
  bool member(const fieldSlot* f, event& e) {
    if (!f) return skipValue();
    if (*p_ == 'n') return literal("null");  // no field's own value starts so
    return fill(f->kind, f->slot, e, std::make_index_sequence<fieldTypeCount>());
  }

  // The value into the slot-th field of the kind-th type: one switch on the
  // type, then the field's place in the record from that type's table.
  template <size_t... K>
  bool fill(uint8_t kind, uint8_t slot, event& e, std::index_sequence<K...>) {
    bool ok = false;
    (void)((kind == K && (ok = value(e.*std::get<K>(fieldMembers)[slot]), true)) || ...);
    return ok;
  }

  // A value of the field's kind.
  bool value(std::string& out) {
    if (*p_ != '"') return false;
    std::string_view text;
    if (!plainString(text)) return string(&out);
    out.assign(text);
    return true;
  }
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
    const char* start = p_;
    whole = true;
    if (*p_ == '-') ++p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (*p_ == '.') {
      whole = false;
      ++p_;
      if (!digit(*p_)) return false;
      while (digit(*p_)) ++p_;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      whole = false;
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (!digit(*p_)) return false;
      while (digit(*p_)) ++p_;
    }
    token = std::string_view(start, static_cast<size_t>(p_ - start));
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
    if (shortDecimal(out)) return true;
    std::string_view token;
    bool whole;
    if (!scanNumber(token, whole)) return false;
    // A validated JSON number, followed by a byte that no number holds, so
    // strtod reads exactly the token; its hex and inf/nan forms cannot arise.
    errno = 0;
    double v = std::strtod(token.data(), nullptr);
    if (std::isinf(v)) return false;
    out = v;
    return true;
  }

  // The common case, read in one pass without strtod: at most 15 significant
  // digits and no exponent. Digits and power of ten are then exact doubles,
  // so the one division is correctly rounded, as strtod would round. Anything
  // else, valid or not, is left to the full reading.
  bool shortDecimal(double& out) {
    static constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    const char* first = p;
    if (*p == '0') {
      ++p;  // a leading zero stands alone
    } else {
      for (unsigned d; (d = digitValue(*p)) < 10; ++p) digits = digits * 10 + d;
      if (p == first) return false;
    }
    const size_t whole = static_cast<size_t>(p - first);
    size_t fraction = 0;
    if (*p == '.') {
      const char* point = ++p;
      for (unsigned d; (d = digitValue(*p)) < 10; ++p) digits = digits * 10 + d;
      fraction = static_cast<size_t>(p - point);
      if (fraction == 0) return false;
    }
    if (whole + fraction > 15 || *p == 'e' || *p == 'E') return false;
    double v = static_cast<double>(digits);
    if (fraction > 0) v /= powersOfTen[fraction];
    out = negative ? -v : v;
    p_ = p;
    return true;
  }

  // A string without escapes, control characters or bytes beyond ASCII, the
  // common case: its text is the line's own bytes. False leaves the position
  // at the opening quotation mark for the full reading.
  bool plainString(std::string_view& out) {
    const char* end = p_ + 1;
    while (plainByte[static_cast<unsigned char>(*end)]) ++end;
    if (*end != '"') return false;
    out = std::string_view(p_ + 1, static_cast<size_t>(end - p_ - 1));
    p_ = end + 1;
    return true;
  }
  static constexpr std::array<bool, 256> plainByte = [] {
    std::array<bool, 256> t{};
    for (size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // Reads four hex digits after "\u".
  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(p_[k]);  // stops at the NUL at the latest
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // A string literal at '"'. With out, its decoded text goes there; without,
  // it is only validated.
  bool string(std::string* out) {
    if (out) out->clear();
    ++p_;  // '"'
    for (;;) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;  // the NUL past the end among them
      if (c != '\\' && c < 0x80) {
        // A run of plain ASCII goes in one piece.
        const char* end = p_ + 1;
        while (plainByte[static_cast<unsigned char>(*end)]) ++end;
        if (out) out->append(p_, static_cast<size_t>(end - p_));
        p_ = end;
        continue;
      }
      if (c == '\\') {
        char esc = *++p_;
        ++p_;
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
          const char* save = p_;
          if (cp <= 0xDBFF && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;
              cp = replacement;
            }
          } else {
            cp = replacement;
          }
        }
        if (out) appendUtf8(*out, cp);
        continue;
      }
      size_t n = validSequence(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
      if (n == 0) {
        if (out) appendUtf8(*out, replacement);
        ++p_;
      } else {
        if (out) out->append(p_, n);
        p_ += n;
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
      char c = *p_;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth == maxDepth) return false;
        isObject[depth++] = (c == '{');
        ++p_;
        if (take(c == '{' ? '}' : ']')) {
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
        bool obj = isObject[depth - 1];
        if (take(',')) {
          if (obj && !memberName()) return false;
          break;
        }
        if (*p_ == (obj ? '}' : ']')) {
          ++p_;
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
    return *p_ == '"' && string(nullptr) && take(':');
  }

  // Deeper than any line of the reader's limit can nest.
  static constexpr size_t maxDepth = 10000;

  const char* p_;
  const char* const end_;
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
  // The parser's copy, with its NUL: on the stack for any line the line
  // reader passes, so that decoding allocates nothing.
  char copy[4097];
  std::string big;
  const char* text = copy;
  if (line.size() < sizeof copy) {
    std::memcpy(copy, line.data(), line.size());
    copy[line.size()] = '\0';
  } else {
    big.assign(line);
    text = big.c_str();
  }
  parser p(text, line.size());
  if (!p.decode(out)) return false;
  out.kind = eventTypeOf(out.Type);
  return true;
}
