/*
 * Creates the interpreter's type and value errors as shared objects behind Error, and gets the
 * concrete class back with dynamic_cast, which yields null for an error of another class.
 */
#include "internal/common/littlelang/littlelang/interpreter/errors.hpp"

#include <fmt/format.h>

namespace vesk::common::littlelang::littlelang::interpreter {

std::string positionedError::Message() const {
  // kind() comes from the derived class, giving for instance "type error at 3:7: ...".
  return fmt::format("{} error at {}:{}: {}", kind(), pos.Line, pos.Column, Msg);
}

Error NewTypeError(tokenizer::Position pos, std::string message) {
  return Error(std::make_shared<TypeError>(pos, std::move(message)));
}

Error NewValueError(tokenizer::Position pos, std::string message) {
  return Error(std::make_shared<ValueError>(pos, std::move(message)));
}

const TypeError* AsTypeError(const Error& err) { return dynamic_cast<const TypeError*>(err.Get()); }

const ValueError* AsValueError(const Error& err) {
  return dynamic_cast<const ValueError*>(err.Get());
}

}  // namespace vesk::common::littlelang::littlelang::interpreter
