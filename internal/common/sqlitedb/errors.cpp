#include "internal/common/sqlitedb/errors.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "internal/common/trace/trace.hpp"

namespace vesk::common::sqlitedb {

std::string SQLiteError::Message() const { return fmt::format("sqlite: {} (code {})", message_, code_); }

Error LastError(sqlite3* db, int code) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  // The connection's last error belongs to its last call; when that call was not the one that
  // failed with `code`, SQLite's text for the code is the honest one.
  if (db && (extended & 0xff) != (code & 0xff)) {
    return trace::Trace(Error(std::make_shared<SQLiteError>(code, sqlite3_errstr(code))));
  }
  return trace::Trace(Error(std::make_shared<SQLiteError>(extended, msg ? msg : "unknown error")));
}

int Code(const Error& err) {
  for (Error e = err; e;) {
    if (const auto* s = dynamic_cast<const SQLiteError*>(e.Get())) return s->Code();
    if (const auto* t = trace::AsTraced(e)) e = t->OrigErr();
    else e = e.Get()->Unwrap();
  }
  return 0;
}

}  // namespace vesk::common::sqlitedb
