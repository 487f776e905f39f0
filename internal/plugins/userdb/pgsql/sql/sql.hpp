// The SQL of the PostgreSQL user directory: users, groups, memberships and redirects. Statements
// are built from the table descriptors with every value bound as a parameter; lists travel as one
// text[] or uuid[] parameter. Nothing here validates or normalises: callers pass trimmed,
// lower-cased addresses and password digests, which are stored and compared byte for byte.
//
// Operations given a registry take the source's pool with Get first. Writes of several
// statements run in one transaction, so a failed one leaves the database as it was. Every
// failure comes back traced; not-found answers are as each function says. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context/context.hpp"
#include "internal/common/errors/error.hpp"
#include "internal/common/pgdb/pool.hpp"
#include "internal/plugins/userdb/pgsql/pool/pool.hpp"
#include "internal/plugins/userdb/pgsql/structs/structs.hpp"
#include "internal/types/directory.hpp"

namespace vesk::plugins::userdb::pgsql::sql {

using common::pgdb::Pool;
using Registry = pool::Pool;

// --- Lookups ----------------------------------------------------------------------------------

// Whether `passwordHash` is the stored digest of the user whose main address `email` is; the
// digests are compared in constant time. An alternate address, a group's or a redirect's address
// never matches.
Result<bool> CheckAuth(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view email,
                       std::string_view passwordHash);
// `email` when it is the main address of any owner; nothing otherwise.
Result<std::optional<std::string>> GetMainEmail(const Context& ctx, Registry& registry, std::string_view sourceID,
                                                std::string_view email);
// Whether any owner holds `email`, as a main or an alternate address.
Result<bool> IsEmailExist(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view email);
// The same, leaving out the addresses of the given user (group, redirect): a row counts when its
// owner column is NULL or names another object.
Result<bool> IsEmailExistExcludeUser(const Context& ctx, Registry& registry, std::string_view sourceID,
                                     std::string_view email, std::string_view userID);
Result<bool> IsEmailExistExcludeGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                                      std::string_view email, std::string_view groupID);
Result<bool> IsEmailExistExcludeRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                                         std::string_view email, std::string_view redirectID);
// The quota in megabytes of the user whose main address `email` is; nothing when there is none.
Result<std::optional<int64_t>> GetUserQuotaByEmail(const Context& ctx, Registry& registry,
                                                   std::string_view sourceID, std::string_view email);

// --- Global address list and domain rename --------------------------------------------------

// "new domain already exists": returned by RenameDomain without a trace, for comparing with Is.
extern const Error ErrNewDomainAlreadyExists;

// The user, group or redirect holding `email` as its main address, for its address-list entry;
// nothing when there is none. The user comes with its alternates (in no fixed order).
Result<std::optional<structs::User>> GetUserGALInfoByEmail(const Context& ctx, Registry& registry,
                                                           std::string_view sourceID, std::string_view email);
Result<std::optional<structs::Group>> GetGroupGALInfoByEmail(const Context& ctx, Registry& registry,
                                                             std::string_view sourceID, std::string_view email);
Result<std::optional<structs::Redirect>> GetRedirectGALInfoByEmail(const Context& ctx, Registry& registry,
                                                                   std::string_view sourceID,
                                                                   std::string_view email);
// Every user's (group's, redirect's) main address with its display name (name), in the
// database's order; users without alternates.
Result<std::vector<structs::User>> GetAllUsersGALInfo(const Context& ctx, Registry& registry,
                                                      std::string_view sourceID);
Result<std::vector<structs::Group>> GetAllGroupsGALInfo(const Context& ctx, Registry& registry,
                                                        std::string_view sourceID);
Result<std::vector<structs::Redirect>> GetAllRedirectsGALInfo(const Context& ctx, Registry& registry,
                                                              std::string_view sourceID);
// Moves every address "<local>@<oldDomain>" (any case) of emails to "<local>@<newDomain>", the
// local part being the text before the first "@"; nothing else changes. The domains are matched
// as texts: "%", "_" and "\" in them are no patterns. When any address already ends in
// "@<newDomain>" nothing changes and ErrNewDomainAlreadyExists comes back untraced. The test and
// the update are two statements: an address of the new domain added between them is not seen.
Status RenameDomain(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view oldDomain,
                    std::string_view newDomain);

// --- Users ------------------------------------------------------------------------------------

// The id of the user whose main address `email` is; "" when no row has it as a main address.
// The main address of a group or a redirect fails (its user_id is NULL).
Result<std::string> GetUserIDByEmail(const Context& ctx, Pool& pool, std::string_view email);
// The user's main address; pgdb::ErrNoRows (traced) when there is none.
Result<std::string> GetUserMainEmailByID(const Context& ctx, Pool& pool, std::string_view userID);
// The main address of the user owning the alternate address; nothing when it is no user's
// alternate.
Result<std::optional<std::string>> GetUserMainEmailByAlternate(const Context& ctx, Pool& pool,
                                                               std::string_view alternateEmail);
// The users row and, in one insert, the main address then the alternates in list order. Uid is
// not read.
Status CreateUser(const Context& ctx, Registry& registry, std::string_view sourceID, const types::User& user);
// Rewrites what differs from the stored user named by Uid: display name, quota, the password
// when one is given (with updated_at, which address changes alone leave as it was), the main
// address, then removes and adds alternates. A removal is first printed to standard output as
// one line: the statement, a blank and its arguments in list notation. No user: ErrNoRows.
Status EditUser(const Context& ctx, Registry& registry, std::string_view sourceID, const types::User& user);
// Deletes the user with its addresses and memberships; an unknown id deletes nothing.
Status DeleteUser(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view uid);
// Every user (without password) ordered by main address, alternates filled (never absent).
Result<std::vector<types::User>> GetUsers(const Context& ctx, Registry& registry, std::string_view sourceID);

// --- Groups -----------------------------------------------------------------------------------

// The id of the group named exactly `name`; pgdb::ErrNoRows (traced) when there is none.
Result<std::string> getGroupIDByName(const Context& ctx, Pool& pool, std::string_view name);
// The id of the group whose main address `email` is; nothing otherwise.
Result<std::optional<std::string>> GetGroupIDByEmail(const Context& ctx, Pool& pool, std::string_view email);
// The main address of the group named `name`; pgdb::ErrNoRows (traced) when there is none.
Result<std::string> GetGroupEmailByName(const Context& ctx, Registry& registry, std::string_view sourceID,
                                        std::string_view name);
// Every group name, sorted.
Result<std::vector<std::string>> GetGroupNames(const Context& ctx, Registry& registry, std::string_view sourceID);
// Every group's main address, sorted.
Result<std::vector<std::string>> GetGroupsEmails(const Context& ctx, Registry& registry, std::string_view sourceID);
// The groups row and, in one insert, the main address then the alternates. Gid is not read.
Status CreateGroup(const Context& ctx, Registry& registry, std::string_view sourceID, const types::Group& group);
// Rewrites the name (with updated_at), the main address, and removes and adds alternates of the
// group named by Gid; members are not touched. No group: ErrNoRows.
Status EditGroup(const Context& ctx, Registry& registry, std::string_view sourceID, const types::Group& group);
// Deletes the group with its addresses and every membership it takes part in.
Status DeleteGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID);
// Every group ordered by main address, with alternates and direct members (lists never absent).
Result<std::vector<types::GroupWithMembers>> GetGroups(const Context& ctx, Registry& registry,
                                                       std::string_view sourceID);

// --- Memberships ------------------------------------------------------------------------------

struct MemberIDs {
  std::vector<std::string> Users;   // direct member users
  std::vector<std::string> Groups;  // direct member groups
};

// Whether the user whose main address is `email` belongs to the group named `group`, directly or
// through nested groups; groups met again (cycles) are not searched twice. An unknown group
// fails with ErrNoRows.
Result<bool> IsMemberOfGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                             std::string_view email, std::string_view group);
// The direct members of the group; empty lists for a group without members or none at all.
Result<MemberIDs> GetGroupMemberIDs(const Context& ctx, Pool& pool, std::string_view groupID);
// The groups directly containing the group or user, ordered by name.
Result<std::vector<structs::GroupIDName>> GetGroupsContainsMemberGroupID(const Context& ctx, Pool& pool,
                                                                         std::string_view groupID);
Result<std::vector<structs::GroupIDName>> GetGroupsContainsMemberUserID(const Context& ctx, Pool& pool,
                                                                        std::string_view userID);
// The names of every group holding the user, directly or through nested groups, each group once
// however many paths reach it (cycles end), in no particular order: one recursive statement.
Result<std::vector<std::string>> GetGroupNamesHoldingUserID(const Context& ctx, Pool& pool, std::string_view userID);
// What the groups among `candidates` expand to, in one recursive statement: `GroupEmails` are the
// candidates that are a group's main address, `MemberEmails` the main addresses of the member users
// of those groups and of every group nested in them (each group walked once, cycles end; an address
// may repeat). A member user without a main address fails with pgdb::ErrNoRows.
struct GroupExpansion {
  std::vector<std::string> GroupEmails;
  std::vector<std::string> MemberEmails;
};
Result<GroupExpansion> ExpandGroupEmails(const Context& ctx, Pool& pool, const std::vector<std::string>& candidates);
// Adds the listed groups (users) that exist as direct members; pairs already there are kept.
// An id that is not a UUID fails the call before anything is sent.
Status AddGroupsToGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                        const std::vector<std::string>& memberGroupIDs);
Status AddUsersToGroup(const Context& ctx, Registry& registry, std::string_view sourceID, std::string_view groupID,
                       const std::vector<std::string>& memberUserIDs);
// Removes the listed direct members; ids that are not members are ignored.
Status DeleteGroupsFromGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                             std::string_view groupID, const std::vector<std::string>& memberGroupIDs);
Status DeleteUsersFromGroup(const Context& ctx, Registry& registry, std::string_view sourceID,
                            std::string_view groupID, const std::vector<std::string>& memberUserIDs);

// --- Redirects --------------------------------------------------------------------------------

// The destinations of the redirect with the address `email`; empty when no redirect has it.
Result<std::vector<std::string>> GetRedirectDestinationsByEmail(const Context& ctx, Pool& pool,
                                                                std::string_view email);
// The redirects row and its main address. Rid is not read; an absent destination list is stored
// as an empty one.
Status CreateRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                      const types::Redirect& redirect);
// Rewrites the name and the destinations when they differ as sets (with updated_at) and the
// address of the redirect named by Rid. No redirect: ErrNoRows.
Status EditRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                    const types::Redirect& redirect);
// Deletes the redirect with its address.
Status DeleteRedirect(const Context& ctx, Registry& registry, std::string_view sourceID,
                      std::string_view redirectID);
// Every redirect ordered by address; destinations never absent.
Result<std::vector<types::Redirect>> GetRedirects(const Context& ctx, Registry& registry,
                                                  std::string_view sourceID);

}  // namespace vesk::plugins::userdb::pgsql::sql
