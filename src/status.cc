/*
 * Builds the status lines as strings and leaves the writing to the caller. jsonString walks its
 * input one UTF-8 sequence at a time and replaces, escapes or copies each; errorLine wraps that
 * result, while readyLine is a fixed literal.
 */
#include "status.h"

#include "utf8.h"

std::string jsonString(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = validSequence(text, i);
    // Only one byte is skipped, so the scan picks up again at the very next byte and a valid
    // character after a broken one survives.
    if (n == 0) {
      appendUtf8(out, replacementCharacter);
      ++i;
      continue;
    }
    // Clearing the lowest bit matches both last bytes at once: 0xA8 and 0xA9 each give 0xA8.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += (text[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (n > 1) {
      out.append(text.data() + i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // Two digits are enough below 0x20: 0x1f gives 1, then f.
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string readyLine() { return "{\"ready\":true}\n"; }

std::string errorLine(std::string_view message) {
  return "{\"error\":" + jsonString(message) + ",\"ready\":false}\n";
}
