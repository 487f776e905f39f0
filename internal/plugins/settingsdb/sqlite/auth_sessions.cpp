// Refresh-token sessions: times as Unix seconds, read back in the local zone.
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/auth_sessions.hpp"
#include "internal/plugins/settingsdb/sqlite/database.hpp"
#include "internal/plugins/settingsdb/sqlite/sqlite.hpp"

namespace vesk::plugins::settingsdb::sqlite {

namespace trace = common::trace;
namespace sqlitedb = common::sqlitedb;
using common::timeutil::Time;

// Returned by TakeAuthSession when no row holds the token, which sets that case apart from a
// failed statement.
const Error ErrSessionNotFound = NewError("session not found");

namespace {

// The offset is looked up for the converted instant itself, not for the present, so a time on the
// other side of a daylight-saving change gets its own offset.
Time localTime(int64_t unixSeconds) {
  return Time::FromUnix(unixSeconds, 0, common::timeutil::LocalOffsetAt(unixSeconds));
}

// Reads columns by name, so a query that uses it must return all nine of them. The first failure
// is kept and turns the later reads into no-ops, which is why one check after the last read is
// enough.
Result<types::AuthSession> readSession(const sqlitedb::Stmt& s) {
  Error failed;
  // T is deduced from the output variable and selects the type the column is read as.
  const auto get = [&]<typename T>(std::string_view column, T& out) {
    if (failed) return;
    auto v = s.Get<T>(column);
    if (v) {
      out = std::move(*v);
    } else {
      failed = v.error();
    }
  };
  types::AuthSession out;
  // Times and the flag are stored as integers, so they are read into these first and converted
  // only once every read has succeeded.
  int64_t expires = 0, created = 0, admin = 0;
  get("id", out.ID);
  get("email", out.Email);
  get("refresh_token", out.RefreshToken);
  get("fingerprint", out.Fingerprint);
  get("expires_in", expires);
  get("created_at", created);
  get("password_crypted", out.PasswordCrypted);
  get("is_admin", admin);
  get("ip", out.IP);
  if (failed) return Fail(failed);
  out.ExpiresIn = localTime(expires);
  out.CreatedAt = localTime(created);
  out.IsAdmin = admin != 0;
  return out;
}

}  // namespace

Result<types::AuthSession> sqliteSetingsDb::CreateAuthSession(const Context& ctx, std::string_view email,
                                                              std::string_view fingerprint,
                                                              std::string_view passwordCrypted, bool isAdmin,
                                                              std::string_view ip) {
  // The returned session is this one, built before the insert, and not a copy read back from the
  // row.
  auto session = NewAuthSession(email, fingerprint, passwordCrypted, isAdmin, ip, opts_.now());
  if (!session) return Fail(trace::Trace(session.error()));
  auto st = write(ctx, [&](Conn& conn) {
    return conn.Exec(ctx,
                     "insert into auth_sessions(email, fingerprint, refresh_token, expires_in, created_at, "
                     "password_crypted, is_admin, ip) values(?, ?, ?, ?, ?, ?, ?, ?)",
                     {session->Email, session->Fingerprint, session->RefreshToken, session->ExpiresIn.Unix(),
                      session->CreatedAt.Unix(), session->PasswordCrypted, session->IsAdmin, session->IP});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return session;
}

// Lookup and removal are one statement, so a refresh token can be taken only once: a second call
// with it finds no row. The expiry plays no part in the lookup, so an expired session that is
// still stored is taken too.
Result<types::AuthSession> sqliteSetingsDb::TakeAuthSession(const Context& ctx, std::string_view refreshToken) {
  std::optional<types::AuthSession> taken;
  auto st = write(ctx, [&](Conn& conn) {
    return conn.Exec(ctx,
                     "delete from auth_sessions where id = "
                     "(select id from auth_sessions where refresh_token = ? limit 1) "
                     "returning id, email, refresh_token, fingerprint, expires_in, created_at, password_crypted, "
                     "is_admin, ip",
                     {refreshToken}, [&](const sqlitedb::Stmt& s) -> Status {
                       auto session = readSession(s);
                       if (!session) return Fail(session.error());
                       taken = std::move(*session);
                       return {};
                     });
  });
  if (!st) return Fail(trace::Trace(st.error()));
  // The row callback does not run when nothing matched, so the statement succeeds and the empty
  // optional is the only sign of an unknown token.
  if (!taken) return Fail(trace::Trace(ErrSessionNotFound));
  return std::move(*taken);
}

// Counts stored rows, including expired ones not yet dropped; an email without sessions gives 0.
Result<int64_t> sqliteSetingsDb::CountAuthSessions(const Context& ctx, std::string_view email) {
  auto conn = guardedConn(ctx);
  if (!conn) return Fail(trace::Trace(conn.error()));
  auto count = scalar(ctx, **conn, "select count() from auth_sessions where email = ?", {email});
  if (!count) return Fail(trace::Trace(count.error()));
  return *count;
}

// An email without sessions is a success, as a delete that matches nothing is no error.
Status sqliteSetingsDb::DropAuthSessions(const Context& ctx, std::string_view email) {
  auto st = write(ctx, [&](Conn& conn) { return conn.Exec(ctx, "delete from auth_sessions where email = ?", {email}); });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

// The comparison is strict and in whole seconds: at time 1000 a session with expires_in 999 goes
// and one with 1000 stays. The time comes from the same clock that CreateAuthSession passes on.
Status sqliteSetingsDb::DropExpiredAuthSessions(const Context& ctx) {
  auto st = write(ctx, [&](Conn& conn) {
    return conn.Exec(ctx, "delete from auth_sessions where expires_in < ?", {opts_.now().Unix()});
  });
  if (!st) return Fail(trace::Trace(st.error()));
  return {};
}

}  // namespace vesk::plugins::settingsdb::sqlite
