#include "event.h"

#include "utf8.h"

#include <array>
#include <bit>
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
constexpr size_t stringKind = indexOf<std::string>(fieldTypes{});
constexpr auto& stringMembers = std::get<stringKind>(fieldMembers);

// Eight bytes of text as one word, the first of them in the word's lowest
// byte whatever the machine's byte order, so that a word made at compile time
// from a name compares with a word loaded from a line.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
constexpr size_t byteShift(size_t i) { return 8 * (std::endian::native == std::endian::little ? i : 7 - i); }
uint64_t loadWord(const char* text) {
  uint64_t w;
  std::memcpy(&w, text, sizeof w);
  return w;
}

// The first eight bytes of a text as such a word (head), and the bytes of it
// that the text fills (mask): a loaded word w starts with the text when
// (w & mask) == head.
struct wordPattern {
  uint64_t head = 0;
  uint64_t mask = 0;

  // Puts bytes at position at and on, as far as the word goes.
  constexpr wordPattern& put(size_t at, std::string_view bytes) {
    for (size_t k = 0; k < bytes.size() && at + k < 8; ++k) {
      head |= uint64_t{static_cast<unsigned char>(bytes[k])} << byteShift(at + k);
      mask |= uint64_t{0xFF} << byteShift(at + k);
    }
    return *this;
  }
};

// A field as the decoder finds it: its name, its type's index in fieldTypes,
// its index among that type's fields and in the list; and the pattern of its
// name followed by its closing quotation mark (all of the word for a name
// of seven letters or more).
struct fieldSlot {
  std::string_view name;
  uint8_t kind = 0;
  uint8_t slot = 0;
  uint8_t index = 0;
  wordPattern named{};
};

// The fields by member name, without visiting each. A name as the line
// writes it is matched in place, among the fields with its first byte, a
// word at a time. Any other (escaped, or in another letter case) is matched
// once decoded, among the fields of its length and its initial in either
// case.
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
      fields_[i] = {name, static_cast<uint8_t>(kind), slots[kind]++, static_cast<uint8_t>(i),
                    wordPattern{}.put(0, name).put(name.size(), "\"")};
      ++i;
    });
    // Chained in list order, so the first of equal names is the one found.
    for (i = 0; i < fieldCount; ++i) {
      append(byInitial_[static_cast<unsigned char>(fields_[i].name[0])], nextByInitial_, i);
      append(byShape_[shape(fields_[i].name)], nextByShape_, i);
    }
  }

  constexpr const fieldSlot& operator[](size_t i) const { return fields_[i]; }

  // The field whose name text starts with, followed by its closing quotation
  // mark; text is a terminatedLine's. Null for none.
  const fieldSlot* inPlace(const char* text) const {
    const uint64_t word = loadWord(text);
    for (uint8_t i = byInitial_[static_cast<unsigned char>(*text)]; i != none; i = nextByInitial_[i]) {
      const fieldSlot& f = fields_[i];
      if ((word & f.named.mask) == f.named.head && (f.name.size() < 8 || namedFrom(f.name, text, 8))) return &f;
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

  // Whether text holds name and its closing quotation mark, the first k bytes
  // known to match; the NUL that ends text ends a mismatch.
  static bool namedFrom(std::string_view name, const char* text, size_t k) {
    while (k < name.size() && text[k] == name[k]) ++k;
    return k == name.size() && text[k] == '"';
  }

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

// The type texts that fit in a word with their quotation marks, as a line
// writes them: the type's value is matched as a whole against these before
// it is read as any string.
struct typeWord {
  wordPattern quoted;
  uint8_t size = 0;
};
constexpr bool fitsAWord(const eventTypeName& t) { return t.name.size() + 2 <= 8; }
constexpr auto typeWords = [] {
  constexpr size_t n = [] {
    size_t count = 0;
    for (const eventTypeName& t : eventTypeNames) count += fitsAWord(t);
    return count;
  }();
  std::array<typeWord, n> words{};
  size_t i = 0;
  for (const eventTypeName& t : eventTypeNames)
    if (fitsAWord(t))
      words[i++] = {wordPattern{}.put(0, "\"").put(1, t.name).put(t.name.size() + 1, "\""),
                    static_cast<uint8_t>(t.name.size())};
  return words;
}();

// A strict reader for one JSON value per line. Ignored values are skipped
// with an explicit stack, so nesting costs no recursion.
//
// The text it reads ends in a NUL of its own, one past the line: no reading
// needs a bound, as a NUL is refused wherever it stands (it is neither
// whitespace nor the start of a value, and raw in a string it is a control
// character), so every reading stops at the NUL whether it is the line's own
// byte or the one past it. Only the final position tells them apart. The
// slack after the NUL lets a word be read at any position up to it.
//
// Each reading takes the position it starts at and returns the one after
// what it read, or null when the text is refused: a position passed by
// value stays in a register, where one kept in the reader would be stored
// and loaded again around every call the compiler does not inline.
class parser {
 public:
  // text[size] is '\0'.
  parser(const char* text, size_t size) : text_(text), end_(text + size) {}

  bool decode(event& e) {
    const char* p = text_;
    if (*p != '{') p = skipSpace(p);
    if (*p == '{')
      p = object(p, e);
    else if (*p == 'n')
      p = literal(p, "null");  // null at the top: an all-zero record
    else
      return false;
    return p == end_ || (p != nullptr && skipSpace(p) == end_);
  }

  // The string fields to their final values, once the line has decoded: a
  // plain value is copied only where the record holds another (a stream
  // repeats its type line after line), a field the line left out is emptied.
  void settle(event& e) const { settleEach(e, std::make_index_sequence<stringMembers.size()>()); }

 private:
  template <size_t... I>
  void settleEach(event& e, std::index_sequence<I...>) const {
    (settleOne(e.*stringMembers[I], I), ...);
  }
  void settleOne(std::string& s, size_t i) const {
    if (source_[i] == source::line) {
      const std::string_view text(plain_[i], plainSize_[i]);
      if (!holds(s, text)) s.assign(text);
    } else if (source_[i] == source::nowhere) {
      s.clear();
    }
  }

  void inLine(uint8_t slot, const char* text, size_t size) {
    source_[slot] = source::line;
    plain_[slot] = text;
    plainSize_[slot] = size;
  }

  // Whether s is text. One of 4 to 8 bytes (a type, most key codes) is
  // compared as two words of four that overlap: a call to compare it would
  // cost more than it does.
  static bool holds(const std::string& s, std::string_view text) {
    const size_t n = text.size();
    if (s.size() != n) return false;
    if (n < 4 || n > 8) return std::string_view(s) == text;
    auto word = [](const char* p) {
      uint32_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    return word(s.data()) == word(text.data()) && word(s.data() + n - 4) == word(text.data() + n - 4);
  }

  static bool space(char c) { return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n'); }
  static unsigned digitValue(char c) { return static_cast<unsigned char>(c) - unsigned{'0'}; }
  static bool digit(char c) { return digitValue(c) < 10; }

  static const char* skipSpace(const char* p) {
    while (space(*p)) ++p;
    return p;
  }

  // Past c and the whitespace before it.
  static const char* take(const char* p, char c) {
    if (*p != c) {
      p = skipSpace(p);
      if (*p != c) return nullptr;
    }
    return p + 1;
  }

  static const char* literal(const char* p, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i)
      if (p[i] != word[i]) return nullptr;  // a mismatch comes at the NUL at the latest
    return p + word.size();
  }

  // Whitespace is looked for only where the byte expected is not there.
  const char* object(const char* p, event& e) {
    ++p;  // '{'
    if (*p != '"') {
      p = skipSpace(p);
      if (*p == '}') return p + 1;
    }
    for (;;) {
      if (*p != '"') return nullptr;
      const fieldSlot* f = fields.inPlace(p + 1);
      if (f) {
        p += f->name.size() + 2;
      } else {
        const named other = otherName(p);
        if (!(p = other.after)) return nullptr;
        f = other.field;
      }
      if (!(p = take(p, ':'))) return nullptr;
      if (!(p = member(skipSpace(p), f, e))) return nullptr;
      char c = *p;
      if (c != ',' && c != '}') c = *(p = skipSpace(p));
      ++p;
      if (c == '}') return p;
      if (c != ',') return nullptr;
      if (*p != '"') p = skipSpace(p);
    }
  }

  // A member name not written as a field's: the field it names once decoded,
  // if any.
  struct named {
    const char* after;
    const fieldSlot* field;
  };
  named otherName(const char* p) const {
    std::string_view name;
    std::string decoded;  // only for a name with escapes or beyond ASCII
    const char* after = plainString(p, name);
    if (!after) {
      if (!(after = string(p, &decoded))) return {};
      name = decoded;
    }
    return {after, fields.find(name)};
  }

  // One member's value into its field, if it names one; null leaves the
  // field as it is. A member that names no field is only validated.
  const char* member(const char* p, const fieldSlot* f, event& e) {
    if (!f) return skipValue(p);
    if (*p == 'n') return literal(p, "null");  // no field's own value starts so
    return readField(p, f->index, e, std::make_index_sequence<fieldCount>());
  }

  // The value into the i-th field of the list: one comparison of i per
  // field, which the compiler makes a single jump, and then that field's
  // reading with its place in the record known at compile time.
  template <size_t... I>
  const char* readField(const char* p, size_t i, event& e, std::index_sequence<I...>) {
    const char* after = nullptr;
    (void)((i == I && (after = read<I>(p, e), true)) || ...);
    return after;
  }
  template <size_t I>
  const char* read(const char* p, event& e) {
    constexpr fieldSlot f = fields[I];
    if constexpr (f.kind == stringKind && stringMembers[f.slot] == &event::Type)
      return typeValue(p, f.slot, e);
    else if constexpr (f.kind == stringKind)
      return stringValue(p, f.slot, e);
    else
      return value(p, e.*std::get<f.kind>(fieldMembers)[f.slot]);
  }

  // The type's value: most lines write one of a few, matched as a word.
  const char* typeValue(const char* p, uint8_t slot, event& e) {
    const uint64_t word = loadWord(p);
    for (const typeWord& t : typeWords) {
      if ((word & t.quoted.mask) == t.quoted.head) {
        inLine(slot, p + 1, t.size);
        return p + t.size + 2;
      }
    }
    return stringValue(p, slot, e);
  }

  // A string field's value. A plain one stays in the line until settle();
  // any other is decoded into the record at once.
  const char* stringValue(const char* p, uint8_t slot, event& e) {
    if (*p != '"') return nullptr;
    std::string_view text;
    if (const char* after = plainString(p, text)) {
      inLine(slot, text.data(), text.size());
      return after;
    }
    source_[slot] = source::record;
    return string(p, &(e.*stringMembers[slot]));
  }

  // A value of the field's kind.
  static const char* value(const char* p, double& out) { return number(p, out); }
  static const char* value(const char* p, int64_t& out) { return integer(p, out); }
  static const char* value(const char* p, bool& out) {
    if (const char* after = literal(p, "true")) {
      out = true;
      return after;
    }
    if (const char* after = literal(p, "false")) {
      out = false;
      return after;
    }
    return nullptr;
  }
  static const char* value(const char* p, std::optional<bool>& out) {
    bool v = false;
    p = value(p, v);
    if (p) out = v;
    return p;
  }

  // Scans a number token; reports whether it had a fraction or an exponent.
  static const char* scanNumber(const char* p, std::string_view& token, bool& whole) {
    const char* start = p;
    whole = true;
    if (*p == '-') ++p;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (digit(*p)) ++p;
    } else {
      return nullptr;
    }
    if (*p == '.') {
      whole = false;
      ++p;
      if (!digit(*p)) return nullptr;
      while (digit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
      whole = false;
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!digit(*p)) return nullptr;
      while (digit(*p)) ++p;
    }
    token = std::string_view(start, static_cast<size_t>(p - start));
    return p;
  }

  static const char* integer(const char* p, int64_t& out) {
    std::string_view token;
    bool whole;
    const char* after = scanNumber(p, token, whole);
    if (!after || !whole) return nullptr;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
    out = v;
    return after;
  }

  // A number as the nearest double; overflow beyond the largest finite double
  // is refused, underflow rounds towards zero and is accepted.
  static const char* number(const char* p, double& out) {
    if (const char* after = shortDecimal(p, out)) return after;
    std::string_view token;
    bool whole;
    const char* after = scanNumber(p, token, whole);
    if (!after) return nullptr;
    // A validated JSON number, followed by a byte that no number holds, so
    // strtod reads exactly the token; its hex and inf/nan forms cannot arise.
    errno = 0;
    double v = std::strtod(token.data(), nullptr);
    if (std::isinf(v)) return nullptr;
    out = v;
    return after;
  }

  // The common case, read in one pass without strtod: at most 15 significant
  // digits and no exponent. Digits and power of ten are then exact doubles,
  // so the one division is correctly rounded, as strtod would round. Anything
  // else, valid or not, is left to the full reading.
  static const char* shortDecimal(const char* p, double& out) {
    static constexpr double powersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = *p == '-';
    p += negative;
    const char* first = p;
    unsigned d = digitValue(*p++);
    if (d >= 10) return nullptr;
    uint64_t digits = d;
    if (d != 0)  // a leading zero stands alone
      for (; (d = digitValue(*p)) < 10; ++p) digits = digits * 10 + d;
    const size_t whole = static_cast<size_t>(p - first);
    // 'e' and 'E' differ only in the bit of letter case.
    if (*p != '.' && (*p | 0x20) != 'e' && whole <= 15) {  // a whole number, the most common
      const double v = static_cast<double>(digits);
      out = negative ? -v : v;
      return p;
    }
    size_t fraction = 0;
    if (*p == '.') {
      const char* point = ++p;
      for (; (d = digitValue(*p)) < 10; ++p) digits = digits * 10 + d;
      fraction = static_cast<size_t>(p - point);
      if (fraction == 0) return nullptr;
    }
    if (whole + fraction > 15 || (*p | 0x20) == 'e') return nullptr;
    double v = static_cast<double>(digits);
    if (fraction > 0) v /= powersOfTen[fraction];
    out = negative ? -v : v;
    return p;
  }

  // A string without escapes, control characters or bytes beyond ASCII, the
  // common case: its text is the line's own bytes. Null for any other, for
  // the full reading.
  static const char* plainString(const char* p, std::string_view& out) {
    const char* end = p + 1;
    while (plainByte[static_cast<unsigned char>(*end)]) ++end;
    if (*end != '"') return nullptr;
    out = std::string_view(p + 1, static_cast<size_t>(end - p - 1));
    return end + 1;
  }
  static constexpr std::array<bool, 256> plainByte = [] {
    std::array<bool, 256> t{};
    for (size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // Reads four hex digits after "\u".
  static const char* hex4(const char* p, uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexValue(p[k]);  // stops at the NUL at the latest
      if (h < 0) return nullptr;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    return p + 4;
  }

  // A string literal at '"'. With out, its decoded text goes there; without,
  // it is only validated.
  const char* string(const char* p, std::string* out) const {
    if (out) out->clear();
    ++p;  // '"'
    for (;;) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      if (c < 0x20) return nullptr;  // the NUL past the end among them
      if (c != '\\' && c < 0x80) {
        // A run of plain ASCII goes in one piece.
        const char* end = p + 1;
        while (plainByte[static_cast<unsigned char>(*end)]) ++end;
        if (out) out->append(p, static_cast<size_t>(end - p));
        p = end;
        continue;
      }
      if (c == '\\') {
        char esc = *++p;
        ++p;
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
          default: return nullptr;
        }
        if (esc != 'u') {
          if (out) *out += simple;
          continue;
        }
        uint32_t cp;
        if (!(p = hex4(p, cp))) return nullptr;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a pair; anything else is a lone surrogate. The escape that
          // follows a lone high surrogate is read on its own.
          uint32_t low = 0;
          const char* after = nullptr;
          if (cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') after = hex4(p + 2, low);
          if (after && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p = after;
          } else {
            cp = replacement;
          }
        }
        if (out) appendUtf8(*out, cp);
        continue;
      }
      size_t n = validSequence(std::string_view(p, static_cast<size_t>(end_ - p)), 0);
      if (n == 0) {
        if (out) appendUtf8(*out, replacement);
        ++p;
      } else {
        if (out) out->append(p, n);
        p += n;
      }
    }
  }

  // Validates one value of any kind and moves past it.
  const char* skipValue(const char* p) const {
    // Open containers, innermost last: true for an object, false for an array.
    std::bitset<maxDepth> isObject;
    size_t depth = 0;
    for (;;) {
      // A value is expected here.
      p = skipSpace(p);
      char c = *p;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth == maxDepth) return nullptr;
        isObject[depth++] = (c == '{');
        ++p;
        if (const char* closed = take(p, c == '{' ? '}' : ']')) {
          p = closed;
          --depth;
        } else {
          opened = true;
        }
      } else if (c == '"') {
        if (!(p = string(p, nullptr))) return nullptr;
      } else if (const char* word = anyLiteral(p)) {
        p = word;
      } else {
        std::string_view token;
        bool whole;
        if (!(p = scanNumber(p, token, whole))) return nullptr;
      }
      if (opened && isObject[depth - 1]) {
        if (!(p = memberName(p))) return nullptr;
        continue;
      }
      if (opened) continue;
      // After a value: a separator or the close of its container.
      for (;;) {
        if (depth == 0) return p;
        bool obj = isObject[depth - 1];
        if (const char* next = take(p, ',')) {
          p = next;
          if (obj && !(p = memberName(p))) return nullptr;
          break;
        }
        p = skipSpace(p);
        if (*p == (obj ? '}' : ']')) {
          ++p;
          --depth;
          continue;
        }
        return nullptr;
      }
    }
  }

  static const char* anyLiteral(const char* p) {
    const char* after = literal(p, "true");
    if (!after) after = literal(p, "false");
    if (!after) after = literal(p, "null");
    return after;
  }

  // A member name and its colon inside an ignored object.
  const char* memberName(const char* p) const {
    p = skipSpace(p);
    if (*p != '"' || !(p = string(p, nullptr))) return nullptr;
    return take(p, ':');
  }

  // Deeper than any line of the reader's limit can nest.
  static constexpr size_t maxDepth = 10000;

  const char* const text_;
  const char* const end_;
  // Per string field: where its value is (none yet, a plain one in the line,
  // or decoded into the record), and a plain one's bytes; these are set
  // only with source_, which spares every line their initialisation.
  enum class source : uint8_t { nowhere, line, record };
  std::array<source, stringMembers.size()> source_{};
  std::array<const char*, stringMembers.size()> plain_;
  std::array<size_t, stringMembers.size()> plainSize_;
};

}  // namespace

namespace {
// A field back to its zero.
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

bool decodeEvent(terminatedLine line, event& out) {
  // The strings are left to the parser's settle(), which keeps a value the
  // record already holds.
  forEachField([&](std::string_view, auto m) {
    if constexpr (!std::is_same_v<typename memberType<decltype(m)>::type, std::string>) clear(out.*m);
  });
  parser p(line.data, line.size);
  if (!p.decode(out)) return false;
  p.settle(out);
  out.kind = eventTypeOf(out.Type);
  return true;
}

bool decodeEvent(std::string_view line, event& out) {
  // A copy with its NUL and slack: on the stack for any line the line reader
  // passes, so that decoding allocates nothing.
  char copy[4096 + terminatedLine::slack];
  if (line.size() + terminatedLine::slack <= sizeof copy) {
    std::memcpy(copy, line.data(), line.size());
    std::memset(copy + line.size(), 0, terminatedLine::slack);
    return decodeEvent(terminatedLine{copy, line.size()}, out);
  }
  std::string big(line);
  big.append(terminatedLine::slack, '\0');
  return decodeEvent(terminatedLine{big.data(), line.size()}, out);
}
