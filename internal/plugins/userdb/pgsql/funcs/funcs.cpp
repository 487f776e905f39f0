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

namespace {

// Adds the main addresses of the group's member users, nested groups included, to `out`. Groups
// already in `expanded` are skipped, which ends every cycle. A work list rather than recursion,
// so that however deep the nesting, the stack does not grow with it.
Status expandAliasRecurGroup(const Context& ctx, Pool& pool, const std::string& groupID,
                             std::set<std::string>& expanded, std::set<std::string>& out) {
  std::vector<std::string> pending{groupID};
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    if (!expanded.insert(current).second) continue;
    auto members = sql::GetGroupMemberIDs(ctx, pool, current);
    if (!members) return Fail(trace::Trace(members.error()));
    for (const auto& userID : members->Users) {
      auto email = sql::GetUserMainEmailByID(ctx, pool, userID);
      if (!email) return Fail(trace::Trace(email.error()));
      out.insert(std::move(*email));
    }
    for (auto& g : members->Groups) {
      if (!expanded.contains(g)) pending.push_back(std::move(g));
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ExpandAlias(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                             std::string_view address) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  const std::string email = unicode::ToLower(unicode::TrimSpace(address));
  std::set<std::string> out;       // std::string orders byte-wise
  std::set<std::string> expanded;  // one set for the whole call

  const auto expandIfGroup = [&](const std::string& candidate) -> Result<bool> {
    auto groupID = sql::GetGroupIDByEmail(ctx, **pool, candidate);
    if (!groupID) return Fail(trace::Trace(groupID.error()));
    if (!*groupID) return false;
    if (auto st = expandAliasRecurGroup(ctx, **pool, **groupID, expanded, out); !st) {
      return Fail(trace::Trace(st.error()));
    }
    return true;
  };

  auto destinations = sql::GetRedirectDestinationsByEmail(ctx, **pool, email);
  if (!destinations) return Fail(trace::Trace(destinations.error()));
  for (auto& d : *destinations) {
    auto wasGroup = expandIfGroup(d);
    if (!wasGroup) return Fail(trace::Trace(wasGroup.error()));
    if (!*wasGroup) out.insert(std::move(d));
  }
  if (auto wasGroup = expandIfGroup(email); !wasGroup) return Fail(trace::Trace(wasGroup.error()));
  auto main = sql::GetUserMainEmailByAlternate(ctx, **pool, email);
  if (!main) return Fail(trace::Trace(main.error()));
  if (*main) out.insert(std::move(**main));
  return std::vector<std::string>(out.begin(), out.end());
}

Result<std::vector<std::string>> UserGroups(const Context& ctx, pool::Pool& registry, std::string_view sourceID,
                                            std::string_view address) {
  auto pool = registry.Get(ctx, sourceID);
  if (!pool) return Fail(trace::Trace(pool.error()));
  auto userID = sql::GetUserIDByEmail(ctx, **pool, address);
  if (!userID) return Fail(trace::Trace(userID.error()));
  if (userID->empty()) return std::vector<std::string>{};
  auto direct = sql::GetGroupsContainsMemberUserID(ctx, **pool, *userID);
  if (!direct) return Fail(trace::Trace(direct.error()));

  // Depth first up the containing groups; a group already found is not climbed again.
  std::set<std::string> found;
  std::vector<std::string> names;
  std::vector<structs::GroupIDName> pending(direct->rbegin(), direct->rend());
  while (!pending.empty()) {
    const structs::GroupIDName g = std::move(pending.back());
    pending.pop_back();
    if (!found.insert(g.ID).second) continue;
    names.push_back(g.Name);
    auto containers = sql::GetGroupsContainsMemberGroupID(ctx, **pool, g.ID);
    if (!containers) return Fail(trace::Trace(containers.error()));
    for (auto it = containers->rbegin(); it != containers->rend(); ++it) {
      if (!found.contains(it->ID)) pending.push_back(std::move(*it));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vesk::plugins::userdb::pgsql::funcs
