// A value or a failure message. Failures travel up as values; a layer that
// adds context prefixes its own text and ": " (see wrap).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct failure {
  std::string message;
};

// Wraps a lower layer's failure: "context: lower message".
inline failure wrap(std::string_view context, const failure& lower) {
  std::string m(context);
  m += ": ";
  m += lower.message;
  return failure{std::move(m)};
}

// A failed system call: "what: " and the text for errno (read at the call).
inline failure errnoFailure(std::string_view what, int error = errno) {
  return wrap(what, failure{std::strerror(error)});
}

template <class T>
class result {
 public:
  result(T value) : v_(std::move(value)) {}
  result(failure f) : v_(std::move(f)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const failure& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, failure> v_;
};
