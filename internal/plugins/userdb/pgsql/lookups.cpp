// The PostgreSQL directory's lookups: authentication, main addresses, quotas, aliases and groups.

#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/funcs/funcs.hpp"
#include "internal/plugins/userdb/pgsql/ops.hpp"
#include "internal/plugins/userdb/pgsql/pgsql.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"
#include "internal/plugins/userdb/pgsql/tools/tools.hpp"

namespace vesk::plugins::userdb::pgsql {

namespace trace = common::trace;

using ops::normalised;
using ops::traced;

// A refused login is a successful Result holding AuthResult{}. A failed Result means that a
// statement or the settings read broke, so callers must keep the two apart.
Result<AuthResult> pgsqlUserDB::Auth(const Context& ctx, std::string_view sourceId,
                                     std::string_view address, std::string_view password,
                                     bool checkMaster) {
  // The digest of the empty text is stored for users created without a password; it must not
  // open their mailboxes.
  if (password.empty()) return AuthResult{};
  auto ok = sql::CheckAuth(ctx, *pool, sourceId, address, tools::PasswordHash(password));
  if (!ok) return Fail(trace::Trace(ok.error()));
  if (!*ok) return AuthResult{};
  if (!checkMaster) return AuthResult{true, false};
  // Read only after the digest matched, so a wrong password costs no settings read. Reading it on
  // each such login makes a changed MasterUsersGroup count at once.
  auto params = tools::GetSettings(ctx, sdbPluginRoot, sourceId);
  if (!params) return Fail(trace::Trace(params.error()));
  // Has to come before the membership query, which fails with ErrNoRows for a group name it cannot
  // find. Without this test a source with no master group would turn good logins into errors.
  if (params->MasterUsersGroup.empty()) return AuthResult{true, false};
  // Membership counts through nested groups: a user in "low" is a master when "top" is configured
  // and holds "low" two levels down.
  auto master = sql::IsMemberOfGroup(ctx, *pool, sourceId, address, params->MasterUsersGroup);
  if (!master) return Fail(trace::Trace(master.error()));
  return AuthResult{true, *master};
}

Result<std::string> pgsqlUserDB::UserByEmail(const Context& ctx, std::string_view sourceId,
                                             std::string_view address) {
  // The answer has two layers: a failed Result is a database error, an empty optional inside a
  // good one means that no main address matches. The two tests below take them in that order.
  auto main = sql::GetMainEmail(ctx, *pool, sourceId, normalised(address));
  if (!main) return Fail(trace::Trace(main.error()));
  if (!*main) return Fail(trace::Error("no user with this email"));
  return std::move(**main);
}

Result<std::string> pgsqlUserDB::NormalEmail(const Context& ctx, std::string_view sourceId,
                                             std::string_view address) {
  // Same query as UserByEmail; only the last step differs, where an empty optional becomes "" and
  // not an error.
  auto main = sql::GetMainEmail(ctx, *pool, sourceId, normalised(address));
  if (!main) return Fail(trace::Trace(main.error()));
  return main->value_or("");
}

Result<int64_t> pgsqlUserDB::UserQuotaMB(const Context& ctx, std::string_view sourceId,
                                         std::string_view address) {
  auto quota = sql::GetUserQuotaByEmail(ctx, *pool, sourceId, address);
  if (!quota) return Fail(trace::Trace(quota.error()));
  // -1 keeps "no such user" apart from a stored quota of 0, which is returned as 0.
  return quota->value_or(-1);
}

Result<std::vector<std::string>> pgsqlUserDB::ExpandAlias(const Context& ctx,
                                                          std::string_view sourceId,
                                                          std::string_view address) {
  return traced(funcs::ExpandAlias(ctx, *pool, sourceId, address));
}

Result<std::vector<std::string>> pgsqlUserDB::GetGroupMembers(const Context& ctx,
                                                              std::string_view sourceId,
                                                              std::string_view group) {
  // The name is matched with its case, so "MID" fails here with ErrNoRows while "mid" goes on to
  // the expansion. A group without members passes this step and ends as an empty list.
  auto email = sql::GetGroupEmailByName(ctx, *pool, sourceId, group);
  if (!email) return Fail(trace::Trace(email.error()));
  return traced(funcs::ExpandAlias(ctx, *pool, sourceId, *email));
}

Result<std::vector<std::string>> pgsqlUserDB::GetUserGroups(const Context& ctx,
                                                            std::string_view sourceId,
                                                            std::string_view address) {
  return traced(funcs::UserGroups(ctx, *pool, sourceId, address));
}

Result<bool> pgsqlUserDB::UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                              std::string_view address, std::string_view group) {
  // traced() takes its source location as a default argument, which is evaluated here, so the
  // trace line names this method and not the helper.
  return traced(sql::IsMemberOfGroup(ctx, *pool, sourceId, address, group));
}

Result<std::vector<std::string>> pgsqlUserDB::GetGroupNameList(const Context& ctx,
                                                               std::string_view sourceId) {
  return traced(sql::GetGroupNames(ctx, *pool, sourceId));
}

Result<std::vector<std::string>> pgsqlUserDB::GetGroupEmailList(const Context& ctx,
                                                                std::string_view sourceId) {
  return traced(sql::GetGroupsEmails(ctx, *pool, sourceId));
}

Result<std::vector<std::string>> pgsqlUserDB::GetLdapConnectionUris(const Context&,
                                                                    std::string_view) {
  return std::vector<std::string>{};
}

}  // namespace vesk::plugins::userdb::pgsql
