/*
 * An Error shares ownership of an ErrorObject, and Is walks from one object to the next through
 * Unwrap until a link matches or the chain ends in a null handle.
 */
#include "internal/common/errors/error.hpp"

namespace vesk {

bool ErrorObject::MatchesHook(const Error&) const { return false; }
Error ErrorObject::Unwrap() const { return {}; }

std::string Error::Message() const { return object_ ? object_->Message() : "<nil>"; }

namespace {

// A plain error keeps the default hook, so it matches by identity or through what it wraps.
class PlainError final : public ErrorObject {
public:
  PlainError(std::string message, Error wrapped)
      : message_(std::move(message)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return message_; }
  Error Unwrap() const override { return wrapped_; }

private:
  std::string message_;
  Error wrapped_;
};

}  // namespace

Error NewError(std::string message) {
  return Error(std::make_shared<PlainError>(std::move(message), Error()));
}

Error WrapError(std::string message, Error wrapped) {
  return Error(std::make_shared<PlainError>(std::move(message), std::move(wrapped)));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Identity is tried before the hook at each link, and the outermost error comes first.
  for (Error e = err; e; e = e.Get()->Unwrap()) {
    if (e == target || e.Get()->MatchesHook(target)) return true;
  }
  return false;
}

}  // namespace vesk
