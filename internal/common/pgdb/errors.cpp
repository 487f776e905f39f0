/*
 * Defines the layer's shared error values and the functions that classify an error. SQLState and
 * IsConnectionError both rest on AsServerError, which follows the chain of wrapped errors down to
 * the first one the server reported.
 */
#include "internal/common/pgdb/errors.hpp"

#include <fmt/format.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::pgdb {

const Error ErrNoRows = NewError("no rows in result set");
const Error ErrPoolClosed = NewError("pool closed");
const Error ErrConnClosed = NewError("connection is closed");
const Error ErrTxCommitRollback = NewError("commit unexpectedly resulted in rollback");
const Error ErrConnLost = NewError("connection lost");

std::string ServerError::Message() const {
  return fmt::format("{}: {} (SQLSTATE {})", info_.severity, info_.message, info_.sqlState);
}

std::optional<ServerErrorInfo> AsServerError(const Error& err) {
  for (Error e = err; e;) {
    if (const auto* s = dynamic_cast<const ServerError*>(e.Get())) return s->Info();
    // One link per turn, until `e` turns null: a trace gives up the error it holds, any other
    // error the one it wraps.
    if (const auto* t = trace::AsTraced(e)) e = t->OrigErr();
    else e = e.Get()->Unwrap();
  }
  return std::nullopt;
}

std::string SQLState(const Error& err) {
  const auto info = AsServerError(err);
  return info ? info->sqlState : std::string();
}

bool IsConnectionError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrConnLost) || Is(err, ErrConnClosed) || Is(err, ErrPoolClosed)) return true;
  // Empty when no server error is in the chain, and then none of the codes below match.
  const std::string state = SQLState(err);
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace vesk::common::pgdb
