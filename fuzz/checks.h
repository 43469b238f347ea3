// Properties checked on every fuzz input. The fuzz targets abort on a broken
// property; the replay test runs the saved inputs through the same checks in
// ordinary builds.
#pragma once

#include <string>
#include <string_view>

// Each returns an empty string when the input passes, else a description of
// the first broken property.

// decodeEvent on one line: decoded text is valid UTF-8; surrounding
// whitespace, a reused record, reading the line in place and re-encoding the
// record change nothing; a
// line that is a bare number decodes in a number field and in Button as the
// standard library reads it.
std::string checkEventLine(std::string_view line);

// lineReader fed the input in reads of several sizes: the same lines as a
// plain split, in order, each followed by a NUL, none longer than the limit,
// and "too long" exactly when the input holds an over-long line.
std::string checkLineReader(std::string_view input);

// jsonString on any bytes: valid UTF-8 with nothing raw that must be escaped,
// and it decodes back to the text with invalid bytes replaced the same way the
// decoder replaces them.
std::string checkJsonString(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s);
