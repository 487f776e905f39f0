// The PostgreSQL directory's global address list, domain rename and connection check.

#include "internal/common/pgdb/tx.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/ops.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace trace = common::trace;
namespace pgdb = common::pgdb;
using ops::normalised;

namespace {

// The alternates stay empty unless the caller passes them; only the single lookup of a user does.
types::GALObjectInfo entry(std::string email, std::string displayName,
                           std::vector<std::string> altEmails = {}) {
  types::GALObjectInfo info;
  info.Email = std::move(email);
  info.DisplayName = std::move(displayName);
  info.AltEmails = std::move(altEmails);
  return info;
}

}  // namespace

Result<std::optional<types::GALObjectInfo>> pgsqlUserDB::GetGALObjectInfo(
    const Context& ctx, std::string_view sourceId, std::string_view address) {
  // The normalised form is used for the queries and is also what the returned entry shows, so a
  // caller gets back the cleaned address and not its own spelling.
  const std::string email = normalised(address);
  auto user = sql::GetUserGALInfoByEmail(ctx, *pool, sourceId, email);
  if (!user) return Fail(trace::Trace(user.error()));
  // The kinds are tried in turn, user, group, redirect, and a later query runs only if the earlier
  // ones found nothing. A failed query ends the search at once, so a database error is never
  // mistaken for a missing address.
  if (*user) return entry(email, (*user)->DisplayName, std::move((*user)->AlternateEmails));
  auto group = sql::GetGroupGALInfoByEmail(ctx, *pool, sourceId, email);
  if (!group) return Fail(trace::Trace(group.error()));
  if (*group) return entry(email, (*group)->Name);
  auto redirect = sql::GetRedirectGALInfoByEmail(ctx, *pool, sourceId, email);
  if (!redirect) return Fail(trace::Trace(redirect.error()));
  if (*redirect) return entry(email, (*redirect)->Name);
  // An unknown address is an error here, not an empty optional, so callers must look at the error
  // to tell it from success.
  return Fail(trace::Error("no user with this email"));
}

Result<std::vector<types::GALObjectInfo>> pgsqlUserDB::GetGALAllObjectsInfos(
    const Context& ctx, std::string_view sourceId) {
  std::vector<types::GALObjectInfo> out;
  auto groups = sql::GetAllGroupsGALInfo(ctx, *pool, sourceId);
  if (!groups) return Fail(trace::Trace(groups.error()));
  // Groups come first, then users, then redirects. The order within a kind is whatever its query
  // gives.
  for (auto& g : *groups) out.push_back(entry(std::move(g.Email), std::move(g.Name)));
  auto users = sql::GetAllUsersGALInfo(ctx, *pool, sourceId);
  if (!users) return Fail(trace::Trace(users.error()));
  for (auto& u : *users) out.push_back(entry(std::move(u.Email), std::move(u.DisplayName)));
  auto redirects = sql::GetAllRedirectsGALInfo(ctx, *pool, sourceId);
  if (!redirects) return Fail(trace::Trace(redirects.error()));
  for (auto& r : *redirects) out.push_back(entry(std::move(r.Email), std::move(r.Name)));
  return out;
}

Status pgsqlUserDB::RenameDomain(const Context& ctx, std::string_view sourceId,
                                 std::string_view oldDomain, std::string_view newDomain) {
  // Both domains are normalised before the SQL sees them, so " ABC.RU " and "abc.ru" name the same
  // domain and renaming one to the other counts as a clash.
  return ops::traced(
      sql::RenameDomain(ctx, *pool, sourceId, normalised(oldDomain), normalised(newDomain)));
}

Status pgsqlUserDB::Check(const Context& ctx, std::string_view sourceId, std::string_view) {
  auto conn = pool->Get(ctx, sourceId);
  // This return comes before the guard exists: without a pool there is nothing to take out of the
  // table.
  if (!conn) return Fail(trace::Trace(conn.error()));
  // From here on the source leaves the table however the test ends, so that the next request
  // connects with the settings as they are stored then.
  struct Forget {
    pool::Pool& table;
    std::string_view id;
    // Runs on every way out below, after InTx has finished with the connection. The pool handle
    // was declared earlier and is therefore destroyed later than this guard.
    ~Forget() { table.Remove(id); }
  } forget{*pool, sourceId};
  const Status tested = pgdb::InTx(ctx, **conn, [&](pgdb::Tx& tx) -> Status {
    // Creating a table shows that the source's role may change the schema, which a plain query
    // would not. PostgreSQL's DDL is transactional and the table is dropped in the same
    // transaction, so neither a commit nor a rollback leaves it behind.
    if (auto r = tx.Exec(ctx, "create table foo(i integer);"); !r) return Fail(r.error());
    if (auto r = tx.Exec(ctx, "drop table foo;"); !r) return Fail(r.error());
    return {};
  });
  if (!tested) return Fail(trace::Trace(tested.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::pgsql
