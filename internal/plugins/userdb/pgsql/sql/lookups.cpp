// The SQL of the directory's lookups: password check, main addresses, address-exists tests and
// quotas.
#include <openssl/crypto.h>

#include "internal/common/pgdb/conn.hpp"
#include "internal/common/pgdb/errors.hpp"
#include "internal/common/pgdb/reconnect.hpp"
#include "internal/plugins/userdb/pgsql/sql/addresses.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tables/tables.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using tables::Emails;
using tables::Users;

namespace {

// The single value of the first row of `s` on the source's pool; nothing when there is no row.
// A read that runs on every login and delivery: a pool that answered within the last second is
// not pinged first, and the statement is prepared once per connection and only executed after.
template <typename T>
Result<std::optional<T>> firstValue(const Context& ctx, Registry& registry, std::string_view sourceID,
                                    const gq::Stmt& s) {
  pgdb::Rows rows;
  const Status st = registry.Run(ctx, sourceID, [&](pgdb::Pool& pool) -> Status {
    auto conn = pool.Acquire(ctx, pgdb::kTrustRecent);
    if (!conn) return Fail(trace::Trace(conn.error()));
    const pgdb::Statement stmt{s.Text(), s.Params(), true};
    auto results = (*conn)->Pipeline(ctx, std::span(&stmt, 1));
    if (!results) return Fail(trace::Trace(results.error()));
    rows = std::move(results->front());
    return {};
  });
  if (!st) return Fail(trace::Trace(st.error()));
  if (rows.Empty()) return std::nullopt;
  auto v = rows[0].At<T>(0);
  if (!v) return Fail(trace::Trace(v.error()));
  return std::optional<T>(std::move(*v));
}

// Whether a row of emails holds `email`; with `owner`, rows of that owner (`owner` = `ownerID`)
// are left out.
Result<bool> emailExists(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view email,
                         const gq::Col* owner, std::string_view ownerID) {
  gq::Stmt s("SELECT ");
  s << dt::Count1() << " > 0 FROM " << Emails.T << " WHERE " << Eq(Emails.Email, email);
  if (owner) {
    s << " AND (" << *owner << " IS NULL OR " << *owner << " <> ";
    s.Arg(std::string(ownerID)) << ")";
  }
  auto exists = firstValue<bool>(ctx, registry, sourceID, s);
  if (!exists) return Fail(trace::Trace(exists.error()));
  return exists->value_or(false);
}

}  // namespace

Result<bool> CheckAuth(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view email,
                       std::string_view passwordHash) {
  // The stored digest is read and compared here rather than in the statement, so that the time
  // a comparison takes tells nothing about how much of a guessed digest was right.
  gq::Stmt s("SELECT ");
  s << Users.Password << " FROM " << Emails.T << " INNER JOIN " << Users.T << " ON " << Emails.UserID << " = "
    << Users.ID << " WHERE " << Eq(Emails.Email, email) << " AND " << Emails.Main << " IS TRUE";
  auto stored = firstValue<std::string>(ctx, registry, sourceID, s);
  if (!stored) return Fail(trace::Trace(stored.error()));
  if (!*stored || (*stored)->size() != passwordHash.size()) return false;
  return CRYPTO_memcmp((*stored)->data(), passwordHash.data(), passwordHash.size()) == 0;
}

Result<std::optional<std::string>> GetMainEmail(const Context& ctx, Registry& registry, std::string_view sourceID,
                                                std::string_view email) {
  gq::Stmt s("SELECT ");
  s << Emails.Email << " FROM " << Emails.T << " WHERE " << Eq(Emails.Email, email) << " AND " << Emails.Main
    << " IS TRUE";
  auto main = firstValue<std::string>(ctx, registry, sourceID, s);
  if (!main) return Fail(trace::Trace(main.error()));
  return main;
}

Result<bool> IsEmailExist(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view email) {
  auto exists = emailExists(ctx, registry, sourceID, email, nullptr, {});
  if (!exists) return Fail(trace::Trace(exists.error()));
  return exists;
}

Result<bool> IsEmailExistExcludeUser(const Context& ctx, Registry& registry, std::string_view sourceID,
                                     std::string_view email, std::string_view userID) {
  auto exists = emailExists(ctx, registry, sourceID, email, &Emails.UserID, userID);
  if (!exists) return Fail(trace::Trace(exists.error()));
  return exists;
}

Result<bool> IsEmailExistExcludeGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                                      std::string_view email, std::string_view groupID) {
  auto exists = emailExists(ctx, registry, sourceID, email, &Emails.GroupID, groupID);
  if (!exists) return Fail(trace::Trace(exists.error()));
  return exists;
}

Result<bool> IsEmailExistExcludeRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                                         std::string_view email, std::string_view redirectID) {
  auto exists = emailExists(ctx, registry, sourceID, email, &Emails.RedirectID, redirectID);
  if (!exists) return Fail(trace::Trace(exists.error()));
  return exists;
}

Result<std::optional<int64_t>> GetUserQuotaByEmail(const Context& ctx, Registry& registry,
                                                   std::string_view sourceID, std::string_view email) {
  gq::Stmt s("SELECT ");
  s << Users.Quota << " FROM " << Emails.T << " INNER JOIN " << Users.T << " ON " << Emails.UserID << " = "
    << Users.ID << " WHERE " << Eq(Emails.Email, email) << " AND " << Emails.Main << " IS TRUE";
  auto quota = firstValue<int64_t>(ctx, registry, sourceID, s);
  if (!quota) return Fail(trace::Trace(quota.error()));
  return quota;
}

}  // namespace vesk::plugins::userdb::pgsql::sql
