// The JSON-file directory's read operations and its domain rename: each loads the source's file
// and answers from that copy.

#include <fmt/format.h>

#include "internal/common/helpers/unicode/unicode.hpp"
#include "internal/common/trace/trace.hpp"
#include "internal/common/util/email.hpp"
#include "internal/plugins/userdb/jsonfile/jerrors/jerrors.hpp"
#include "internal/plugins/userdb/jsonfile/jsonfile.hpp"
#include "internal/plugins/userdb/jsonfile/udb/udb.hpp"

namespace vesk::plugins::userdb::jsonfile {

namespace trace = common::trace;
using udb::LoadedJson;

namespace {

// Loads the source and hands the copy to `answer`; a failed load is returned traced.
template <typename Answer>
auto WithLoaded(const Context& ctx, std::string_view sourceId, Answer&& answer)
    -> std::invoke_result_t<Answer, const LoadedJson&> {
  // This overload takes no lock from the caller, and whatever load locked is let go again before
  // `answer` runs. The answer therefore works on a private copy. The file is read on each call, so
  // a change saved by another process shows up at the next call.
  auto l = udb::LoadJsonDB(ctx, sdbPluginRoot, sourceId);
  if (!l) return Fail(trace::Trace(l.error()));
  // `l` dies when this returns, so an answer must hand back values of its own, never a pointer or
  // reference into the loaded lists. The callbacks below capture their arguments by reference,
  // which holds because they run before the calling method returns.
  return answer(*l);
}

// The name, or the address, of every group in file order.
template <typename Field>
Result<std::vector<std::string>> GroupFields(const Context& ctx, std::string_view sourceId,
                                             Field field) {
  // `field` is a pointer to a string member of GroupWithMembers, which lets the name list and the
  // address list share this loop. Empty and repeated values are kept, so the result has one entry
  // per group.
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& g : types::Items(l.DB.Groups)) out.push_back(g.*field);
    return out;
  });
}

// The loaded list as stored, handed over untyped.
template <typename T>
Result<AnyValue> ListOf(const Context& ctx, std::string_view sourceId,
                        types::NullableList<T> structs::JsonDB::*list) {
  // The pointer to member picks the list and also fixes T, so the three callers differ only in the
  // member they name.
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<AnyValue> {
    return AnyValue(types::Items(l.DB.*list));
  });
}

// Groups and redirects leave `altEmails` out and so get an empty list. The strings are taken by
// value and moved on, which leaves the loaded records as they were.
types::GALObjectInfo GalEntry(std::string displayName, std::string email,
                              std::vector<std::string> altEmails = {}) {
  types::GALObjectInfo info;
  info.DisplayName = std::move(displayName);
  info.Email = std::move(email);
  info.AltEmails = std::move(altEmails);
  return info;
}

// Rewrites the address when its domain is `oldDomain` (lower-cased).
void MoveAddress(std::string& address, std::string_view oldDomain, std::string_view newDomain) {
  const auto parts = common::util::SplitEmail(address);
  if (parts.domain == oldDomain) address = fmt::format("{}@{}", parts.local, newDomain);
}

void MoveAddresses(types::NullableList<std::string>& list, std::string_view oldDomain,
                   std::string_view newDomain) {
  // An absent list stays absent, so it is still written as null and does not turn into an empty
  // array.
  if (!list) return;
  for (auto& a : *list) MoveAddress(a, oldDomain, newDomain);
}

}  // namespace

Result<AuthResult> jsonUserDB::Auth(const Context& ctx, std::string_view sourceId,
                                    std::string_view address, std::string_view password,
                                    bool checkMaster) {
  // A load failure and a refused login both come back as an error of the same Result; the password
  // check itself is left to CheckAuth on the loaded copy.
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<AuthResult> {
    return l.CheckAuth(address, password, checkMaster);
  });
}

Result<std::string> jsonUserDB::UserByEmail(const Context& ctx, std::string_view sourceId,
                                            std::string_view address) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::string> {
    const types::User* u = l.UserByEmail(address);
    // The lookup reports an unknown address with a null pointer, which becomes an error here, so
    // callers never receive an empty string for a missing user.
    if (!u) return Fail(trace::Trace(jerrors::ErrNoSuchUserEmail));
    // Returns the main address stored in the user's record, not the text the caller passed in. It
    // is copied into the result because `u` points into the loaded copy.
    return u->Email;
  });
}

Result<std::string> jsonUserDB::NormalEmail(const Context& ctx, std::string_view sourceId,
                                            std::string_view address) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::string> {
    return l.NormalizeEmail(address);
  });
}

Result<std::vector<std::string>> jsonUserDB::ExpandAlias(const Context& ctx,
                                                         std::string_view sourceId,
                                                         std::string_view address) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::vector<std::string>> {
    return l.ExpandAlias(address);
  });
}

Result<std::vector<std::string>> jsonUserDB::GetUserGroups(const Context& ctx,
                                                           std::string_view sourceId,
                                                           std::string_view address) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::vector<std::string>> {
    return l.UserGroups(address);
  });
}

Result<bool> jsonUserDB::UserIsMemberOfGroup(const Context& ctx, std::string_view sourceId,
                                             std::string_view address, std::string_view group) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<bool> {
    // Membership is asked by Uid, so the address has to be resolved to a user first. An unknown
    // address is an error and not `false`, which lets callers tell "no such user" from "not a
    // member".
    const types::User* u = l.UserByEmail(address);
    if (!u) return Fail(jerrors::ErrNoSuchUserEmail);
    return l.IsMemberOfGroup(u->Uid, group);
  });
}

Result<int64_t> jsonUserDB::UserQuotaMB(const Context& ctx, std::string_view sourceId,
                                        std::string_view address) {
  return WithLoaded(ctx, sourceId,
                    [&](const LoadedJson& l) -> Result<int64_t> { return l.UserQuotaMB(address); });
}

Result<std::vector<std::string>> jsonUserDB::GetGroupNameList(const Context& ctx,
                                                              std::string_view sourceId) {
  return GroupFields(ctx, sourceId, &types::GroupWithMembers::Name);
}

Result<std::vector<std::string>> jsonUserDB::GetGroupEmailList(const Context& ctx,
                                                               std::string_view sourceId) {
  return GroupFields(ctx, sourceId, &types::GroupWithMembers::Email);
}

Result<std::vector<std::string>> jsonUserDB::GetGroupMembers(const Context& ctx,
                                                             std::string_view sourceId,
                                                             std::string_view group) {
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Result<std::vector<std::string>> {
    const types::GroupWithMembers* g = l.GroupByName(group);
    // An unknown group gives an empty list and no error, unlike the unknown address in
    // UserIsMemberOfGroup. A caller cannot tell it from a group that expands to nothing.
    if (!g) return std::vector<std::string>{};
    // The group is found by name, but the expansion starts from its address, so the answer is the
    // same as that of ExpandAlias for the group's address.
    return l.ExpandAlias(g->Email);
  });
}

Result<std::optional<types::GALObjectInfo>> jsonUserDB::GetGALObjectInfo(const Context& ctx,
                                                                         std::string_view sourceId,
                                                                         std::string_view address) {
  using Answer = Result<std::optional<types::GALObjectInfo>>;
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Answer {
    // The order decides when an address fits more than one kind of record: a user wins over a
    // group, and a group over a redirect. Only a user's entry carries alternate addresses.
    if (const types::User* u = l.UserByEmail(address)) {
      return GalEntry(u->DisplayName, u->Email, types::Items(u->AlternateEmails));
    }
    if (const types::GroupWithMembers* g = l.GroupByEmail(address)) {
      return GalEntry(g->Name, g->Email);
    }
    if (const types::Redirect* r = l.RedirectByEmail(address)) {
      return GalEntry(r->Name, r->Email);
    }
    // An address that fits no record ends as an error, so the optional in the result type is never
    // returned empty here.
    return Fail(trace::Trace(jerrors::ErrNoSuchUserEmail));
  });
}

Result<std::vector<types::GALObjectInfo>> jsonUserDB::GetGALAllObjectsInfos(
    const Context& ctx, std::string_view sourceId) {
  using Answer = Result<std::vector<types::GALObjectInfo>>;
  return WithLoaded(ctx, sourceId, [&](const LoadedJson& l) -> Answer {
    std::vector<types::GALObjectInfo> out;
    // Groups come first, then users, then redirects, each in file order, and nothing is sorted or
    // merged. The users' entries leave out the alternate addresses that GetGALObjectInfo includes.
    for (const auto& g : types::Items(l.DB.Groups)) out.push_back(GalEntry(g.Name, g.Email));
    for (const auto& u : types::Items(l.DB.Users)) out.push_back(GalEntry(u.DisplayName, u.Email));
    for (const auto& r : types::Items(l.DB.Redirects)) out.push_back(GalEntry(r.Name, r.Email));
    return out;
  });
}

Result<AnyValue> jsonUserDB::GetUsersList(const Context& ctx, std::string_view sourceId) {
  return ListOf(ctx, sourceId, &structs::JsonDB::Users);
}

Result<AnyValue> jsonUserDB::GetGroupsList(const Context& ctx, std::string_view sourceId) {
  return ListOf(ctx, sourceId, &structs::JsonDB::Groups);
}

Result<AnyValue> jsonUserDB::GetRedirectsList(const Context& ctx, std::string_view sourceId) {
  return ListOf(ctx, sourceId, &structs::JsonDB::Redirects);
}

Result<std::vector<std::string>> jsonUserDB::GetLdapConnectionUris(const Context&,
                                                                   std::string_view) {
  // A JSON file has no LDAP connection, so the answer is an empty list for any source id, even an
  // unknown one, and no file is loaded.
  return std::vector<std::string>{};
}

Status jsonUserDB::RenameDomain(const Context& ctx, std::string_view sourceId,
                                std::string_view oldDomain, std::string_view newDomain) {
  // One lock covers the load, the changes and the save. Without it, another edit saved between the
  // load and the save would be overwritten by this older copy.
  const udb::SourceLock lock = udb::jsonDBLock(sourceId);
  // Passing `lock` makes the load take the file lock too, and it stays held until `lock` is
  // destroyed at the end of this method.
  auto l = udb::LoadJsonDB(ctx, sdbPluginRoot, sourceId, lock);
  if (!l) return Fail(trace::Trace(l.error()));
  // Lower-cased once here because MoveAddress compares exactly: a call with "Old.org" looks for
  // "old.org".
  const std::string from = common::helpers::unicode::ToLower(oldDomain);
  // The changes are made in the loaded copy only and reach the file in the single SaveDB below.
  // Each list is tested first because it may be absent, and an absent one has nothing to rename.
  if (l->DB.Users) {
    for (auto& u : *l->DB.Users) {
      MoveAddress(u.Email, from, newDomain);
      MoveAddresses(u.AlternateEmails, from, newDomain);
    }
  }
  if (l->DB.Groups) {
    for (auto& g : *l->DB.Groups) {
      MoveAddress(g.Email, from, newDomain);
      MoveAddresses(g.AlternateEmails, from, newDomain);
    }
  }
  if (l->DB.Redirects) {
    for (auto& r : *l->DB.Redirects) {
      MoveAddress(r.Email, from, newDomain);
      // Destinations that point into the old domain move as well, so a redirect to a renamed
      // mailbox keeps reaching it. Destinations in other domains are left alone.
      MoveAddresses(r.Destinations, from, newDomain);
    }
  }
  // This has to be the overload that takes the lock. SaveDB without it would lock the source's
  // mutex again while this thread holds it, and would never return. The file is written even when
  // no address matched.
  if (auto s = l->SaveDB(ctx, lock); !s) return Fail(trace::Trace(s.error()));
  return {};
}

}  // namespace vesk::plugins::userdb::jsonfile
