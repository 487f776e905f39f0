// Errors of the SQLite layer: SQLite's own failures keep their result code.
#pragma once

#include <string>

#include "internal/common/errors/error.hpp"

struct sqlite3;

namespace vesk::common::sqlitedb {

// A failure SQLite reported; its text is "sqlite: message (code N)".
class SQLiteError final : public ErrorObject {
public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  int Code() const { return code_; }

private:
  int code_;
  std::string message_;
};

// The error of the last failed call on `db` with result code `code`, traced.
Error LastError(sqlite3* db, int code);
// The (extended) SQLite result code behind `err`, through traces and wrapping; 0 when none.
int Code(const Error& err);

}  // namespace vesk::common::sqlitedb
