/*
 * Finds what an address delivers to and which groups hold a user, leaving the descent through
 * nested groups to single SQL statements. Both functions first get the source's pool from the
 * registry and return at the first failing statement, never with a partial list. The merging and
 * the final ordering happen here in memory, so the order doesn't depend on the database's
 * collation.
 */
#include "internal/plugins/userdb/pgsql/funcs/funcs.hpp"

#include <algorithm>
#include <set>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/pgsql/sql/sql.hpp"

namespace vesk::plugins::userdb::pgsql::funcs {

namespace trace = common::trace;
namespace unicode = common::helpers::unicode;
using common::pgdb::Pool;

Result<std::vector<std::string>> ExpandAlias(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                             std::string_view address) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  const std::string email = unicode::ToLower(unicode::TrimSpace(address));
  auto destinations = sql::GetRedirectDestinationsByEmail(ctx, **pool, email);
  if (!destinations) return Fail(trace::Trace(destinations.error()));
  // The destinations and the address itself that are groups expand to their members, nested
  // groups included, in one statement; any other destination is an address of its own.
  std::vector<std::string> candidates = *destinations;
  // The address joins the candidates but not the destinations, so a group's own address expands
  // without ever being returned by the loop below.
  candidates.push_back(email);
  auto expansion = sql::ExpandGroupEmails(ctx, **pool, candidates);
  if (!expansion) return Fail(trace::Trace(expansion.error()));
  const std::set<std::string> groups(expansion->GroupEmails.begin(), expansion->GroupEmails.end());
  std::set<std::string> out(expansion->MemberEmails.begin(), expansion->MemberEmails.end());  // byte-wise order
  for (auto& d : *destinations) {
    // A destination that is a group is left out even if it has no members. With destinations {g,
    // x} and g a group holding only a, the result is {a, x}.
    if (!groups.contains(d)) out.insert(std::move(d));
  }
  auto main = sql::GetUserMainEmailByAlternate(ctx, **pool, email);
  if (!main) return Fail(trace::Trace(main.error()));
  // For an alternate address that is neither a redirect nor a group, this is the only entry.
  if (*main) out.insert(std::move(**main));
  return std::vector<std::string>(out.begin(), out.end());
}

Result<std::vector<std::string>> UserGroups(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                            std::string_view address) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto userID = sql::GetUserIDByEmail(ctx, **pool, address);
  if (!userID) return Fail(trace::Trace(userID.error()));
  // An empty id means that no user has this address, which is a normal answer and not an error.
  if (userID->empty()) return std::vector<std::string>{};
  auto names = sql::GetGroupNamesHoldingUserID(ctx, **pool, *userID);
  if (!names) return Fail(trace::Trace(names.error()));
  // std::string compares bytes as unsigned values, so upper-case ASCII names come before
  // lower-case ones.
  std::sort(names->begin(), names->end());
  return names;
}

}  // namespace vesk::plugins::userdb::pgsql::funcs
