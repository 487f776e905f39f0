// Errors of the PostgreSQL layer: the server's errors with their fields, and the layer's own
// shared error values.
#pragma once

#include <optional>
#include <string>

#include "internal/common/errors/error.hpp"

namespace vesk::common::pgdb {

// A read of one row found none ("no rows in result set").
extern const Error ErrNoRows;
// The pool was closed ("pool closed").
extern const Error ErrPoolClosed;
// The connection is closed or broken and can run nothing more ("connection is closed").
extern const Error ErrConnClosed;
// COMMIT ended a transaction that had failed, so the server rolled it back.
extern const Error ErrTxCommitRollback;
// Wrapped by the errors of a connection that could not be made or broke while in use
// ("connection lost"); their own text says what failed.
extern const Error ErrConnLost;

// The fields of an error the server reported.
struct ServerErrorInfo {
  std::string severity;  // "ERROR", "FATAL", ...
  std::string sqlState;  // five characters, e.g. "23505"
  std::string message;
  std::string detail;
  std::string hint;
};

// An error reported by the server; its text is "SEVERITY: message (SQLSTATE code)".
class ServerError final : public ErrorObject {
public:
  explicit ServerError(ServerErrorInfo info) : info_(std::move(info)) {}
  std::string Message() const override;
  const ServerErrorInfo& Info() const { return info_; }

private:
  ServerErrorInfo info_;
};

// The server's error behind `err`, looking through traces and wrapping; empty when there is none.
std::optional<ServerErrorInfo> AsServerError(const Error& err);
// The SQLSTATE of the server's error behind `err`; "" when there is none.
std::string SQLState(const Error& err);

// Whether `err` says that the connection or the pool, not the statement, failed: a connection that
// could not be made or broke (ErrConnLost, ErrConnClosed), a closed pool (ErrPoolClosed), or the
// server's connection-exception and shutdown errors (SQLSTATE class 08, 57P01 to 57P03).
bool IsConnectionError(const Error& err);

}  // namespace vesk::common::pgdb
