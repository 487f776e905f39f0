// Group membership of the LDAP directory: a user's groups, the membership test and a group's
// members.

#include <algorithm>

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/plugins/userdb/ldap/ldap.hpp"
#include "internal/plugins/userdb/ldap/ldap_lookup.hpp"

namespace vesk::plugins::userdb::ldap {

namespace trace = common::trace;

namespace {

// The user's groups through the UserGroupsCache, a miss stored for `ttl`. `complete` is false
// when the answer was built while a search failed; nothing is stored then.
Result<std::vector<std::string>> getUserGroups(const Context& ctx, cache::Holder& h,
                                               std::string_view sourceId, std::string_view address,
                                               std::chrono::seconds ttl, bool& complete) {
  // The same key serves the lookup and the later store, so both must go through ugCacheKey.
  const std::string key = ugCacheKey(sourceId, address);
  if (auto hit = h.UserGroupsCache.GetValue(key)) {
    // Only complete answers are ever stored, so a hit is complete. Without this line
    // UserIsMemberOfGroup would keep its false and not store a result worked out from cached
    // groups.
    complete = true;
    return std::move(*hit);
  }
  auto groups = uncachedLookup<std::vector<std::string>>(
      ctx, sourceId, [&](udb::activeConn& conn) { return conn.UserGroups(ctx, address); }, &complete);
  if (!groups) return Fail(trace::Trace(groups.error()));
  // An empty but complete list is stored as well, so a user without groups is not searched for
  // again until `ttl` is over. An incomplete list is still returned to the caller.
  if (complete) h.UserGroupsCache.Set(key, *groups, ttl);
  return groups;
}

}  // namespace

std::string ugCacheKey(std::string_view sourceId, std::string_view address) {
  return fmt::format("{}|{}", sourceId, address);
}

Result<std::vector<std::string>> ldapUserDB::GetUserGroups(const Context& ctx,
                                                           std::string_view sourceId,
                                                           std::string_view address) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  bool complete = false;
  // The lifetime is read on each call, even if the cache then answers. It affects only a new store
  // and leaves an existing entry's expiry alone.
  auto groups = getUserGroups(ctx, **h, sourceId, address, getCacheTTL(ctx, sourceId), complete);
  if (!groups) return Fail(trace::Trace(groups.error()));
  return groups;
}

Result<bool> ldapUserDB::UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                             std::string_view address, std::string_view group) {
  auto h = holder();
  if (!h) return Fail(trace::Trace(h.error()));
  const std::string key = fmt::format("{}|{}|{}", sourceId, address, group);
  // The test is whether an entry exists, not what it holds: a cached false is returned as an
  // answer.
  if (const auto hit = (*h)->UserIsMemberOfCache.GetValue(key)) return *hit;
  // One lifetime serves both entries, but each counts from its own store. With 60 s, groups stored
  // at 0 s and a membership worked out from them at 50 s expire at 60 s and 110 s.
  const auto ttl = getCacheTTL(ctx, sourceId);
  bool complete = false;
  auto groups = getUserGroups(ctx, **h, sourceId, address, ttl, complete);
  if (!groups) return Fail(trace::Trace(groups.error()));
  // Only the directory's names are lower-cased, so callers must pass `group` in lower case. For
  // the groups Inner, Outer and Pong, "inner" gives true and "Inner" gives false.
  const bool member = std::ranges::any_of(
      *groups, [&](const std::string& name) { return common::helpers::unicode::ToLower(name) == group; });
  if (complete) (*h)->UserIsMemberOfCache.Set(key, member, ttl);
  return member;
}

Result<std::vector<std::string>> ldapUserDB::GetGroupMembers(const Context& ctx,
                                                             std::string_view sourceId,
                                                             std::string_view group) {
  // Members are not cached; this only turns away calls made before Init.
  if (auto h = holder(); !h) return Fail(trace::Trace(h.error()));
  auto members = uncachedLookup<std::vector<std::string>>(
      ctx, sourceId, [&](udb::activeConn& conn) { return conn.FindGroupMembersByGroupName(ctx, group); });
  if (!members) return Fail(trace::Trace(members.error()));
  return members;
}

}  // namespace vesk::plugins::userdb::ldap
