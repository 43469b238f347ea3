// UTF-8 helpers shared by the decoder and the status line writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// byte there does not start one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
size_t validSequence(std::string_view s, size_t i);

// Appends code point cp as UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

inline constexpr uint32_t replacementCharacter = 0xFFFD;
