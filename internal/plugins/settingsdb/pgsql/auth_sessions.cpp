// Refresh-token sessions: one statement each on the current pool, without a ping.
#include "internal/common/dbi/pgpool/pgpool.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/settingsdb/auth_sessions.hpp"
#include "internal/plugins/settingsdb/pgsql/pgsql.hpp"

namespace vesk::plugins::settingsdb::pgsql {

namespace pgdb = common::pgdb;
namespace trace = common::trace;

// Makes the record first and then inserts it; a failure in either step returns the error and no
// session. The insert names neither id nor created_at and reads nothing back, so the returned ID
// stays 0 and CreatedAt is this process's time, not the row's.
Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(const Context& ctx, std::string_view email,
                                                              std::string_view fingerprint,
                                                              std::string_view passwordCrypted, bool isAdmin,
                                                              std::string_view ip) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  // wallNow() is also what the hourly purge compares expires_in with, so a replaced clock moves
  // both together.
  auto session = NewAuthSession(email, fingerprint, passwordCrypted, isAdmin, ip, wallNow());
  if (!session) return Fail(trace::Trace(session.error()));
  auto r = pool->Exec(ctx,
                      "insert into auth_sessions(email, fingerprint, refresh_token, expires_in, password_crypted, "
                      "is_admin, ip) values($1, $2, $3, $4, $5, $6, $7)",
                      {session->Email, session->Fingerprint, session->RefreshToken,
                       session->ExpiresIn.FormatRFC3339Nano(), session->PasswordCrypted, session->IsAdmin,
                       session->IP});
  if (!r) return Fail(trace::Trace(r.error()));
  return session;
}

// Finds and deletes the session in one statement, so a token can be taken once. The row is gone
// afterwards, which is why the statement returns every column the caller may need. ExpiresIn is
// handed back, not compared with the clock here.
Result<types::AuthSession> pgsqlSettingsDb::TakeAuthSession(const Context& ctx, std::string_view refreshToken) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  // A take that overlaps another one of the same token waits for its row lock and then finds the
  // row gone, so it deletes and returns nothing.
  auto session = common::dbi::pgpool::Struct<types::AuthSession>(*pool).QueryOne(
      ctx,
      "delete from auth_sessions where id = (select id from auth_sessions where refresh_token = $1 limit 1) "
      "returning id, email, refresh_token, fingerprint, expires_in, created_at, password_crypted, is_admin, ip",
      {refreshToken});
  if (!session) return Fail(trace::Trace(session.error()));
  return session;
}

// Matches the email exactly as given, without trimming or lower-casing. Expired sessions count
// until the purge deletes them: two current ones and one expired give 3.
Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context& ctx, std::string_view email) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  auto n = common::dbi::pgpool::Slice<int64_t>(*pool).Query(
      ctx, "select count(1) from auth_sessions where email = $1", {email});
  if (!n) return Fail(trace::Trace(n.error()));
  // The count comes back as one row even when nothing matches; the check keeps front() off an
  // empty vector.
  return n->empty() ? 0 : n->front();
}

// The number of deleted rows is not looked at, so an email without sessions succeeds too.
Status pgsqlSettingsDb::DropAuthSessions(const Context& ctx, std::string_view email) {
  const auto pool = currentPool();
  if (!pool) return Fail(trace::Trace(ErrNotOpen));
  if (auto r = pool->Exec(ctx, "delete from auth_sessions where email = $1", {email}); !r) {
    return Fail(trace::Trace(r.error()));
  }
  return {};
}

}  // namespace vesk::plugins::settingsdb::pgsql
