// Panics and the panic guard. A few accessors (the Must forms of settings) report failure by
// raising a Panic; callers run them inside PanicToError, which turns the panic back into an error
// carrying the call stack of the point where it was raised.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/common/errors/error.hpp"

namespace vesk::common::noerrors {

// The exception that carries a panic value: a text, an error, or any other value (kept as its
// type name and rendered text), with the stack lines "function [file:line]" of the raise point.
class Panic : public std::exception {
public:
  enum class Kind { Text, Err, Other };

  Kind kind = Kind::Other;
  std::string text;       // Kind::Text: the text; Kind::Other: the rendered value
  vesk::Error err;        // Kind::Err
  std::string typeName;   // Kind::Other
  std::vector<std::string> stack;

  const char* what() const noexcept override { return "panic"; }
};

// The stack of the calling thread as "function [file:line]" lines, innermost first, leaving out
// `skip` frames above the caller.
std::vector<std::string> CaptureStack(int skip = 0);

std::string DemangledTypeName(const std::type_info& type);

[[noreturn]] void RaisePanic(std::string text);
[[noreturn]] void RaisePanic(const char* text);
[[noreturn]] void RaisePanic(vesk::Error err);

template <typename T>
  requires(!std::is_convertible_v<T, std::string> && !std::is_same_v<T, vesk::Error>)
[[noreturn]] void RaisePanic(const T& value) {
  Panic p;
  p.kind = Panic::Kind::Other;
  p.typeName = DemangledTypeName(typeid(T));
  if constexpr (fmt::is_formattable<T>::value) p.text = fmt::format("{}", value);
  else p.text = "?";
  p.stack = CaptureStack(1);
  throw p;
}

// Runs `fn` on the calling thread. Returns no error when it returns normally. A text or error
// panic becomes a traced error followed by the panic's stack lines (a traced error panic is that
// same record, extended); any other value becomes the plain error
// "error type: %T; error value: %v"; a std::exception becomes a traced error of its text.
vesk::Error PanicToError(const std::function<void()>& fn);

}  // namespace vesk::common::noerrors
