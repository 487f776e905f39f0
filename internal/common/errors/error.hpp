// The error value of the system: a cheap, copyable handle to an immutable or traced error object,
// with Go-style matching (identity, a matching hook, then the chain of wrapped errors).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class Error;

// What an error is made of. Implementations must be safe to read from several threads once made;
// the traced error is the one exception and belongs to the task that holds it.
class ErrorObject {
public:
  virtual ~ErrorObject() = default;
  virtual std::string Message() const = 0;
  // The matching hook: true when this error says it matches the target.
  virtual bool MatchesHook(const Error& target) const;
  // The wrapped error, followed by standard matching link by link; null when none.
  virtual Error Unwrap() const;
};

// A handle to an error object; a null handle means "no error".
class Error {
public:
  Error() = default;
  explicit Error(std::shared_ptr<ErrorObject> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  // The error's text; "<nil>" for no error, as a formatter shows a missing value.
  std::string Message() const;
  const ErrorObject* Get() const { return object_.get(); }
  const std::shared_ptr<ErrorObject>& Shared() const { return object_; }

  // Identity: two handles are equal when they name the same object.
  friend bool operator==(const Error& a, const Error& b) { return a.object_ == b.object_; }

private:
  std::shared_ptr<ErrorObject> object_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failing side of a Result or Status: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// A plain error with a fixed text.
Error NewError(std::string message);
// A plain error with a text that wraps another error (its chain continues to `wrapped`).
Error WrapError(std::string message, Error wrapped);

// Standard matching: a null target matches only a null error; otherwise the error matches when it
// is the target, when its hook says so, or when an error in its chain of wrapped errors matches.
bool Is(const Error& err, const Error& target);

// The error of a Status or Result, null on success.
template <typename T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace vesk
