// The two errors an operator raises: a type error (an operand of a type the operator does not
// take) and a value error (the right type, a wrong value), each with the operator's position.
#pragma once

#include <string>

#include "internal/common/errors/error.hpp"
#include "internal/common/littlelang/littlelang/tokenizer/tokenizer.hpp"

namespace vesk::common::littlelang::littlelang::interpreter {

// Message() gives the whole text, "<kind> error at <line>:<column>: <message>"; the bare message
// is Msg (Message() is already the name of the whole text in this codebase).
class positionedError : public ErrorObject {
public:
  positionedError(tokenizer::Position pos, std::string message)
      : Msg(std::move(message)), pos(pos) {}
  std::string Message() const override;
  tokenizer::Position Position() const { return pos; }

  const std::string Msg;
  const tokenizer::Position pos;

protected:
  virtual const char* kind() const = 0;
};

class TypeError final : public positionedError {
public:
  using positionedError::positionedError;

protected:
  const char* kind() const override { return "type"; }
};

class ValueError final : public positionedError {
public:
  using positionedError::positionedError;

protected:
  const char* kind() const override { return "value"; }
};

Error NewTypeError(tokenizer::Position pos, std::string message);
Error NewValueError(tokenizer::Position pos, std::string message);

// The error as that kind, null when it is another error or none.
const TypeError* AsTypeError(const Error& err);
const ValueError* AsValueError(const Error& err);

}  // namespace vesk::common::littlelang::littlelang::interpreter
