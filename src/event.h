// One decoded input line and its decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The kinds of event, as the decoder reads them from the type text.
enum class eventType { unknown, key, move, wheel, button, release, text };

struct event {
  std::string Type{};  // "key", "move", "wheel", "button", "release", "text"
  double X = 0;
  double Y = 0;
  int64_t Button = 0;
  bool Down = false;
  double DX = 0;
  double DY = 0;
  std::string Code{};
  // The browser's own attributes of a key or mouse event, opt-in line by
  // line: absent (or null) is not the same as false. See input.h.
  std::optional<bool> Repeat{};
  std::optional<bool> ShiftKey{};
  std::optional<bool> CtrlKey{};
  std::optional<bool> AltKey{};
  std::optional<bool> MetaKey{};
  std::optional<bool> CapsLock{};
  std::optional<bool> NumLock{};
  // The characters a "text" event types (UTF-8).
  std::string Text{};
  // Type as an enum: unknown for any other text.
  eventType kind = eventType::unknown;
};

// The fields a line fills, each once, with its member name: the decoder,
// its reset and the tests' comparison and re-encoding all follow this list,
// so a field added here reaches all of them. visit(name, &event::member) is
// called for each in the order of the struct.
//
// Adding a field is its member above and one line here, e.g.
// visit(std::string_view("text"), &event::Text). The decoder builds its name
// tables from this list at compile time, so a field added costs a line that
// does not use it next to nothing. A field of a type no field has yet (a string,
// double, int64_t, bool or optional<bool>) also needs that type's reading in
// event.cc: the build says so.
template <class Visit>
constexpr void forEachField(Visit&& visit) {
  visit(std::string_view("type"), &event::Type);
  visit(std::string_view("x"), &event::X);
  visit(std::string_view("y"), &event::Y);
  visit(std::string_view("button"), &event::Button);
  visit(std::string_view("down"), &event::Down);
  visit(std::string_view("dx"), &event::DX);
  visit(std::string_view("dy"), &event::DY);
  visit(std::string_view("code"), &event::Code);
  visit(std::string_view("repeat"), &event::Repeat);
  visit(std::string_view("shiftKey"), &event::ShiftKey);
  visit(std::string_view("ctrlKey"), &event::CtrlKey);
  visit(std::string_view("altKey"), &event::AltKey);
  visit(std::string_view("metaKey"), &event::MetaKey);
  visit(std::string_view("capsLock"), &event::CapsLock);
  visit(std::string_view("numLock"), &event::NumLock);
  visit(std::string_view("text"), &event::Text);
}

// The type text for each kind but unknown, exactly as a line writes it.
struct eventTypeName {
  std::string_view name;
  eventType kind;
};
// The most frequent first: a stream is mostly moves.
inline constexpr eventTypeName eventTypeNames[] = {
    {"move", eventType::move},     {"wheel", eventType::wheel}, {"button", eventType::button},
    {"key", eventType::key},       {"release", eventType::release}, {"text", eventType::text},
};
// The kind a type text names (exact, case-sensitive), else unknown.
eventType eventTypeOf(std::string_view type);

// Decodes one line (without its "\n") into out, which is reset to all zeros
// first; its strings keep their capacity so steady-state decoding does not
// allocate. Returns false when the line is not an acceptable event record; out
// is then unspecified and the line is to be dropped. On success out.kind is
// eventTypeOf(out.Type).
//
// Member names match a field exactly, else ignoring ASCII letter case; the last
// non-null member for a field wins; null leaves a field as it was; unknown
// members may hold any valid JSON value (nested to any depth the line allows).
// Text values keep invalid UTF-8 and lone surrogate escapes as U+FFFD.
bool decodeEvent(std::string_view line, event& out);

// A line whose byte one past its end is a NUL (data[size] == '\0'), followed
// by slack - 1 more bytes that may hold anything but can be read, as the line
// reader leaves its lines; outside any record it is decoded into. The
// decoder reads the line a word at a time, and a word that starts at the NUL
// at the latest needs no bound.
struct terminatedLine {
  static constexpr size_t slack = 8;
  const char* data;
  size_t size;
};
// The same decoding, reading the line where it lies instead of a copy.
bool decodeEvent(terminatedLine line, event& out);
